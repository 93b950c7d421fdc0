// popserver.cpp - the POP3 listener and the command dialogue run by each worker thread.
//
// The listener (the main thread) accepts, reserves a register slot and hands each connection
// with a new session record to a worker; the worker owns the connection and closes it, and
// has the backend release the session record exactly once.
#include "popserver.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log.h"
#include "popserver_replies.h"
#include "threads.h"

namespace {

constexpr int kLineBuffer = 1024;     // a command line holds at most 1023 characters
constexpr std::size_t kParam = 1024;  // a parameter holds at most 1023 characters
const char kCapa[] = "TOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE";

// A message number or line count: decimal, 0 for text that is not a number, trailing
// non-digits ignored.
long number_of(const std::string& text) {
  return std::strtol(text.c_str(), nullptr, 10);
}

int int_of(const std::string& text) {
  long n = number_of(text);
  return n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
}

states_e simple(sock_state_t* s, int code, const std::string& text, states_e ok) {
  return send_result_simple(s, code, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM, text,
                            ok);
}

states_e multiline(sock_state_t* s, int code, const std::string& text, states_e ok) {
  return send_result_multiline(s, code, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM,
                               text, ok);
}

states_e streamed(sock_state_t* s, marshaller_t m, popstate_t* p, const extra_t& e) {
  return send_result_prodcons(s, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM, m, p, &e,
                              POPSTATE_TRANS);
}

// A PASS line without a blank (the password after a tab, say) is echoed by the wrong-syntax
// reply, which the log records: everything after the command word is masked there.
std::string masked_pass_line(const char* line) {
  std::string shown(line, std::min<std::size_t>(std::strlen(line), 4));
  if (line[shown.size()] != '\0') shown += " *********";
  return shown;
}

// One QUIT: the backend releases the record when it succeeds, and p is then forgotten.
states_e quit_with(sock_state_t* s, int (*op)(popstate_t*), popstate_t*& p, const char* text) {
  int code = op(p);
  if (code == 0) p = nullptr;
  return simple(s, code, text, POPSTATE_END);
}

// Reads and answers one command line in the authorisation state.
states_e pop3_POPSTATE_AUTH(sock_state_t* s, const popserver_functions_t* f, popstate_t*& p) {
  char line[kLineBuffer];
  if (sock_receive(s, line, sizeof line) < 0) return POPSTATE_AUTH;
  std::string param;

  if (matches("QUIT", line)) return quit_with(s, f->quit, p, "BYE BYE");
  if (matches("PASS", line)) {
    if (extract_param(1, line, param, kParam) != 0)
      return send_wrong_syntax(s, masked_pass_line(line).c_str());
    return simple(s, f->pass(p, param), "ACCESS ALLOWED", POPSTATE_TRANS);
  }
  if (matches("USER", line)) {
    if (extract_param(1, line, param, kParam) != 0) return send_wrong_syntax(s, line);
    return simple(s, f->user(p, param), "PLEASE ENTER PASSWORD", POPSTATE_AUTH);
  }
  if (matches("AUTH", line)) return send_unsupported(s, "ONLY PASS IS SUPPORTED", POPSTATE_AUTH);
  if (matches("CAPA", line)) return multiline(s, 0, kCapa, POPSTATE_AUTH);
  return send_unsupported(s, "WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE", POPSTATE_LAST);
}

// Reads and answers one command line in the transaction state.
states_e pop3_POPSTATE_TRANS(sock_state_t* s, const popserver_functions_t* f, popstate_t*& p) {
  char line[kLineBuffer];
  if (sock_receive(s, line, sizeof line) < 0) return POPSTATE_TRANS;
  std::string param, param2;

  if (matches("STAT", line)) {
    int messages = 0, size = 0;
    int code = f->stat(p, &messages, &size);
    return simple(s, code, std::to_string(messages) + " " + std::to_string(size), POPSTATE_TRANS);
  }
  if (matches("LIST", line) || matches("UIDL", line)) {
    bool list = matches("LIST", line);
    std::string text;
    if (extract_param(1, line, param, kParam) == 0) {
      int code = list ? f->list(p, int_of(param), text) : f->uidl(p, int_of(param), text);
      return simple(s, code, text, POPSTATE_TRANS);
    }
    int code = list ? f->list_all(p, text) : f->uidl_all(p, text);
    return multiline(s, code, text, POPSTATE_TRANS);
  }
  if (matches("RETR", line)) {
    if (extract_param(1, line, param, kParam) != 0) return send_wrong_syntax(s, line);
    return streamed(s, marshaller_retr, p, extra_t{f, int_of(param), 0});
  }
  if (matches("TOP", line)) {
    if (extract_param(1, line, param, kParam) != 0 || extract_param(2, line, param2, kParam) != 0)
      return send_wrong_syntax(s, line);
    long msg = number_of(param), lines = number_of(param2);
    KV_DEBUG("POPSERVER", "TOP(%ld,%ld)\n", msg, lines);
    return streamed(s, marshaller_top, p, extra_t{f, int_of(param), int_of(param2)});
  }
  if (matches("QUIT", line)) return quit_with(s, f->quit_update, p, "BYE BYE, UPDATING");
  if (matches("NOOP", line)) return simple(s, f->noop(p), "I'LL WAIT", POPSTATE_TRANS);
  if (matches("RSET", line)) return simple(s, f->rset(p), "MALIBOX RESTORED", POPSTATE_TRANS);
  if (matches("XSENDER", line)) return send_unsupported(s, "XSENDER NOT SUPPORTED", POPSTATE_TRANS);
  if (matches("LAST", line)) return send_unsupported(s, "LAST NOT SUPPORTED", POPSTATE_TRANS);
  if (matches("CAPA", line)) return multiline(s, 0, kCapa, POPSTATE_TRANS);
  if (matches("DELE", line)) {
    if (extract_param(1, line, param, kParam) != 0) return send_wrong_syntax(s, line);
    return simple(s, f->dele(p, int_of(param)), "MESSAGE MARKED FOR DELETION", POPSTATE_TRANS);
  }
  return send_unsupported(s, "WRONG/UKNOWN COMMAND IN TRANSACTION STATE", POPSTATE_LAST);
}

// Releases a session record that no successful QUIT has released: through the backend's
// quit, or directly when quit fails, so that it never outlives its session.
void release_session(const popserver_functions_t* f, popstate_t*& p) {
  if (p == nullptr) return;
  if (f->quit(p) != 0) delete_popstate_t(p, f->delete_other);
  p = nullptr;
}

}  // namespace

int matches(const char* rfc_command, const char* received_string) {
  std::size_t n = std::strlen(rfc_command);
  if (std::strncmp(rfc_command, received_string, n) == 0) return 1;
  std::string lower(rfc_command);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::strncmp(lower.c_str(), received_string, n) == 0 ? 1 : 0;
}

int extract_param(int n, const char* src, std::string& dest, std::size_t maxlen) {
  const char* start = src;
  for (int i = 0; i < n; ++i) {
    start = std::strchr(start, ' ');
    if (start == nullptr) return 1;
    ++start;
  }
  std::size_t len = std::strcspn(start, " ");
  if (maxlen > 0 && len > maxlen - 1) len = maxlen - 1;
  dest.assign(start, len);
  return 0;
}

void debug(const char* text) {
  if (text == nullptr) return;
  int pid = static_cast<int>(::getpid());
  // A PASS line too long for one receive comes back in several parts; a report cut before
  // its line feed may have a continuation, which carries the rest of the password. Reports
  // of one connection all arrive on its worker's thread.
  thread_local bool continues_pass = false;
  if (std::strncmp(text, "<- ", 3) == 0) {
    bool pass = ::strncasecmp(text + 3, "PASS", 4) == 0;
    bool rest_of_pass = continues_pass;
    std::size_t len = std::strlen(text);
    continues_pass = (pass || rest_of_pass) && (len == 0 || text[len - 1] != '\n');
    if (pass) {
      KV_DEBUG("POPSERVER", "[%d] %s%s%s\n", pid, "<- ", "PASS", " *********");
      return;
    }
    if (rest_of_pass) {
      KV_DEBUG("POPSERVER", "[%d] %s%s\n", pid, "<- ", "*********");
      return;
    }
  }
  if (matches("?? A previous error occurred", text) && verbose_output > 0)
    logit("POPSERVER", "[%d] %s\n", pid, text);
  KV_DEBUG("POPSERVER", "[%d] %s\n", pid, text);
}

void* pop3_thread(void* data) {
  std::unique_ptr<triplet_t> start(static_cast<triplet_t*>(data));
  sock_ptr s = std::move(start->s);
  const popserver_functions_t* f = start->f;
  popstate_t* p = start->p;
  start.reset();

  char greeting[128];
  std::snprintf(greeting, sizeof greeting, "%s popserver %s pop3 server ready", "+OK", "0.1.1");
  sock_send(s.get(), greeting);

  states_e state = POPSTATE_AUTH;
  for (;;) {
    if (s->error_occurred) {
      release_session(f, p);
      sock_disconnect(std::move(s));
      KV_DEBUG("POPSERVER", "a network error occurred, this thread will die\n");
      thread_die(pthread_self());
      return nullptr;
    }
    states_e last = state;
    switch (state) {
      case POPSTATE_AUTH:
        state = pop3_POPSTATE_AUTH(s.get(), f, p);
        break;
      case POPSTATE_TRANS:
        state = pop3_POPSTATE_TRANS(s.get(), f, p);
        break;
      case POPSTATE_ERR:
        release_session(f, p);
        sock_disconnect(std::move(s));
        thread_die(pthread_self());
        return nullptr;
      case POPSTATE_END:
      default:
        KV_DEBUG("POPSERVER", "NORMAL EXIT\n");
        release_session(f, p);  // only when a QUIT reached END without releasing it
        sock_disconnect(std::move(s));
        thread_die(pthread_self());
        return nullptr;
    }
    if (state == POPSTATE_LAST) state = last;
  }
}

void popserver_start(const popserver_functions_t* f, in_addr_t address, unsigned short port,
                     int maxthreads) {
  thread_init(maxthreads);
  sock_ptr listener = sock_bind(address, port, kLineBuffer, debug);
  if (!listener) KV_FATAL("POPSERVER", "Unable to bind\n");
  for (;;) {
    sock_ptr client = sock_listen(listener.get());
    if (!client) {
      // Accepting failed (for instance, out of descriptors): wait a little, not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    thread_clean();
    pthread_t* t = nullptr;
    pthread_attr_t* a = nullptr;
    thread_get_free(&t, &a);
    if (t == nullptr) {
      sock_disconnect(std::move(client));
      sock_info("unable to handle connection, no more threads", listener.get());
      continue;
    }
    auto* start = new triplet_t{std::move(client), f, new_popstate_t(f->new_other)};
    // The thread is created straight into the slot's handle, so the worker finds its slot.
    if (pthread_create(t, a, pop3_thread, start) != 0) {
      delete_popstate_t(start->p, f->delete_other);
      delete start;
      KV_FATAL("POPSERVER", "pthread_create failed\n");
    }
  }
}
