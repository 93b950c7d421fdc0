// popserver.cpp - the POP3 listener and the command dialogue run by each worker thread.
//
// The listener (the main thread) accepts, reserves a register slot and hands each connection
// with a new session record to a worker; the worker owns the connection and closes it, and
// has the backend release the session record exactly once. A dialogue that has waited a few
// seconds for its next command line is parked with the register's idle loop (its thread goes)
// and goes on, when the client sends or its time is up, in a thread of the loop.
#include "popserver.h"

#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hangup.h"
#include "log.h"
#include "popserver_replies.h"
#include "threads.h"
#include "tls.h"
#include "waits.h"

namespace {

constexpr int kLineBuffer = 1024;     // a command line holds at most 1023 characters
constexpr std::size_t kParam = 1024;  // a parameter holds at most 1023 characters
const char kCapa[] = "TOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE";
const char kCapaStls[] = "TOP\r\nUSER\r\nUIDL\r\nRESP-CODES\r\nAUTH-RESP-CODE\r\nSTLS";

// A TLS handshake must be complete within this time, so a client that stalls in it holds its
// worker for no longer.
constexpr long kHandshakeSeconds = 10;

// A client must have logged in within this time after it connected, or it is logged out: a
// peer that never logs in holds a slot for no longer.
constexpr long kLoginSeconds = 60;

// A client that sends no complete command line, or reads nothing of an answer, for this long
// is logged out (RFC 1939's autologout timer, at least 10 minutes).
constexpr long kAutologoutSeconds = 600;

// A dialogue that has had no input for this long between commands is parked.
constexpr long kParkSeconds = 3;

// Once QUIT is done and the slot given back, the final reply may wait this long for a client
// that reads nothing, so the listener never waits long to join the worker.
constexpr long kFinalReplyMilliseconds = 2000;

using clock_type = std::chrono::steady_clock;

// Milliseconds until t, at least 0.
long milliseconds_until(clock_type::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now());
  return std::max(0L, static_cast<long>(left.count()));
}

// A message number or line count: decimal, 0 for text that is not a number, trailing
// non-digits ignored.
long number_of(const std::string& text) {
  return std::strtol(text.c_str(), nullptr, 10);
}

int int_of(const std::string& text) {
  long n = number_of(text);
  return n > INT_MAX ? INT_MAX : (n < INT_MIN ? INT_MIN : static_cast<int>(n));
}

// The reply to a command; a failure shows p's failure_text when the backend gave one.
states_e simple(sock_state_t* s, int code, const std::string& text, states_e ok,
                popstate_t* p = nullptr) {
  return send_result_simple(s, code, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM, text,
                            ok, p != nullptr ? &p->failure_text : nullptr);
}

states_e multiline(sock_state_t* s, int code, const std::string& text, states_e ok,
                   popstate_t* p = nullptr) {
  return send_result_multiline(s, code, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM,
                               text, ok, p != nullptr ? &p->failure_text : nullptr);
}

states_e streamed(sock_state_t* s, marshaller_t m, popstate_t* p, const extra_t& e) {
  return send_result_prodcons(s, POPSERVER_ERR_MSG, POPSERVER_ERR_STA, POPSERVER_ERR_NUM, m, p, &e,
                              POPSTATE_TRANS);
}

// The received line as the wrong-syntax reply (and its log line) may show it.
states_e wrong_syntax(sock_state_t* s, const char* line) {
  return send_wrong_syntax(s, log_escape(line).c_str());
}

// Marks the worker's register slot finished, once.
void give_back_slot(bool& slot_given_back) {
  if (slot_given_back) return;
  thread_die(pthread_self());
  slot_given_back = true;
}

// One QUIT: the backend releases the record when it succeeds, and p is then forgotten. The
// slot is given back before the final reply, so that a client that connects as soon as it has
// read the reply finds it free. A failure is answered "-ERR" with failure when given, else
// with the text of its code.
states_e quit_with(sock_state_t* s, int (*op)(popstate_t*), popstate_t*& p, const char* text,
                   bool& slot_given_back, const char* failure = nullptr) {
  int code = op(p);
  if (code == 0) {
    p = nullptr;
    give_back_slot(slot_given_back);
    sock_send_timeout(s, kFinalReplyMilliseconds);
  }
  if (code != 0 && failure != nullptr) return send_unsupported(s, failure, POPSTATE_ERR);
  return simple(s, code, text, POPSTATE_END);
}

enum received_e { RECEIVED, RECEIVE_FAILED, LINE_REFUSED, STOPPED, PARKED };

// The wait for one command line: its time limits, and whether it was parked.
struct command_wait_t {
  std::optional<clock_type::time_point> login_by;  // before login: the end of the time to log in
  clock_type::time_point autologout_at;            // the end of the autologout time
  bool begun = false;   // the register knows the worker waits (the wait was parked)
  bool here = false;    // the wait could not be parked: it waits in its thread
  bool parked = false;  // the wait parks the dialogue: its receive ends PARKED

  bool login_limit() const { return login_by && *login_by < autologout_at; }
  clock_type::time_point until() const { return login_limit() ? *login_by : autologout_at; }
};

// Whether fd has input (or an end) within milliseconds.
bool readable_within(int fd, long milliseconds) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::min(milliseconds, static_cast<long>(INT_MAX)))) != 0;
}

// Receives one command line, the worker waiting for its client meanwhile (before login_by, the
// end of the time to log in, it may be closed to make room). A line that does not come
// complete within the autologout time, or by login_by, ends the session (the latch is set); a
// line too long for the buffer is refused with one "-ERR" and never run: the receive has
// already dropped the rest of it. STOPPED: the daemon stops, or the listener has closed the
// connection; the line, if one came, is not run. PARKED: nothing came for a few seconds and
// the worker may park the dialogue; the next receive with w goes on with the same wait.
received_e receive_command(sock_state_t* s, char (&line)[kLineBuffer], command_wait_t& w) {
  if (!w.begun && !thread_wait_client(w.login_by.has_value())) return STOPPED;
  w.begun = true;
  const bool login_limit = w.login_limit();
  const long limit = milliseconds_until(w.until());
  if (!std::exchange(w.here, false) && limit > 0 && !sock_input_pending(s) && thread_can_park()) {
    const long first = std::min(limit, waits_milliseconds(kParkSeconds));
    if (!readable_within(s->socket.get(), first) && first < limit) {
      w.parked = true;
      return PARKED;
    }
  }
  w.begun = false;
  int r = sock_receive_within(s, line, kLineBuffer, milliseconds_until(w.until()));
  // The session ends: from now on its slot reads as ending, which the listener waits for
  // rather than close another connection to make room.
  if (r < 0) thread_drop_client();
  if (!thread_serve_client()) return r < 0 ? RECEIVE_FAILED : STOPPED;
  if (r == -2 && login_limit)
    KV_INFO("POPSERVER", "[%lu] Not logged in after %ld seconds: connection closed\n",
            s->connection, kLoginSeconds);
  else if (r == -2)
    KV_INFO("POPSERVER", "[%lu] No complete command line for %ld seconds: connection closed\n",
            s->connection, kAutologoutSeconds);
  if (r < 0) return RECEIVE_FAILED;
  // While the command waits for the web site, a hang-up of the client abandons it; not when
  // more commands wait already (a client that half-closed after pipelining them still reads).
  hangup_watch(sock_input_pending(s) ? -1 : s->socket.get(), s->tls != nullptr);
  if (r >= kLineBuffer) {
    send_unsupported(s, "COMMAND LINE TOO LONG", POPSTATE_LAST);
    return LINE_REFUSED;
  }
  return RECEIVED;
}

// The server side of a handshake on s, complete within the handshake time and by login_by; a
// failure is logged and leaves the latch set.
void start_tls(sock_state_t* s, const tls_context& ctx, clock_type::time_point login_by) {
  std::string why;
  const long limit = std::min(waits_milliseconds(kHandshakeSeconds), milliseconds_until(login_by));
  if (sock_start_tls(s, ctx, limit, &why) != 0)
    KV_INFO("POPSERVER", "[%lu] TLS handshake failed: %s\n", s->connection,
            log_escape(why).c_str());
}

// STLS: "+OK", the handshake, then the dialogue afresh with a new session record, so that a
// USER given in the clear is forgotten. Refused when TLS is not configured (as any unknown
// command) and once TLS is on.
states_e stls(sock_state_t* s, const popserver_functions_t* f, popstate_t*& p,
              const tls_context* tls, clock_type::time_point login_by) {
  if (tls == nullptr)
    return send_unsupported(s, "WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE", POPSTATE_LAST);
  if (s->tls) return send_unsupported(s, "TLS IS ALREADY ON", POPSTATE_AUTH);
  sock_send(s, "+OK BEGIN TLS NEGOTIATION");
  if (!thread_wait_client(true)) return POPSTATE_ERR;  // the handshake waits for the client
  start_tls(s, *tls, login_by);
  if (!thread_serve_client()) return POPSTATE_ERR;
  if (s->error_occurred) return POPSTATE_AUTH;
  delete_popstate_t(p, f->delete_other);
  p = new_popstate_t(f->new_other);
  return POPSTATE_AUTH;
}

// How a PASS that gave code ended, for the metrics.
metric_login_e login_outcome(int code) {
  if (code == POPSERVER_OK) return metric_login_e::ok;
  if (code == POPSERVER_MAILBOX_LOCKED) return metric_login_e::in_use;
  if (code == POPSERVER_AUTH_FAILED || code == POPSERVER_SYNTAX_ERROR)
    return metric_login_e::refused;
  return metric_login_e::unavailable;
}

// With TLS configured, a password never crosses a network in the clear: USER and PASS on a
// plain connection are taken only from a loopback peer.
bool needs_tls_first(const sock_state_t* s, const tls_context* tls) {
  return tls != nullptr && !s->tls && !s->peer_loopback;
}

// Reads and answers one command line in the authorisation state (POPSTATE_LAST when the wait
// for it parks).
states_e pop3_POPSTATE_AUTH(sock_state_t* s, const popserver_functions_t* f, popstate_t*& p,
                            bool& slot_given_back, const tls_context* tls,
                            clock_type::time_point login_by, command_wait_t& w) {
  char line[kLineBuffer];
  switch (receive_command(s, line, w)) {
    case PARKED:
      return POPSTATE_LAST;
    case RECEIVE_FAILED:
      return POPSTATE_AUTH;
    case LINE_REFUSED:
      return POPSTATE_LAST;
    case STOPPED:
      return POPSTATE_ERR;
    case RECEIVED:
      break;
  }
  // Replies too must have gone out by the end of the time to log in.
  sock_send_timeout(s, std::max(1L, milliseconds_until(login_by)));
  std::string param;

  if (matches("QUIT", line)) return quit_with(s, f->quit, p, "BYE BYE", slot_given_back);
  if (matches("STLS", line)) return stls(s, f, p, tls, login_by);
  if ((matches("PASS", line) || matches("USER", line)) && needs_tls_first(s, tls))
    return send_unsupported(s, "[AUTH] USE STLS FIRST", POPSTATE_AUTH);
  if (matches("PASS", line)) {
    // The password is the rest of the line, blanks and all (RFC 1939 allows spaces in it).
    if (extract_rest(line, param, kParam) != 0) return wrong_syntax(s, line);
    p->refused = login_refused_e::none;
    const int code = f->pass(p, param);
    if (code == POPSERVER_AUTH_FAILED && p->refused != login_refused_e::none)
      log_login_refused("POPSERVER", "POP3", s->connection, p->account.value_or(""),
                        s->peer_address, p->refused);
    metrics_login(s->counted, login_outcome(code));
    return simple(s, code, "ACCESS ALLOWED", POPSTATE_TRANS);
  }
  if (matches("USER", line)) {
    if (extract_param(1, line, param, kParam) != 0) return wrong_syntax(s, line);
    p->account = param;
    return simple(s, f->user(p, param), "PLEASE ENTER PASSWORD", POPSTATE_AUTH);
  }
  if (matches("AUTH", line)) return send_unsupported(s, "ONLY PASS IS SUPPORTED", POPSTATE_AUTH);
  if (matches("CAPA", line))
    return multiline(s, 0, tls != nullptr && !s->tls ? kCapaStls : kCapa, POPSTATE_AUTH);
  return send_unsupported(s, "WRONG/UKNOWN COMMAND IN AUTHORIZATION STATE", POPSTATE_LAST);
}

// Reads and answers one command line in the transaction state (POPSTATE_LAST when the wait for
// it parks).
states_e pop3_POPSTATE_TRANS(sock_state_t* s, const popserver_functions_t* f, popstate_t*& p,
                             bool& slot_given_back, command_wait_t& w) {
  char line[kLineBuffer];
  switch (receive_command(s, line, w)) {
    case PARKED:
      return POPSTATE_LAST;
    case RECEIVE_FAILED:
      return POPSTATE_TRANS;
    case LINE_REFUSED:
      return POPSTATE_LAST;
    case STOPPED:
      return POPSTATE_ERR;
    case RECEIVED:
      break;
  }
  std::string param, param2;

  if (matches("STAT", line)) {
    int messages = 0;
    long long size = 0;
    int code = f->stat(p, &messages, &size);
    return simple(s, code, std::to_string(messages) + " " + std::to_string(size), POPSTATE_TRANS,
                  p);
  }
  if (matches("LIST", line) || matches("UIDL", line)) {
    bool list = matches("LIST", line);
    std::string text;
    if (extract_param(1, line, param, kParam) == 0) {
      int code = list ? f->list(p, int_of(param), text) : f->uidl(p, int_of(param), text);
      return simple(s, code, text, POPSTATE_TRANS, p);
    }
    int code = list ? f->list_all(p, text) : f->uidl_all(p, text);
    return multiline(s, code, text, POPSTATE_TRANS, p);
  }
  if (matches("RETR", line)) {
    if (extract_param(1, line, param, kParam) != 0) return wrong_syntax(s, line);
    return streamed(s, marshaller_retr, p, extra_t{f, int_of(param), 0});
  }
  if (matches("TOP", line)) {
    if (extract_param(1, line, param, kParam) != 0 || extract_param(2, line, param2, kParam) != 0)
      return wrong_syntax(s, line);
    long msg = number_of(param), lines = number_of(param2);
    KV_DEBUG("POPSERVER", "TOP(%ld,%ld)\n", msg, lines);
    return streamed(s, marshaller_top, p, extra_t{f, int_of(param), int_of(param2)});
  }
  // RFC 1939: a failed update is "some deleted messages not removed".
  if (matches("QUIT", line))
    return quit_with(s, f->quit_update, p, "BYE BYE, UPDATING", slot_given_back,
                     "[SYS/TEMP] some deleted messages not removed");
  if (matches("NOOP", line)) return simple(s, f->noop(p), "I'LL WAIT", POPSTATE_TRANS);
  if (matches("RSET", line)) return simple(s, f->rset(p), "MALIBOX RESTORED", POPSTATE_TRANS);
  if (matches("XSENDER", line)) return send_unsupported(s, "XSENDER NOT SUPPORTED", POPSTATE_TRANS);
  if (matches("LAST", line)) return send_unsupported(s, "LAST NOT SUPPORTED", POPSTATE_TRANS);
  if (matches("CAPA", line)) return multiline(s, 0, kCapa, POPSTATE_TRANS);
  if (matches("DELE", line)) {
    if (extract_param(1, line, param, kParam) != 0) return wrong_syntax(s, line);
    return simple(s, f->dele(p, int_of(param)), "MESSAGE MARKED FOR DELETION", POPSTATE_TRANS, p);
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
  const std::size_t n = std::strlen(rfc_command);
  if (::strncasecmp(rfc_command, received_string, n) != 0) return 0;
  return received_string[n] == '\0' || received_string[n] == ' ' ? 1 : 0;
}

int extract_rest(const char* src, std::string& dest, std::size_t maxlen) {
  const char* blank = std::strchr(src, ' ');
  if (blank == nullptr) return 1;
  std::size_t len = std::strlen(blank + 1);
  if (maxlen > 0 && len > maxlen - 1) len = maxlen - 1;
  dest.assign(blank + 1, len);
  return 0;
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
  // Below the debug level only the notice of a skipped step is written: every other report
  // (one for each piece of a RETR among them) costs nothing more than this test.
  if (text == nullptr || verbose_output <= 0) return;
  // A connection's reports begin with its number, "[N] ", which the log line keeps.
  std::string_view report(text);
  std::string number;
  if (report.starts_with('[')) {
    const std::size_t end = report.find("] ");
    if (end != std::string_view::npos) {
      number.assign(report.substr(0, end + 2));
      report.remove_prefix(end + 2);
    }
  }
  const bool skip_notice = report.starts_with("?? A previous error occurred");
  if (verbose_output == 1 && !skip_notice) return;
  // A line too long for the buffer is dropped after its first part, so a password never
  // reaches a second report.
  if (report.starts_with("<- ") && ::strncasecmp(report.data() + 3, "PASS", 4) == 0) {
    KV_DEBUG("POPSERVER", "%s%s%s%s\n", number.c_str(), "<- ", "PASS", " *********");
    return;
  }
  // Received lines and replies carry the client's and the site's bytes: escaped, they can
  // neither end the log line nor forge another.
  bool line_feed = !report.empty() && report.back() == '\n';
  if (line_feed) report.remove_suffix(1);
  const std::string shown = log_escape(report) + (line_feed ? "\n" : "");
  if (skip_notice) logit("POPSERVER", "%s%s\n", number.c_str(), shown.c_str());
  KV_DEBUG("POPSERVER", "%s%s\n", number.c_str(), shown.c_str());
}

namespace {

// Ends a session: the backend releases the record unless a QUIT has, the listener lets go of
// the connection, which is closed, and the slot is marked finished.
void end_session(const popserver_functions_t* f, popstate_t*& p, sock_ptr s,
                 bool& slot_given_back) {
  release_session(f, p);
  if (!slot_given_back) thread_drop_client();  // a slot given back has forgotten it already
  sock_disconnect(std::move(s));
  give_back_slot(slot_given_back);
}

}  // namespace

namespace {

// One connection's dialogue, from the greeting to the end: the register's task, which parks
// while the dialogue waits for a command line.
class pop3_dialogue : public thread_task_t {
 public:
  explicit pop3_dialogue(triplet_t& start)
      : s_(std::move(start.s)),
        f_(start.f),
        p_(start.p),
        tls_(start.tls),
        implicit_tls_(start.implicit_tls),
        login_by_(clock_type::now() +
                  std::chrono::milliseconds(waits_milliseconds(kLoginSeconds))) {}

  ~pop3_dialogue() override { release_session(f_, p_); }  // one never resumed

  bool step() override;
  idle_wait_t wait() const override {
    idle_wait_t w;
    w.fd = s_->socket.get();
    w.until = wait_.until();
    return w;
  }
  bool evictable() const override { return state_ == POPSTATE_AUTH; }
  void wait_here() override { wait_.here = true; }

 private:
  void greet();

  sock_ptr s_;
  const popserver_functions_t* f_;
  popstate_t* p_;
  const tls_context* tls_;
  const bool implicit_tls_;
  const clock_type::time_point login_by_;
  bool slot_given_back_ = false;
  bool greeted_ = false;
  states_e state_ = POPSTATE_AUTH;
  command_wait_t wait_;  // the wait for the next command line
};

void pop3_dialogue::greet() {
  sock_send_timeout(s_.get(), waits_milliseconds(kLoginSeconds));
  if (implicit_tls_ && tls_ != nullptr) start_tls(s_.get(), *tls_, login_by_);
  if (!s_->error_occurred) {
    char greeting[128];
    std::snprintf(greeting, sizeof greeting, "%s popserver %s pop3 server ready", "+OK", "0.1.1");
    sock_send(s_.get(), greeting);
  }
}

bool pop3_dialogue::step() {
  if (!std::exchange(greeted_, true)) greet();
  for (;;) {
    if (s_->error_occurred) {
      if (s_->send_timed_out && !slot_given_back_ && state_ == POPSTATE_AUTH)
        KV_INFO("POPSERVER", "[%lu] Not logged in after %ld seconds: connection closed\n",
                s_->connection, kLoginSeconds);
      else if (s_->send_timed_out && !slot_given_back_)
        KV_INFO("POPSERVER", "[%lu] The client read nothing for %ld seconds: connection closed\n",
                s_->connection, kAutologoutSeconds);
      KV_DEBUG("POPSERVER", "a network error occurred, this thread will die\n");
      end_session(f_, p_, std::move(s_), slot_given_back_);
      return false;
    }
    // A new wait, unless the last one was parked and goes on now.
    if (!wait_.begun) {
      wait_ = command_wait_t{};
      if (state_ == POPSTATE_AUTH) wait_.login_by = login_by_;
      wait_.autologout_at =
          clock_type::now() + std::chrono::milliseconds(waits_milliseconds(kAutologoutSeconds));
    }
    wait_.parked = false;
    states_e last = state_;
    switch (state_) {
      case POPSTATE_AUTH:
        state_ = pop3_POPSTATE_AUTH(s_.get(), f_, p_, slot_given_back_, tls_, login_by_, wait_);
        // Logged in: from now on the autologout time holds, for replies too.
        if (state_ == POPSTATE_TRANS)
          sock_send_timeout(s_.get(), waits_milliseconds(kAutologoutSeconds));
        break;
      case POPSTATE_TRANS:
        state_ = pop3_POPSTATE_TRANS(s_.get(), f_, p_, slot_given_back_, wait_);
        break;
      case POPSTATE_ERR:
        end_session(f_, p_, std::move(s_), slot_given_back_);
        return false;
      case POPSTATE_END:
      default:
        KV_DEBUG("POPSERVER", "NORMAL EXIT\n");
        end_session(f_, p_, std::move(s_), slot_given_back_);  // QUIT has released the record
        return false;
    }
    if (state_ == POPSTATE_LAST) state_ = last;
    if (wait_.parked) return true;
  }
}

}  // namespace

void* pop3_thread(void* data) {
  std::unique_ptr<triplet_t> start(static_cast<triplet_t*>(data));
  thread_run_task(std::make_unique<pop3_dialogue>(*start));
  return nullptr;
}

namespace {

// With every slot taken, the listener waits at most this long for the worker it has closed to
// make room; usually it takes well under a millisecond.
constexpr long kMakeRoomMilliseconds = 1000;

// When the daemon stops, commands in progress may take this long to complete; whatever still
// runs then has its connection reset.
constexpr long kStopSeconds = 10;

// After the resets, the workers' next send or wait fails at once; the listener waits this long
// for them to end.
constexpr long kAfterResetMilliseconds = 5000;

// One listening socket: the pool of the register its connections go to (0: POP3, i + 1: the
// service i), and whether they start with the TLS handshake.
struct listening_t {
  sock_ptr socket;
  int pool = 0;
  bool implicit_tls = false;
};

// What the listener needs of one pool: the words of its log lines, its limit, the line for a
// newcomer turned away (with CR LF), and its service (null: POP3).
struct pool_t {
  std::string slots;  // "worker slots", "IMAP worker slots"
  int maxthreads = 0;
  std::string busy_line;
  const popserver_service_t* service = nullptr;
};

// Waits until a listening socket has a client or the wake pipe has a byte. True when the pipe
// has one; the indices of the sockets that have a client go to ready, every one of them, so
// that a stream of clients on one port never shuts out those of another (none when the wait
// failed: the caller waits again).
bool wait_for_clients(const std::vector<listening_t>& listeners, int wake_fd,
                      std::vector<std::size_t>& ready) {
  ready.clear();
  std::vector<pollfd> fds;
  for (const listening_t& l : listeners) fds.push_back(pollfd{l.socket->socket.get(), POLLIN, 0});
  fds.push_back(pollfd{wake_fd, POLLIN, 0});  // a negative descriptor is not watched
  if (::poll(fds.data(), fds.size(), -1) <= 0) return false;
  for (std::size_t i = 0; i + 1 < fds.size(); ++i)
    if (fds[i].revents != 0) ready.push_back(i);
  return fds.back().revents != 0;
}

// Takes what came through the wake pipe: reopens the log for POPSERVER_WAKE_REOPEN; true when
// POPSERVER_WAKE_STOP came (or the pipe is gone: nobody can ask any more).
bool take_wake_bytes(int wake_fd) {
  char bytes[64];
  ssize_t n;
  do {
    n = ::read(wake_fd, bytes, sizeof bytes);
  } while (n < 0 && errno == EINTR);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  bool stop = false;
  for (ssize_t i = 0; i < n; ++i) {
    if (bytes[i] == POPSERVER_WAKE_STOP) stop = true;
    if (bytes[i] == POPSERVER_WAKE_REOPEN) {
      log_reopen();
      KV_INFO("POPSERVER", "log file reopened\n");
    }
  }
  return stop;
}

// The stop in order, once the listening sockets are closed: workers that wait for their
// client end at once; commands in progress get the stop time to complete (a QUIT deletes and
// answers); then what still runs is reset, never closed cleanly in the middle of an answer.
// The number of workers still running at the end.
int stop_workers() {
  thread_stop_clients();
  int left = 0;
  if (!thread_wait_all(waits_milliseconds(kStopSeconds))) {
    const int reset = thread_reset_clients();
    KV_INFO("POPSERVER", "%d %s still busy after %ld seconds: connection reset\n", reset,
            reset == 1 ? "session" : "sessions", kStopSeconds);
    if (!thread_wait_all(kAfterResetMilliseconds)) left = reset;
  }
  thread_clean();
  return left;
}

// The start record of a service's worker. Heap-allocated by the listener; service_thread takes
// it over and releases it first thing.
struct service_start_t {
  sock_ptr s;
  const popserver_service_t* service;
  bool implicit_tls;
};

// The body of a service's worker thread: runs the service's worker, then gives the slot back
// (unless the worker has). An exception that escapes the worker ends only its connection.
void* service_thread(void* data) {
  std::unique_ptr<service_start_t> start(static_cast<service_start_t*>(data));
  const popserver_service_t* service = start->service;
  sock_ptr s = std::move(start->s);
  const bool implicit_tls = start->implicit_tls;
  start.reset();
  try {
    service->worker(std::move(s), implicit_tls);
  } catch (const std::exception& e) {
    const std::string why = log_escape(std::string(service->name) + " worker failed: " + e.what());
    KV_ERROR("POPSERVER", (why + "\n").c_str());
  }
  thread_drop_client();
  thread_die(pthread_self());
  return nullptr;
}

// Starts a worker thread running body(start) in the reserved slot t with attributes a. Stop
// signals stay blocked in it (and in the threads it starts), so that they always reach the
// listener.
int start_worker(pthread_t* t, pthread_attr_t* a, void* (*body)(void*), void* start) {
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &before);
  const int rc = pthread_create(t, a, body, start);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return rc;
}

// Starts the worker of the pool for client in the reserved slot t: 0; or pthread_create's
// error, and client is back with the caller (a POP3 session record made for it is released).
int start_newcomer(const pool_t& pool, sock_ptr& client, bool implicit_tls, pthread_t* t,
                   pthread_attr_t* a, const popserver_functions_t* f, const tls_context* context) {
  const int fd = client->socket.get();
  if (pool.service == nullptr) {
    auto start = std::make_unique<triplet_t>(
        triplet_t{std::move(client), f, new_popstate_t(f->new_other), context, implicit_tls});
    // The thread is created straight into the slot's handle, so the worker finds its slot.
    thread_set_client(t, fd);
    const int rc = start_worker(t, a, pop3_thread, start.get());
    if (rc == 0) {
      start.release();  // the worker owns it now
      return 0;
    }
    delete_popstate_t(start->p, f->delete_other);
    client = std::move(start->s);
    return rc;
  }
  auto start = std::make_unique<service_start_t>(
      service_start_t{std::move(client), pool.service, implicit_tls});
  thread_set_client(t, fd);
  const int rc = start_worker(t, a, service_thread, start.get());
  if (rc == 0) {
    start.release();
    return 0;
  }
  client = std::move(start->s);
  return rc;
}

// A client turned away gets this one line, sent without waiting: the listener never waits
// for a slow client, and a line this short fits the new connection's empty send buffer.
// (On an implicit TLS port it is not TLS, and the client sees a failed handshake.)
void turn_away(sock_ptr client, const std::string& line, const char* reason) {
  ::send(client->socket.get(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  KV_ERROR("POPSERVER", reason);
  sock_disconnect(std::move(client));
}

// Reserves a slot of pool number index. With every one taken, the connection that came first
// of the pool's that have not logged in (and wait for their client) is closed, so that peers
// that never log in cannot shut the others out. False when no slot could be had.
bool reserve_slot(const pool_t& pool, int index, pthread_t** t, pthread_attr_t** a) {
  thread_clean();
  thread_get_free(t, a, index);
  if (*t == nullptr && thread_make_room(kMakeRoomMilliseconds, index)) {
    KV_INFO("POPSERVER",
            "all %d %s are busy: the oldest connection not logged in was closed to make room\n",
            pool.maxthreads, pool.slots.c_str());
    thread_clean();
    thread_get_free(t, a, index);
  }
  return *t != nullptr;
}

// The service that the connections of listener l count under in the metrics.
metric_service_e counted_as(const pool_t& pool, const listening_t& l) {
  if (pool.service != nullptr)
    return l.implicit_tls ? pool.service->counted_as_tls : pool.service->counted_as;
  return l.implicit_tls ? metric_service_e::pop3s : metric_service_e::pop3;
}

// Serves a newcomer of pool number index, accepted on listener l: starts its worker, or
// turns it away when no slot or no thread can be had.
void take_newcomer(const std::vector<pool_t>& pools, const listening_t& l, sock_ptr client,
                   const popserver_functions_t* f, const tls_context* context) {
  const pool_t& pool = pools[static_cast<std::size_t>(l.pool)];
  pthread_t* t = nullptr;
  pthread_attr_t* a = nullptr;
  if (!reserve_slot(pool, l.pool, &t, &a)) {
    char reason[128];
    std::snprintf(reason, sizeof reason, "connection refused: all %d %s are busy\n",
                  std::max(pool.maxthreads, 0), pool.slots.c_str());
    sock_info("unable to handle connection, no more threads", l.socket.get());
    metrics_refused(counted_as(pool, l));
    turn_away(std::move(client), pool.busy_line, reason);
    return;
  }
  client->counted.open(counted_as(pool, l));
  const int rc = start_newcomer(pool, client, l.implicit_tls, t, a, f, context);
  if (rc == 0) return;
  // No thread for this client (the system is out of threads or memory): the slot and the
  // connection are given back, and the listener goes on.
  thread_notborn(t);
  char reason[128];
  std::snprintf(reason, sizeof reason, "connection refused: no worker thread (%s)\n",
                std::strerror(rc));
  metrics_refused(counted_as(pool, l));
  turn_away(std::move(client), pool.busy_line, reason);
}

// A listening socket on address:port for the pool; the process ends when it cannot be bound.
listening_t bind_listener(const ip_address_t& address, unsigned short port, int pool,
                          bool implicit_tls) {
  sock_ptr s = sock_bind(address, port, kLineBuffer, debug);
  if (!s) KV_FATAL("POPSERVER", "Unable to bind\n");
  return listening_t{std::move(s), pool, implicit_tls};
}

}  // namespace

int popserver_start(const popserver_functions_t* f, const ip_address_t& address,
                    unsigned short port, int maxthreads, const popserver_tls_t* tls, int wake_fd,
                    std::span<const popserver_service_t> services) {
  std::vector<int> limits{maxthreads};
  std::vector<pool_t> pools{
      {"worker slots", maxthreads, "-ERR [SYS/TEMP] TOO MANY CONNECTIONS\r\n", nullptr}};
  for (const popserver_service_t& service : services) {
    limits.push_back(service.maxthreads);
    pools.push_back({std::string(service.name) + " worker slots", service.maxthreads,
                     service.busy_line + "\r\n", &service});
  }
  thread_init_pools(limits);
  // Connections that wait for their clients are parked here; the loop outlives every worker.
  // Without it (no thread for it) they wait in their own threads.
  std::unique_ptr<idle_loop> parked;
  try {
    parked = std::make_unique<idle_loop>();
  } catch (const std::system_error& e) {
    const std::string why =
        "no idle loop: waiting connections keep their threads (" + std::string(e.what()) + ")\n";
    KV_ERROR("POPSERVER", why.c_str());
  }
  thread_use_idle_loop(parked.get());
  const tls_context* context = tls != nullptr ? tls->context : nullptr;
  std::vector<listening_t> listeners;
  listeners.push_back(bind_listener(address, port, 0, false));
  if (context != nullptr && tls->pop3s_port != 0)
    listeners.push_back(bind_listener(address, tls->pop3s_port, 0, true));
  for (std::size_t i = 0; i < services.size(); ++i) {
    const int pool = static_cast<int>(i) + 1;
    if (services[i].port != 0)
      listeners.push_back(bind_listener(address, services[i].port, pool, false));
    if (services[i].tls_port != 0)
      listeners.push_back(bind_listener(address, services[i].tls_port, pool, true));
  }
  if (tls != nullptr && tls->ready) tls->ready();
  std::vector<std::size_t> ready;
  unsigned long accepted = 0;  // every connection's number, for its log lines
  for (;;) {
    if (wait_for_clients(listeners, wake_fd, ready) && take_wake_bytes(wake_fd)) break;
    for (std::size_t i : ready) {
      const listening_t& l = listeners[i];
      sock_ptr client = sock_listen(l.socket.get());
      if (!client) {
        // Accepting failed (for instance, out of descriptors): wait a little, not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      client->connection = ++accepted;
      take_newcomer(pools, l, std::move(client), f, context);
    }
  }
  // Stopping: no new connection from now on (a client that connects is refused by the
  // system), then the workers.
  KV_INFO("POPSERVER", "stopping: no longer listening\n");
  listeners.clear();
  const int left = stop_workers();
  thread_use_idle_loop(nullptr);
  KV_INFO("POPSERVER", "stopped\n");
  return left;
}
