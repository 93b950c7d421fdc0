// imap_session.cpp - the dialogue of one IMAP connection: receiving commands within the time
// limits, the states of RFC 3501 (not authenticated, authenticated, selected, logout), the
// commands of every state but the message ones (imap_fetch.cpp, imap_search.cpp,
// imap_flags.cpp) and the folder ones (imap_folder_commands.cpp), and the untagged updates
// after each command where they are allowed.
//
// How it works: each received command is parsed and run by its handler, which writes its
// untagged answers and returns the text of its tagged reply. In the selected state the view is
// then brought up to the store (EXPUNGE held back after FETCH, STORE and SEARCH, RFC 3501
// section 7.4.1) before the tagged reply goes out. Output is buffered and flushed whenever the
// session is about to wait for its client.
//
// Parking: a session that has waited a few seconds for its next command, or that idles (IDLE),
// hands itself to the worker register's idle loop (thread_run_task) and its thread goes. It
// remembers where it stopped (at_): on waking, in whatever thread, it goes on from there, with
// the wait's end as if it had waited in place. A session with input already read (or
// decrypted) and not yet used never parks: the reader is fed it first.
#include "imap_session.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "imap_command.h"
#include "imap_conn.h"
#include "imap_folder_commands.h"
#include "imap_mailbox.h"
#include "imap_output.h"
#include "imap_reader.h"
#include "imap_view.h"
#include "log.h"
#include "metrics.h"
#include "store.h"
#include "threads.h"
#include "tls.h"
#include "waits.h"

namespace {

// A client must have logged in within this time after it connected.
constexpr long kLoginSeconds = 60;
// A client that sends no command for this long is logged out (RFC 3501 section 5.4: at least
// 30 minutes). IDLE counts as no command, so a client renews it within 29 minutes.
constexpr long kAutologoutSeconds = 30 * 60;
// A TLS handshake must be complete within this time.
constexpr long kHandshakeSeconds = 10;
// The last words to a client that is being closed may wait this long for it to read.
constexpr long kFinalReplyMilliseconds = 2000;
// A session that has had no input for this long between commands is parked.
constexpr long kParkSeconds = 3;

constexpr const char* kVersion = "0.1.1";

using clock_type = std::chrono::steady_clock;

// A time already past gives 0 and not a negative number, so the result can serve as a timeout, and
// idle() can test it for 0.
long milliseconds_until(clock_type::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - clock_type::now());
  return std::max(0L, static_cast<long>(left.count()));
}

clock_type::time_point after_seconds(long seconds) {
  return clock_type::now() + std::chrono::milliseconds(waits_milliseconds(seconds));
}

// A session starts in the first state, moves between AUTHENTICATED and SELECTED once logged in,
// and ends in LOGGED_OUT, which makes the loop in run() stop.
enum state_e { NOT_AUTHENTICATED, AUTHENTICATED, SELECTED, LOGGED_OUT };

// How a login ended, for the metrics (an ok without an account is answered as unavailable).
metric_login_e login_metric(const imap_login_t& r) {
  switch (r.result) {
    case imap_login_e::ok: return r.account ? metric_login_e::ok : metric_login_e::unavailable;
    case imap_login_e::refused: return metric_login_e::refused;
    case imap_login_e::in_use: return metric_login_e::in_use;
    case imap_login_e::unavailable: break;
  }
  return metric_login_e::unavailable;
}

class session {
 public:
  session(sock_state_t* s, const imap_session_config_t& c)
      : s_(s), c_(c), conn_(s), login_by_(after_seconds(kLoginSeconds)) {}

  // Serves the client until the session ends (false) or it waits for its client and may be
  // parked (true: wait() says what for); the next step goes on from there.
  bool step();
  idle_wait_t wait() const { return wait_; }
  bool evictable() const { return state_ == NOT_AUTHENTICATED; }
  // The session was not parked: the wait it stopped at is waited for in the next step.
  void wait_here() { here_ = true; }

 private:
  enum received_e { RECEIVED, REFUSED, ENDED, PARKED };
  // Where the session stopped: before the greeting, in the wait for a command, in IDLE.
  enum class at_e { start, command, idle };

  received_e receive(std::string* text);
  received_e receive_waited(std::string* text);
  received_e receive_command(std::string* text, bool resumed);
  received_e receive_until(std::string* text, clock_type::time_point until);
  bool served(received_e r, const std::string& text);
  void park_until(clock_type::time_point until, imap_notice_t notice = {});
  void refused(const char* reason);
  void end_with(const char* bye);
  void stopped();
  bool account_ended();
  void reply(const std::string& tag, const std::string& text);
  void execute(const std::string& text);
  void finish(const std::string& tag, const std::string& answer, bool numbers_fixed);
  std::string dispatch(const imap_command_t& c);
  bool allowed(imap_cmd_e cmd) const;

  std::string capabilities() const;
  bool login_disabled() const { return !s_->peer_loopback && !s_->tls; }
  bool start_tls();
  std::string starttls(const std::string& tag);
  std::string login(const std::string& user, const std::string& password);
  std::string login_refusal() const;
  std::string authenticate(const imap_authenticate_args_t& a);
  std::string select(const imap_mailbox_args_t& a, bool examine);
  std::string status(const imap_status_args_t& a);
  std::uint64_t unclaimed_recent(store_folder_id folder, const store_counts& n);
  std::string expunge(const imap_seqset_t* only);
  void close_mailbox(bool expunge);
  std::string idle(const std::string& tag);
  std::string idle_on(bool resumed);
  std::string id();
  void sync_now();

  sock_state_t* s_;
  const imap_session_config_t c_;
  imap_conn conn_;
  imap_reader_t reader_;
  state_e state_ = NOT_AUTHENTICATED;
  std::shared_ptr<imap_account_t> account_;
  std::uint64_t admitted_ = 0;  // the login number the account let this session in under
  std::string user_;
  imap_view view_;
  imap_fetch_cache fetch_cache_;
  bool read_only_ = false;
  const clock_type::time_point login_by_;
  clock_type::time_point autologout_at_ = after_seconds(kAutologoutSeconds);
  at_e at_ = at_e::start;
  bool park_ok_ = false;         // the wait under way may park (a command's, not a literal's in it)
  bool here_ = false;            // the wait under way could not park: it is waited for in place
  idle_wait_t wait_;             // what the parked session waits for
  std::string idle_tag_;         // the tag of the IDLE under way
  std::uint64_t idle_seen_ = 0;  // the generation IDLE's wait compares with
};

// ---- Receiving ---------------------------------------------------------------------------

session::received_e session::receive(std::string* text) {
  conn_.flush();
  if (!thread_wait_client(state_ == NOT_AUTHENTICATED)) {
    end_with("* BYE The server is shutting down");
    return ENDED;
  }
  return receive_waited(text);
}

// The rest of receive, once the register knows that the session waits: also where a parked
// session goes on.
session::received_e session::receive_waited(std::string* text) {
  const clock_type::time_point until =
      state_ == NOT_AUTHENTICATED ? std::min(login_by_, autologout_at_) : autologout_at_;
  const received_e r = receive_until(text, until);
  if (r == PARKED) return r;
  here_ = false;
  if (!thread_serve_client()) {
    stopped();
    return ENDED;
  }
  return r;
}

// The wait for the next command, which may park the session; resumed: it goes on with a wait
// that parked (or could not).
session::received_e session::receive_command(std::string* text, bool resumed) {
  park_ok_ = true;
  const received_e r = resumed ? receive_waited(text) : receive(text);
  park_ok_ = false;
  if (r == PARKED) at_ = at_e::command;
  return r;
}

void session::park_until(clock_type::time_point until, imap_notice_t notice) {
  conn_.trim();
  wait_ = idle_wait_t{s_->socket.get(), until, notice.fd, std::move(notice.keep)};
}

session::received_e session::receive_until(std::string* text, clock_type::time_point until) {
  for (;;) {
    const std::string_view in = conn_.input();
    if (!in.empty()) {
      const imap_feed_t f = reader_.feed(in.data(), in.size());
      conn_.consume(f.used);
      switch (f.event) {
        case IMAP_EVENT_COMMAND:
          *text = reader_.take();
          return RECEIVED;
        case IMAP_EVENT_CONTINUE:
          conn_.line("+ Ready for literal data");
          conn_.flush();
          continue;
        case IMAP_EVENT_LINE_TOO_LONG:
          refused("BAD Command line too long");
          return REFUSED;
        case IMAP_EVENT_LITERAL_TOO_BIG:
          refused(reader_.refused_name() == "APPEND" ? "NO [TOOBIG] The message is too large"
                                                     : "BAD Literal too big");
          return REFUSED;
        case IMAP_EVENT_NONE:
          break;
      }
    }
    // A wait that may park waits a few seconds here first: a busy client keeps its thread.
    long left = milliseconds_until(until);
    if (park_ok_ && !here_ && left > 0 && thread_can_park()) {
      const long first = std::min(left, waits_milliseconds(kParkSeconds));
      const imap_conn::read_e r = conn_.fill(first);
      if (r == imap_conn::READ_TIMEOUT && first < left) {
        park_until(until);
        return PARKED;
      }
      if (r == imap_conn::READ_OK) continue;
      left = 0;  // closed (handled below with its own answer) or out of time
    }
    switch (conn_.fill(left)) {
      case imap_conn::READ_OK:
        break;
      case imap_conn::READ_CLOSED:
        thread_drop_client();  // the slot reads as ending at once (see thread_make_room)
        state_ = LOGGED_OUT;
        return ENDED;
      case imap_conn::READ_TIMEOUT:
        if (state_ == NOT_AUTHENTICATED && clock_type::now() >= login_by_) {
          KV_INFO("IMAPSERVER", "[%lu] Not logged in after %ld seconds: connection closed\n",
                  s_->connection, kLoginSeconds);
          end_with("* BYE Not logged in in time");
        } else {
          KV_INFO("IMAPSERVER", "[%lu] No command for %ld seconds: connection closed\n",
                  s_->connection, kAutologoutSeconds);
          end_with("* BYE Autologout: no command for 30 minutes");
        }
        return ENDED;
    }
  }
}

void session::refused(const char* reason) {
  // When no tag could be read the reply is untagged, since the client has no tag to match it with.
  const std::string& tag = reader_.refused_tag();
  reply(tag.empty() ? "*" : tag, reason);
}

// The listener took the connection while this session waited for its client: for the
// daemon's stop the client is told (RFC 3501 7.1.5), otherwise (room for a newcomer) the
// connection is simply gone.
void session::stopped() {
  if (!thread_stopping()) {
    state_ = LOGGED_OUT;
    return;
  }
  // The stop shut only the receiving side: the end of input that a wait met was the stop's,
  // and the connection can still carry the goodbye.
  s_->error_occurred = 0;
  end_with("* BYE The server is shutting down");
}

void session::end_with(const char* bye) {
  // Must come before the flush: the long send timeout used after login would let a client that has
  // stopped reading hold up the close.
  sock_send_timeout(s_, kFinalReplyMilliseconds);
  conn_.line(bye);
  conn_.flush();
  state_ = LOGGED_OUT;
}

// Ends the session with "* BYE" and the account's reason when the account says it must end
// (the password it logged in with was replaced, or the site refused it). True then.
bool session::account_ended() {
  if (!account_) return false;
  const std::string why = account_->ended(admitted_);
  if (why.empty()) return false;
  KV_INFO("IMAPSERVER", "[%lu] session of %s ended: %s\n", s_->connection,
          log_escape(user_).c_str(), log_escape(why).c_str());
  end_with(("* BYE " + why).c_str());
  return true;
}

void session::reply(const std::string& tag, const std::string& text) {
  conn_.line(tag + " " + text);
}

// ---- Commands ----------------------------------------------------------------------------

std::string session::capabilities() const {
  std::string caps = "IMAP4rev1 LITERAL+ SASL-IR";
  if (!login_disabled()) caps += " AUTH=PLAIN";
  caps += " ID ENABLE IDLE NAMESPACE UNSELECT UIDPLUS MOVE SPECIAL-USE CREATE-SPECIAL-USE QUOTA";
  caps += " QUOTA=RES-STORAGE";
  if (state_ == NOT_AUTHENTICATED && c_.tls != nullptr && !s_->tls) caps += " STARTTLS";
  if (state_ == NOT_AUTHENTICATED && login_disabled()) caps += " LOGINDISABLED";
  return caps;
}

bool session::allowed(imap_cmd_e cmd) const {
  switch (cmd) {
    case IMAP_CMD_CAPABILITY:
    case IMAP_CMD_NOOP:
    case IMAP_CMD_LOGOUT:
    case IMAP_CMD_ID:
      return true;
    case IMAP_CMD_STARTTLS:
    case IMAP_CMD_AUTHENTICATE:
    case IMAP_CMD_LOGIN:
      return state_ == NOT_AUTHENTICATED;
    case IMAP_CMD_CHECK:
    case IMAP_CMD_CLOSE:
    case IMAP_CMD_EXPUNGE:
    case IMAP_CMD_SEARCH:
    case IMAP_CMD_FETCH:
    case IMAP_CMD_STORE:
    case IMAP_CMD_COPY:
    case IMAP_CMD_MOVE:
    case IMAP_CMD_UNSELECT:
      return state_ == SELECTED;
    // Everything not listed above needs a login, with or without a mailbox selected. A new command
    // lands here unless it gets its own case, so one that needs a selected mailbox must be added
    // to the group above.
    default:
      return state_ == AUTHENTICATED || state_ == SELECTED;
  }
}

void session::execute(const std::string& text) {
  if (account_ended()) return;  // the command is not run
  imap_command_t c;
  imap_parse_error_t err;
  if (imap_parse(text, &c, &err) != 0) {
    reply(err.tag.empty() ? "*" : err.tag, "BAD " + err.reason);
    return;
  }
  KV_DEBUG("IMAPSERVER", "[%lu] <- %s %s%s\n", s_->connection,
           log_escape(c.tag).c_str(), c.uid ? "UID " : "", imap_cmd_name(c.cmd));
  if (!allowed(c.cmd)) {
    reply(c.tag,
          state_ == NOT_AUTHENTICATED ? "BAD Log in first" : "BAD Command not valid in this state");
    return;
  }
  const bool numbers_fixed =
      !c.uid && (c.cmd == IMAP_CMD_FETCH || c.cmd == IMAP_CMD_STORE || c.cmd == IMAP_CMD_SEARCH);
  // The message commands work on current flags and see what the store lost.
  if (state_ == SELECTED && (c.cmd == IMAP_CMD_FETCH || c.cmd == IMAP_CMD_STORE ||
                             c.cmd == IMAP_CMD_SEARCH || c.cmd == IMAP_CMD_EXPUNGE))
    view_.update(*account_, !numbers_fixed, conn_);
  finish(c.tag, dispatch(c), numbers_fixed);
}

// The end of a command: the view brought up to the store, then the tagged reply.
void session::finish(const std::string& tag, const std::string& answer, bool numbers_fixed) {
  if (answer.empty() || state_ == LOGGED_OUT) return;  // answered already (or IDLE parked)
  if (state_ == SELECTED) view_.update(*account_, !numbers_fixed, conn_);
  reply(tag, answer);
}

std::string session::dispatch(const imap_command_t& c) {
  const auto& a = c.args;
  switch (c.cmd) {
    case IMAP_CMD_CAPABILITY:
      conn_.line("* CAPABILITY " + capabilities());
      return "OK CAPABILITY completed";
    case IMAP_CMD_NOOP:
    case IMAP_CMD_CHECK:
      sync_now();
      return std::string("OK ") + imap_cmd_name(c.cmd) + " completed";
    case IMAP_CMD_LOGOUT:
      conn_.line("* BYE Logging out");
      reply(c.tag, "OK LOGOUT completed");
      sock_send_timeout(s_, kFinalReplyMilliseconds);
      state_ = LOGGED_OUT;
      return "";
    case IMAP_CMD_ID:
      return id();
    case IMAP_CMD_STARTTLS:
      return starttls(c.tag);
    case IMAP_CMD_LOGIN: {
      const auto& l = std::get<imap_login_args_t>(a);
      return login(l.user, l.password);
    }
    case IMAP_CMD_AUTHENTICATE:
      return authenticate(std::get<imap_authenticate_args_t>(a));
    case IMAP_CMD_SELECT:
    case IMAP_CMD_EXAMINE:
      return select(std::get<imap_mailbox_args_t>(a), c.cmd == IMAP_CMD_EXAMINE);
    case IMAP_CMD_CREATE:
      return imap_create(*account_, std::get<imap_create_args_t>(a));
    case IMAP_CMD_DELETE:
      return imap_delete(*account_, std::get<imap_mailbox_args_t>(a));
    case IMAP_CMD_RENAME:
      return imap_rename(*account_, std::get<imap_rename_args_t>(a));
    case IMAP_CMD_APPEND:
      return imap_append(*account_, std::get<imap_append_args_t>(a));
    case IMAP_CMD_COPY:
    case IMAP_CMD_MOVE:
      return imap_copy(conn_, view_, *account_, std::get<imap_copy_args_t>(a), c.uid,
                       c.cmd == IMAP_CMD_MOVE, read_only_);
    case IMAP_CMD_SUBSCRIBE:
    case IMAP_CMD_UNSUBSCRIBE:
      return imap_subscribe(*account_, std::get<imap_mailbox_args_t>(a),
                            c.cmd == IMAP_CMD_SUBSCRIBE);
    case IMAP_CMD_LIST:
    case IMAP_CMD_LSUB:
      return imap_list(conn_, *account_, std::get<imap_list_args_t>(a), c.cmd == IMAP_CMD_LSUB);
    case IMAP_CMD_GETQUOTA:
    case IMAP_CMD_GETQUOTAROOT:
    case IMAP_CMD_SETQUOTA:
      return imap_quota(conn_, *account_, c.cmd, std::get<imap_mailbox_args_t>(a));
    case IMAP_CMD_STATUS:
      return status(std::get<imap_status_args_t>(a));
    case IMAP_CMD_NAMESPACE:
      conn_.line("* NAMESPACE ((\"\" \"/\")) NIL NIL");
      return "OK NAMESPACE completed";
    case IMAP_CMD_ENABLE:
      conn_.line("* ENABLED");
      return "OK ENABLE completed";
    case IMAP_CMD_IDLE:
      return idle(c.tag);
    case IMAP_CMD_CLOSE:
      close_mailbox(!read_only_);
      return "OK CLOSE completed";
    case IMAP_CMD_UNSELECT:
      close_mailbox(false);
      return "OK UNSELECT completed";
    case IMAP_CMD_EXPUNGE:
      return expunge(c.uid ? &std::get<imap_expunge_args_t>(a).set : nullptr);
    case IMAP_CMD_FETCH:
      return imap_fetch(conn_, view_, *account_, std::get<imap_fetch_args_t>(a), c.uid, read_only_,
                        fetch_cache_);
    case IMAP_CMD_SEARCH:
      return imap_search(conn_, view_, *account_, std::get<imap_search_args_t>(a), c.uid);
    case IMAP_CMD_STORE:
      return imap_store_flags(conn_, view_, *account_, std::get<imap_store_args_t>(a), c.uid,
                              read_only_);
  }
  return "BAD Unknown command";
}

std::string session::id() {
  conn_.line(std::string("* ID (\"name\" \"Karvel\" \"version\" \"") + kVersion + "\")");
  return "OK ID completed";
}

// ---- Logging in --------------------------------------------------------------------------

bool session::start_tls() {
  std::string why;
  const long limit = std::min(waits_milliseconds(kHandshakeSeconds), milliseconds_until(login_by_));
  if (!thread_wait_client(true)) return false;
  const int r = sock_start_tls(s_, *c_.tls, limit, &why);
  if (!thread_serve_client() || r != 0) {
    if (r != 0)
      KV_INFO("IMAPSERVER", "[%lu] TLS handshake failed: %s\n", s_->connection,
              log_escape(why).c_str());
    state_ = LOGGED_OUT;
    return false;
  }
  return true;
}

std::string session::starttls(const std::string& tag) {
  if (c_.tls == nullptr) return "BAD STARTTLS is not offered here";
  if (s_->tls) return "BAD TLS is already on";
  // The OK must go out in the clear before the handshake starts, since the client begins TLS on
  // reading it. That is why the reply is sent here and the function returns an empty string.
  reply(tag, "OK Begin TLS negotiation now");
  conn_.flush();
  // What came in the clear after the command is never read as if it had come through TLS.
  conn_.drop_input();
  // The reader is replaced as well, so no assembly state from before the handshake carries over.
  reader_ = imap_reader_t{};
  start_tls();
  return "";
}

std::string session::login_refusal() const {
  // Advises STARTTLS only where it is configured; otherwise the client can do nothing but connect
  // from elsewhere.
  return c_.tls != nullptr ? "NO [PRIVACYREQUIRED] Use STARTTLS before logging in"
                           : "NO [PRIVACYREQUIRED] Logins need TLS from this address";
}

std::string session::login(const std::string& user, const std::string& password) {
  if (login_disabled()) return login_refusal();
  imap_login_t r = c_.backend->login(user, password);
  metrics_login(s_->counted, login_metric(r));
  switch (r.result) {
    case imap_login_e::ok:
      if (!r.account) break;
      account_ = std::move(r.account);
      admitted_ = r.admitted;
      user_ = user;
      state_ = AUTHENTICATED;
      sock_send_timeout(s_, waits_milliseconds(kAutologoutSeconds));
      KV_INFO("IMAPSERVER", "[%lu] %s logged in\n", s_->connection, log_escape(user).c_str());
      return "OK [CAPABILITY " + capabilities() + "] Logged in";
    case imap_login_e::refused:
      if (r.refused != login_refused_e::none)
        log_login_refused("IMAPSERVER", "IMAP", s_->connection, user, s_->peer_address,
                          r.refused);
      else
        KV_INFO("IMAPSERVER", "[%lu] login of %s refused: %s\n", s_->connection,
                log_escape(user).c_str(), log_escape(r.text).c_str());
      return "NO [AUTHENTICATIONFAILED] Authentication failed";
    case imap_login_e::in_use:
      KV_INFO("IMAPSERVER", "[%lu] login of %s: in use: %s\n", s_->connection,
              log_escape(user).c_str(), log_escape(r.text).c_str());
      return "NO [INUSE] The mailbox is in use over POP3";
    case imap_login_e::unavailable:
      break;
  }
  KV_INFO("IMAPSERVER", "[%lu] login of %s: unavailable: %s\n", s_->connection,
          log_escape(user).c_str(), log_escape(r.text).c_str());
  return "NO [UNAVAILABLE] The mail cannot be reached now; try again later";
}

std::string session::authenticate(const imap_authenticate_args_t& a) {
  if (a.mechanism != "PLAIN") return "NO [CANNOT] Only AUTH=PLAIN is offered";
  if (login_disabled()) return login_refusal();
  std::string response;
  if (a.initial) {
    response = *a.initial;
  } else {
    conn_.line("+ ");
    reader_.next_line_plain();
    switch (receive(&response)) {
      case PARKED:  // only a command's wait parks
      case ENDED:
        return "";
      case REFUSED:
        return "BAD Authentication response too long";
      case RECEIVED:
        break;
    }
    if (response == "*") return "BAD Authentication cancelled";
  }
  std::optional<std::string> plain = imap_base64_decode(response);
  if (!plain) return "BAD Authentication response is not Base64";
  // authzid NUL authcid NUL password
  const std::size_t first = plain->find('\0');
  const std::size_t second = first == std::string::npos ? first : plain->find('\0', first + 1);
  if (second == std::string::npos || plain->find('\0', second + 1) != std::string::npos)
    return "BAD Malformed PLAIN response";
  const std::string authz = plain->substr(0, first);
  const std::string user = plain->substr(first + 1, second - first - 1);
  if (!authz.empty() && authz != user)
    return "NO [AUTHORIZATIONFAILED] Logging in as another user is not supported";
  return login(user, plain->substr(second + 1));
}

// ---- The mailbox -------------------------------------------------------------------------

std::string session::select(const imap_mailbox_args_t& a, bool examine) {
  // A SELECT that fails leaves no mailbox selected.
  state_ = AUTHENTICATED;
  view_.clear();
  fetch_cache_ = imap_fetch_cache{};  // UIDs of another folder are other messages
  std::string why, refusal;
  const std::optional<store_folder> folder =
      imap_folder_named(account_->store(), a.mailbox, false, &refusal);
  if (!folder) return refusal;
  // Only INBOX is the site's; the other folders are the store's alone.
  if (folder->id == STORE_INBOX && !account_->sync_for_select(&why)) {
    KV_INFO("IMAPSERVER", "[%lu] the listing of %s failed: %s\n", s_->connection,
            log_escape(user_).c_str(), log_escape(why).c_str());
    conn_.line("* NO The site cannot be read now; the messages stored so far are shown");
  }
  // Only the folder's UIDs: the view has the rest, and counting would read every message again.
  std::optional<store_counts> counts = account_->store().uids(folder->id, &why);
  if (!counts || !view_.load(*account_, folder->id, !examine, &why)) {
    KV_ERROR("IMAPSERVER", log_escape(why).c_str());
    return "NO [UNAVAILABLE] The mailbox cannot be read now";
  }
  conn_.line("* FLAGS " + imap_all_flags(view_.keywords(), false));
  conn_.line(examine ? "* OK [PERMANENTFLAGS ()] Read-only mailbox"
                     : "* OK [PERMANENTFLAGS " + imap_all_flags(view_.keywords(), true) +
                           "] Flags permitted");
  conn_.line("* " + std::to_string(view_.count()) + " EXISTS");
  conn_.line("* " + std::to_string(view_.recent()) + " RECENT");
  for (std::uint32_t seq = 1; seq <= view_.count(); ++seq) {
    if (!(view_.at(seq).msg().flags & STORE_SEEN)) {
      conn_.line("* OK [UNSEEN " + std::to_string(seq) + "] First unseen");
      break;
    }
  }
  const std::uint32_t uidnext = std::max(counts->uidnext, view_.highest_uid() + 1);
  conn_.line("* OK [UIDVALIDITY " + std::to_string(counts->uidvalidity) + "] UIDs valid");
  conn_.line("* OK [UIDNEXT " + std::to_string(uidnext) + "] Predicted next UID");
  read_only_ = examine;
  state_ = SELECTED;
  return examine ? "OK [READ-ONLY] EXAMINE completed" : "OK [READ-WRITE] SELECT completed";
}

// STATUS RECENT: the messages no session has been told of yet, and this session's own.
std::uint64_t session::unclaimed_recent(store_folder_id folder, const store_counts& n) {
  std::uint64_t recent = state_ == SELECTED && view_.folder() == folder ? view_.recent() : 0;
  const std::uint32_t claimed = account_->recent_claimed(folder);
  if (n.highest_uid <= claimed) return recent;
  std::optional<std::vector<store_entry>> all = account_->store().list(folder);
  if (all)
    recent += static_cast<std::uint64_t>(std::count_if(
        all->begin(), all->end(), [claimed](const store_entry& e) { return e.uid > claimed; }));
  return recent;
}

std::string session::status(const imap_status_args_t& a) {
  std::string why, refusal;
  const std::optional<store_folder> folder =
      imap_folder_named(account_->store(), a.mailbox, false, &refusal);
  if (!folder) return refusal;
  if (folder->id == STORE_INBOX) account_->sync(false, &why);
  std::optional<store_counts> n = account_->store().counts(folder->id, &why);
  if (!n) return "NO [UNAVAILABLE] The mailbox cannot be read now";
  std::string items;
  for (imap_status_item_e i : a.items) {
    if (!items.empty()) items += ' ';
    switch (i) {
      case IMAP_STATUS_MESSAGES:
        items += "MESSAGES " + std::to_string(n->messages);
        break;
      case IMAP_STATUS_RECENT:
        items += "RECENT " + std::to_string(unclaimed_recent(folder->id, *n));
        break;
      case IMAP_STATUS_UIDNEXT:
        items += "UIDNEXT " + std::to_string(n->uidnext);
        break;
      case IMAP_STATUS_UIDVALIDITY:
        items += "UIDVALIDITY " + std::to_string(n->uidvalidity);
        break;
      case IMAP_STATUS_UNSEEN:
        items += "UNSEEN " + std::to_string(n->unseen);
        break;
      case IMAP_STATUS_DELETED:
        items += "DELETED " + std::to_string(n->deleted);
        break;
      case IMAP_STATUS_DELETED_STORAGE:
        items += "DELETED-STORAGE " + std::to_string((n->deleted_bytes + 1023) / 1024);
        break;
    }
  }
  conn_.line("* STATUS " + imap_astring(a.mailbox) + " (" + items + ")");
  return "OK STATUS completed";
}

void session::sync_now() {
  if (!account_) return;
  std::string why;
  if (!account_->sync(false, &why))
    KV_INFO("IMAPSERVER", "[%lu] the listing of %s failed: %s\n", s_->connection,
            log_escape(user_).c_str(), log_escape(why).c_str());
}

std::string session::expunge(const imap_seqset_t* only) {
  if (read_only_) return "NO [READ-ONLY] The mailbox is open read-only";
  std::vector<std::uint32_t> seqs;
  if (only != nullptr) {
    imap_view_select(view_, *only, true, &seqs);
  } else {
    for (std::uint32_t seq = 1; seq <= view_.count(); ++seq) seqs.push_back(seq);
  }
  std::vector<std::uint32_t> uids;
  for (std::uint32_t seq : seqs)
    if (!view_.at(seq).gone) uids.push_back(view_.at(seq).msg().uid);
  std::string why;
  std::optional<std::vector<std::uint32_t>> removed =
      account_->store().expunge(view_.folder(), uids, store_expunge::by_client, &why);
  if (!removed) {
    KV_ERROR("IMAPSERVER", log_escape(why).c_str());
    return "NO [UNAVAILABLE] Nothing could be expunged";
  }
  view_.remove(*removed, &conn_);
  // Only INBOX's expunges are deletions on the site.
  if (!removed->empty()) account_->changed(view_.folder() == STORE_INBOX);
  return "OK EXPUNGE completed";
}

// Leaves the selected state, first expunging (silently) when asked.
void session::close_mailbox(bool expunge) {
  if (expunge) {
    std::vector<std::uint32_t> uids;
    for (std::uint32_t seq = 1; seq <= view_.count(); ++seq)
      if (!view_.at(seq).gone) uids.push_back(view_.at(seq).msg().uid);
    std::optional<std::vector<std::uint32_t>> removed =
        account_->store().expunge(view_.folder(), uids, store_expunge::by_client);
    if (removed && !removed->empty()) account_->changed(view_.folder() == STORE_INBOX);
  }
  view_.clear();
  state_ = AUTHENTICATED;
}

std::string session::idle(const std::string& tag) {
  conn_.line("+ idling");
  idle_tag_ = tag;
  return idle_on(false);
}

// IDLE's loop; resumed: it goes on with the wait it parked in (or waits in place for it, when
// it could not park). Empty when answered already, or when the session parks (at_ says so).
std::string session::idle_on(bool resumed) {
  at_ = at_e::command;
  for (;;) {
    if (resumed) {
      resumed = false;
      if (std::exchange(here_, false))
        account_->wait(idle_seen_, s_->socket.get(), milliseconds_until(autologout_at_));
      if (!thread_serve_client()) {
        stopped();
        return "";
      }
    }
    // What the wait below compares with: read before the look, so nothing slips between.
    const std::uint64_t seen = account_->generation();
    if (account_ended()) return "";
    sync_now();
    if (state_ == SELECTED) view_.update(*account_, true, conn_);
    conn_.flush();
    if (conn_.broken()) {
      state_ = LOGGED_OUT;
      return "";
    }
    if (conn_.input_waiting()) break;
    const long left = milliseconds_until(autologout_at_);
    if (left == 0) break;  // the receive below ends the session
    if (!thread_wait_client(false)) {
      end_with("* BYE The server is shutting down");
      return "";
    }
    if (thread_can_park()) {
      imap_notice_t notice = account_->notice(seen);
      if (notice.fd >= 0) {
        park_until(autologout_at_, std::move(notice));
        idle_seen_ = seen;
        at_ = at_e::idle;
        return "";
      }
    }
    account_->wait(seen, s_->socket.get(), left);
    if (!thread_serve_client()) {
      stopped();
      return "";
    }
  }
  std::string line;
  reader_.next_line_plain();
  switch (receive(&line)) {
    case PARKED:  // only a command's wait parks
    case ENDED:
      return "";
    case REFUSED:
      return "BAD Expected DONE";
    case RECEIVED:
      break;
  }
  return imap_is_done(line) ? "OK IDLE terminated" : "BAD Expected DONE";
}

// What a received command does to the session: false when the session ends.
bool session::served(received_e r, const std::string& text) {
  if (r == ENDED) return false;
  autologout_at_ = after_seconds(kAutologoutSeconds);
  if (r == RECEIVED) execute(text);
  return true;
}

bool session::step() {
  switch (at_) {
    case at_e::start:
      sock_send_timeout(s_, waits_milliseconds(kLoginSeconds));
      if (c_.implicit_tls && c_.tls != nullptr && !start_tls()) return false;
      conn_.line("* OK [CAPABILITY " + capabilities() + "] Karvel IMAP4rev1 server ready");
      at_ = at_e::command;
      break;
    case at_e::command: {
      std::string text;
      const received_e r = receive_command(&text, true);
      if (r == PARKED) return true;
      if (!served(r, text)) state_ = LOGGED_OUT;
      break;
    }
    case at_e::idle:
      finish(idle_tag_, idle_on(true), false);
      break;
  }
  while (at_ == at_e::command && state_ != LOGGED_OUT && !conn_.broken()) {
    std::string text;
    const received_e r = receive_command(&text, false);
    if (r == PARKED) return true;
    if (!served(r, text)) break;
  }
  if (at_ == at_e::idle && state_ != LOGGED_OUT) return true;
  conn_.flush();
  return false;
}

// One connection with its session: the register's task, which may be parked.
class session_task : public thread_task_t {
 public:
  session_task(sock_ptr s, const imap_session_config_t& c)
      : s_(std::move(s)), run_(std::in_place, s_.get(), c) {}

  bool step() override {
    bool waits = false;
    try {
      waits = run_ && run_->step();
    } catch (const std::exception& e) {  // out of memory: this session ends, the daemon goes on
      KV_ERROR("IMAPSERVER", e.what());
    }
    if (waits) return true;
    run_.reset();  // the account is let go before the connection closes
    thread_drop_client();
    sock_disconnect(std::move(s_));
    thread_die(pthread_self());
    return false;
  }
  idle_wait_t wait() const override { return run_->wait(); }
  bool evictable() const override { return run_->evictable(); }
  void wait_here() override { run_->wait_here(); }

 private:
  sock_ptr s_;
  std::optional<session> run_;
};

}  // namespace

void imap_session_run(sock_ptr s, const imap_session_config_t& c) {
  std::unique_ptr<thread_task_t> task;
  try {
    task = std::make_unique<session_task>(std::move(s), c);
  } catch (const std::exception& e) {  // out of memory: the connection closes
    KV_ERROR("IMAPSERVER", e.what());
    thread_drop_client();
    if (s) sock_disconnect(std::move(s));
    thread_die(pthread_self());
    return;
  }
  thread_run_task(std::move(task));
}
