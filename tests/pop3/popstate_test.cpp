// Session records, generic RSET/DELE, and the worker-thread register.
#include "popstate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine_common.h"
#include "threads.h"
#include "unique_fd.h"

namespace {

popstate_t* three_messages() {
  popstate_t* p = new_popstate_t(nullptr);
  p->msg_list.resize(3);
  for (mail_msg_t& m : p->msg_list) init_msg(&m);
  return p;
}

int mark_mask(const popstate_t* p) {
  int mask = 0;
  for (int i = 0; i < p->num_msgs(); ++i)
    if (p->msg_list[static_cast<std::size_t>(i)].flags & 1) mask |= 1 << i;
  return mask;
}

TEST(CommonDele, MarksOnlyExistingMessages) {
  static const struct {
    int msg;
    int code;
    int mask;
  } cases[] = {{2, 0, 0b010}, {1, 0, 0b001}, {3, 0, 0b100}, {0, 5, 0}, {4, 5, 0}, {-1, 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    popstate_t* p = three_messages();
    EXPECT_EQ(c.code, common_dele(p, c.msg));
    EXPECT_EQ(5, common_dele(p, c.msg));  // a marked message is gone until RSET
    EXPECT_EQ(c.mask, mark_mask(p));
    EXPECT_EQ(0, common_rset(p));
    EXPECT_EQ(0, mark_mask(p));
    delete_popstate_t(p, nullptr);
  }
}

TEST(CommonDele, NothingToMarkBeforeTheMailboxIsListed) {
  popstate_t* p = new_popstate_t(nullptr);
  EXPECT_EQ(5, common_dele(p, 1));
  EXPECT_EQ(0, common_rset(p));
  delete_popstate_t(p, nullptr);
}

TEST(CommonDeleDeathTest, NoSessionRecordAborts) {
  EXPECT_DEATH(common_dele(nullptr, 1), "");
  EXPECT_DEATH(common_rset(nullptr), "");
}

int other_value = 7;
int released_with = 0;
void* make_other() {
  return &other_value;
}
void release_other(void* o) {
  released_with += o ? *static_cast<int*>(o) : 0;
}

TEST(Popstate, NewRecordIsEmptyAndReleaseCallsTheBackend) {
  popstate_t* p = new_popstate_t(make_other);
  EXPECT_EQ(&other_value, p->other);
  EXPECT_EQ(0, p->num_msgs());
  EXPECT_FALSE(p->username || p->password);
  EXPECT_EQ(0, p->login_done + p->stat_done);
  p->username = "u";
  p->msg_list.resize(3);
  p->msg_list[1].uidl = "id";
  p->msg_list[2].header = "h";
  released_with = 0;
  delete_popstate_t(p, release_other);  // the sanitizer build checks nothing leaks
  EXPECT_EQ(7, released_with);
  popstate_t* plain = new_popstate_t(nullptr);
  EXPECT_EQ(nullptr, plain->other);  // no new_other: no backend data
  delete_popstate_t(plain, release_other);
  EXPECT_EQ(7, released_with);  // deletep is given whatever other is
}

TEST(ResultCodes, TextsAndStates) {
  EXPECT_STREQ("SYNTAX ERROR", POPSERVER_ERR_MSG[0]);
  EXPECT_STREQ("INTERNAL: END OF STREAM", POPSERVER_ERR_MSG[6]);
  EXPECT_STREQ("UNKNOWN ERROR, PLEASE FIX", POPSERVER_ERR_MSG[7]);
  for (int code = 1; code <= POPSERVER_ERR_NUM; ++code) {
    SCOPED_TRACE(code);
    bool stays = code == 1 || code == 5;
    EXPECT_EQ(stays ? POPSTATE_LAST : POPSTATE_ERR, POPSERVER_ERR_STA[code - 1]);
  }
}

std::atomic<bool> worker_done{false};
void* dying_worker(void*) {
  thread_die(pthread_self());
  worker_done = true;
  return nullptr;
}

TEST(ThreadRegister, SlotsAreReservedFinishedAndReclaimed) {
  thread_init(1);
  pthread_t* t = nullptr;
  pthread_attr_t* a = nullptr;
  thread_get_free(&t, &a);
  ASSERT_NE(nullptr, t);
  ASSERT_NE(nullptr, a);
  pthread_t* t2 = t;
  pthread_attr_t* a2 = a;
  thread_get_free(&t2, &a2);
  EXPECT_EQ(nullptr, t2);  // the only slot is taken
  EXPECT_EQ(nullptr, a2);

  worker_done = false;
  ASSERT_EQ(0, pthread_create(t, a, dying_worker, nullptr));
  while (!worker_done) sched_yield();
  thread_clean();  // joins the finished worker and frees its slot
  thread_get_free(&t2, &a2);
  EXPECT_EQ(t, t2);

  thread_notborn(t2);  // a slot whose thread never started is given back
  thread_get_free(&t2, &a2);
  EXPECT_EQ(t, t2);
  thread_notborn(t2);
  thread_notborn(nullptr);
}

// What a fake worker says of itself before it waits for its connection to end.
enum class role { logged_in_waiting, busy, not_logged_in_waiting };

struct fake_worker_t {
  role what;
  int fd;
  std::atomic<bool>* ready;
};

void* fake_worker(void* data) {
  auto* w = static_cast<fake_worker_t*>(data);
  if (w->what == role::busy)
    thread_serve_client();
  else
    thread_wait_client(w->what == role::not_logged_in_waiting);
  *w->ready = true;
  char byte;
  while (::recv(w->fd, &byte, 1, 0) > 0) {
  }  // until the listener shuts the connection down or resets it
  thread_drop_client();
  ::shutdown(w->fd, SHUT_WR);  // the session ends: its client sees the connection end
  thread_die(pthread_self());
  return nullptr;
}

// A connected loopback TCP pair: the worker's end and the client's end.
std::pair<unique_fd, unique_fd> tcp_pair() {
  unique_fd l(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(0, ::bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  EXPECT_EQ(0, ::listen(l.get(), 1));
  EXPECT_EQ(0, ::getsockname(l.get(), reinterpret_cast<sockaddr*>(&a), &len));
  unique_fd client(::socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(0, ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a));
  return {unique_fd(::accept(l.get(), nullptr, nullptr)), std::move(client)};
}

// What the client's end sees within a moment: "open", "closed" (an orderly end) or "reset".
std::string client_sees(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 200) == 0) return "open";
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0 ? "closed" : "reset";
}

// Making room closes the oldest connection that waits and has not logged in, nothing else; the
// stop ends the input of every waiting one (whose worker then says goodbye and closes it);
// the reset ends the busy one with a reset.
TEST(ThreadRegister, RoomIsMadeByTheOldestNotLoggedInAndTheStopResetsTheBusy) {
  const role roles[] = {role::logged_in_waiting, role::not_logged_in_waiting, role::busy,
                        role::not_logged_in_waiting};
  thread_init(4);
  std::vector<std::pair<unique_fd, unique_fd>> conns;
  std::vector<fake_worker_t> workers(4);
  std::atomic<bool> ready[4] = {};
  for (int i = 0; i < 4; ++i) {
    conns.push_back(tcp_pair());
    pthread_t* t = nullptr;
    pthread_attr_t* a = nullptr;
    thread_get_free(&t, &a);
    ASSERT_NE(nullptr, t);
    workers[i] = fake_worker_t{roles[i], conns[i].first.get(), &ready[i]};
    thread_set_client(t, conns[i].first.get());
    ASSERT_EQ(0, pthread_create(t, a, fake_worker, &workers[i]));
    while (!ready[i]) sched_yield();
  }
  auto seen = [&] {
    std::string all;
    for (auto& c : conns) all += client_sees(c.second.get()) + " ";
    return all;
  };
  EXPECT_TRUE(thread_make_room(5000));
  EXPECT_EQ("open closed open open ", seen());
  thread_clean();
  EXPECT_TRUE(thread_make_room(5000));
  EXPECT_EQ("open closed open closed ", seen());
  thread_clean();
  EXPECT_FALSE(thread_make_room(5000));  // a logged-in session and a busy one: no room
  thread_stop_clients();
  EXPECT_FALSE(thread_wait_all(100));  // the busy one goes on
  EXPECT_EQ("closed closed open closed ", seen());
  EXPECT_EQ(1, thread_reset_clients());
  EXPECT_TRUE(thread_wait_all(5000));
  EXPECT_EQ("closed closed reset closed ", seen());
  thread_clean();
  thread_init(0);
}

// A worker that has let its connection go and ends once released.
struct ending_worker_t {
  std::atomic<bool> dropped{false};
  std::atomic<bool> release{false};
};

void* ending_worker(void* data) {
  auto* w = static_cast<ending_worker_t*>(data);
  thread_drop_client();
  w->dropped = true;
  while (!w->release) sched_yield();
  thread_die(pthread_self());
  return nullptr;
}

// With every slot taken while one worker is ending, its slot is waited for: no live connection
// is closed for room that is about to free itself.
TEST(ThreadRegister, AnEndingWorkerIsWaitedForBeforeAConnectionIsClosed) {
  thread_init(2);
  auto ending_conn = tcp_pair();
  auto waiting_conn = tcp_pair();
  ending_worker_t ender;
  std::atomic<bool> ready{false};
  fake_worker_t waiter{role::not_logged_in_waiting, waiting_conn.first.get(), &ready};
  pthread_t* t = nullptr;
  pthread_attr_t* a = nullptr;
  thread_get_free(&t, &a);
  ASSERT_NE(nullptr, t);
  thread_set_client(t, ending_conn.first.get());
  ASSERT_EQ(0, pthread_create(t, a, ending_worker, &ender));
  while (!ender.dropped) sched_yield();
  thread_get_free(&t, &a);
  ASSERT_NE(nullptr, t);
  thread_set_client(t, waiting_conn.first.get());
  ASSERT_EQ(0, pthread_create(t, a, fake_worker, &waiter));
  while (!ready) sched_yield();

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ender.release = true;
  });
  EXPECT_TRUE(thread_make_room(5000));
  releaser.join();
  EXPECT_EQ("open", client_sees(waiting_conn.second.get()));
  thread_clean();
  thread_stop_clients();
  EXPECT_TRUE(thread_wait_all(5000));
  thread_clean();
  thread_init(0);
}

TEST(ThreadRegister, NoSlotsForCountsBelowOne) {
  for (int n : {0, -3}) {
    SCOPED_TRACE(n);
    thread_init(n);
    pthread_t* t = nullptr;
    pthread_attr_t* a = nullptr;
    thread_get_free(&t, &a);
    EXPECT_EQ(nullptr, t);
    EXPECT_EQ(nullptr, a);
  }
}

}  // namespace
