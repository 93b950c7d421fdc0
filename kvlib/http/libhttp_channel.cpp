// libhttp_channel.cpp - the one-slot producer/consumer channel of a streamed page.
//
// rd counts a filled slot (a piece, the end or a failure), wr an empty one. Only the side
// holding the slot touches buffer, spare and rest: the producer between acquiring wr and
// releasing rd, the consumer between acquiring rd and releasing wr. The producer remembers
// whether it holds the slot, so ending the channel after a consumer's stop never overwrites a
// piece still in it. A slot that brings the rest of the answer is the last one the producer
// fills: from then on the consumer alone uses the channel, and reads every piece itself.
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "hangup.h"
#include "libhttp.h"
#include "libhttp_internal.h"
#include "log.h"

namespace {

void sem_acquire(sem_t* s) {
  while (sem_wait(s) != 0 && errno == EINTR) {
  }
}

// Initialises s with value; false, with the error messages, when it cannot be.
bool sem_setup(sem_t* s, unsigned value) {
  if (sem_init(s, 0, value) == 0) return true;
  KV_DEBUG("HTTP", "error in libhttp!  new_prodcons\n");
  std::perror("new_prodcons");
  KV_ERROR("HTTP", "Unable to initialize semaphore!!\n");
  return false;
}

}  // namespace

prod_cons_t* new_prodcons() {
  auto* p = new prod_cons_t;
  if (!sem_setup(&p->rd, 0)) {
    delete p;
    return nullptr;
  }
  if (!sem_setup(&p->wr, 1)) {
    sem_destroy(&p->rd);
    delete p;
    return nullptr;
  }
  pthread_attr_init(&p->att);
  return p;
}

void delete_prodcons(prod_cons_t* p) {
  if (p == nullptr) return;
  pthread_attr_destroy(&p->att);
  sem_destroy(&p->rd);
  sem_destroy(&p->wr);
  delete p;
}

int prodcons_start(prod_cons_t* p) {
  p->pool = http_pool_lend();
  if (pthread_create(&p->pth, &p->att, getpage_thread, p) != 0) {
    http_pool_return(std::move(p->pool));
    return -1;
  }
  p->started = true;
  return 0;
}

void prodcons_join(prod_cons_t* p) {
  if (!p->started) return;
  pthread_join(p->pth, nullptr);
  p->started = false;
  http_pool_return(std::move(p->pool));
}

bool prodcons_put(prod_cons_t* p, std::string piece, std::string* reuse,
                  std::unique_ptr<http_rest_t, http_rest_free_t> rest) {
  const bool mark = p->bt.examine != nullptr && p->bt.examine(piece);  // before the slot is taken
  sem_acquire(&p->wr);
  p->holds_wr = true;
  if (p->stop.load() == 1) {
    prodcons_end(p);  // the piece and the rest are dropped with this function's copies
    return false;
  }
  p->buffer = std::move(piece);
  p->mark = mark;
  if (reuse != nullptr && p->spare) *reuse = std::move(*p->spare);
  p->spare.reset();
  p->handed = true;
  p->ended = rest != nullptr;  // the consumer ends the channel itself
  p->rest = std::move(rest);
  p->holds_wr = false;
  sem_post(&p->rd);
  return true;
}

void prodcons_end(prod_cons_t* p) {
  if (p->ended) return;
  if (!p->holds_wr) sem_acquire(&p->wr);
  p->buffer.reset();
  p->stop = 1;
  p->ended = true;
  p->holds_wr = false;
  sem_post(&p->rd);
}

void prodcons_fail(prod_cons_t* p) {
  if (p->ended) return;
  if (!p->holds_wr) sem_acquire(&p->wr);
  p->buffer.reset();
  p->holds_wr = false;
  sem_post(&p->rd);
}

namespace {

// The consumer's step once it holds the slot (rd acquired): takes what it holds and frees it.
prodcons_take_e take_slot(prod_cons_t* p, std::optional<std::string>& piece, bool* mark) {
  if (piece && !p->spare) p->spare = std::move(piece);
  piece = std::move(p->buffer);
  if (mark != nullptr) *mark = piece && p->mark;
  p->buffer.reset();
  p->pulling = p->rest != nullptr;  // the producer has ended: the slot is not filled again
  sem_post(&p->wr);
  if (p->stop.load() == 1) return PRODCONS_END;
  if (!piece) http_failure_set(p->failure);  // the producer's cause, for this thread's log
  return piece ? PRODCONS_PIECE : PRODCONS_FAILED;
}

// The consumer's take once it holds the rest of the answer: reads the next piece itself, into
// the storage of the piece already in piece. A stop asked for closes the connection.
prodcons_take_e pull(prod_cons_t* p, std::optional<std::string>& piece, bool* mark, int client_fd,
                     deadline_t deadline) {
  if (mark != nullptr) *mark = false;
  if (p->stop.load() == 1 || p->rest == nullptr) {
    p->rest.reset();
    piece.reset();
    return PRODCONS_END;
  }
  if (!piece) piece.emplace();
  switch (http_rest_next(p->rest.get(), *piece, client_fd, deadline)) {
    case rest_step::piece:
      if (mark != nullptr && p->bt.examine != nullptr) *mark = p->bt.examine(*piece);
      return PRODCONS_PIECE;
    case rest_step::gone:
      piece.reset();
      return PRODCONS_GONE;
    case rest_step::late:
      piece.reset();
      return PRODCONS_LATE;
    case rest_step::end:
      break;
    case rest_step::failed:
      p->timed_out = http_rest_timed_out(p->rest.get());
      http_failure_set(http_rest_failure(p->rest.get()));  // for this thread's log
      p->rest.reset();
      piece.reset();
      return PRODCONS_FAILED;
  }
  p->rest.reset();
  p->stop = 1;
  piece.reset();
  return PRODCONS_END;
}

}  // namespace

prodcons_take_e prodcons_take(prod_cons_t* p, std::optional<std::string>& piece, bool* mark) {
  if (p->pulling) return pull(p, piece, mark, -1, std::nullopt);
  sem_acquire(&p->rd);
  return take_slot(p, piece, mark);
}

prodcons_take_e prodcons_take_watching(prod_cons_t* p, std::optional<std::string>& piece,
                                       int client_fd, deadline_t deadline, bool* mark) {
  if (p->pulling) return pull(p, piece, mark, client_fd, deadline);
  // Waits in short slices, so that a client that has gone or a passed deadline is noticed
  // within a fraction of a second while the site is still silent.
  for (;;) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += 200 * 1000 * 1000;
    if (until.tv_nsec >= 1000 * 1000 * 1000) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000 * 1000 * 1000;
    }
    if (sem_timedwait(&p->rd, &until) == 0) break;
    if (errno != ETIMEDOUT && errno != EINTR) return prodcons_take(p, piece, mark);
    // The thread's own watch knows more of the client (a TLS connection's close, hangup.h).
    if (hangup_seen(client_fd) || hangup_client_gone()) return PRODCONS_GONE;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return PRODCONS_LATE;
  }
  return take_slot(p, piece, mark);
}

void prodcons_ask_stop(prod_cons_t* p) {
  p->stop = 1;
}

void prodcons_abandon(prod_cons_t* p) {
  if (p == nullptr) return;
  if (p->started) {
    prodcons_ask_stop(p);
    std::optional<std::string> piece;
    while (prodcons_take(p, piece) == PRODCONS_PIECE) {
    }
    prodcons_join(p);
  }
  delete_prodcons(p);
}
