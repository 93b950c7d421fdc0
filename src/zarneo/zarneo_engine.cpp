// zarneo_engine.cpp - the webmail backend's POP3 operations (see zarneo_engine.h). Called by
// POP3 worker threads; the login cache they share is zarneo_session's.
#include "zarneo_engine.h"

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "deadline.h"
#include "engine_common.h"
#include "hangup.h"
#include "log.h"
#include "metrics.h"
#include "stringdb.h"
#include "waits.h"
#include "zarneo_text.h"
#include "zarneo_utils.h"

namespace {

// What every command that may need the web site starts with: its deadline, and a fresh
// allowance of one new login.
class command_scope {
 public:
  explicit command_scope(popstate_t* p) : deadline_(deadline_after(zarneo_command_seconds)) {
    zarneo_other(p)->relogged = false;
  }

 private:
  deadline_scope deadline_;
};

// 3 ("AUTH FAILED", which ends the connection) for a connection whose account has since been
// logged in to with another password that the site took (zarneo_cache_replace): its own
// password is refused from then on. Else 0.
int replaced(popstate_t* p) {
  if (!zarneo_other(p)->taken || zarneo_cache_holds(p)) return 0;
  KV_INFO("INTERNAL", "Session of %s@%s ended: its password has been replaced by a new one\n",
          log_escape(p->username.value_or("")).c_str(), zarneo_other(p)->domain->domainname);
  return 3;
}

}  // namespace

int zarneo_user(popstate_t* p, const std::string& username) {
  zarneo_other_t* o = zarneo_other(p);
  std::string name;
  if (get_substr(username.c_str(), '@', &name) < 0) name = username;
  p->username = name;
  o->domain = get_domain(username.c_str());
  return 0;
}

int zarneo_pass(popstate_t* p, const std::string& password) {
  zarneo_other_t* o = zarneo_other(p);
  if (!p->username) {
    KV_INFO("INTERNAL", "Must supply password after username\n");
    return 1;
  }
  command_scope command(p);
  p->password = password;
  const std::string key = zarneo_login_key(p);
  const char* domainname = o->domain->domainname;
  if (zarneo_penalty_active(key)) {
    KV_INFO("INTERNAL", "Login of %s@%s refused again without a web request\n",
            log_escape(*p->username).c_str(), domainname);
    p->refused = login_refused_e::penalty;
    return 3;
  }

  switch (zarneo_cache_take(p)) {
    case zarneo_cache_e::reserved: {
      metrics_add(metric_e::login_cache_misses);
      KV_INFO("INTERNAL", "Session started for %s@%s\n", log_escape(*p->username).c_str(),
              domainname);
      int code = zarneo_login_retry(p);
      if (code != 0) {
        free_session(p);  // gives the key back
        return code;
      }
      break;
    }
    case zarneo_cache_e::in_use:
      KV_INFO("INTERNAL", "Session for %s@%s already in use\n", log_escape(*p->username).c_str(),
              domainname);
      return 6;
    case zarneo_cache_e::cached:
      metrics_add(metric_e::login_cache_hits);
      KV_INFO("INTERNAL", "Session started for %s@%s\n", log_escape(*p->username).c_str(),
              domainname);
      KV_DEBUG("INTERNAL", "## loading %s\n\n", "*********");
      break;
    case zarneo_cache_e::other_password: {
      metrics_add(metric_e::login_cache_misses);
      // The password may have been changed on the web: the site decides, by a fresh login.
      KV_INFO("INTERNAL",
              "Login of %s@%s with another password than the one in memory: checked with the "
              "site\n",
              log_escape(*p->username).c_str(), domainname);
      int code = zarneo_login_retry(p);
      if (code != 0) {
        free_session(p);  // the cached login stays as it was
        return code;
      }
      if (!zarneo_cache_replace(p)) {
        KV_INFO("INTERNAL", "Session for %s@%s already in use\n", log_escape(*p->username).c_str(),
                domainname);
        free_session(p);
        return 6;
      }
      KV_INFO("INTERNAL",
              "Session started for %s@%s: the site took the new password, which replaces the "
              "old one\n",
              log_escape(*p->username).c_str(), domainname);
      break;
    }
  }
  p->msg_list.clear();
  return 0;
}

int zarneo_quit(popstate_t* p) {
  // A broken connection can leave a download running: stop it before its login is released.
  zarneo_stop_download(zarneo_other(p));
  // An inbox that did not read as the configuration says ends the session on a sound web
  // login: it is kept for the next connection, and with it what has been logged about it.
  if (zarneo_other(p)->keep_login && zarneo_other(p)->taken)
    zarneo_cache_give_back(p);
  else
    free_session(p);
  delete_popstate_t(p, zarneo_delete_other);
  return 0;
}

int zarneo_quit_update(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  // A session whose password has been replaced deletes nothing: the old password may be
  // what leaked.
  if (int code = replaced(p)) return code;
  {
    command_scope command(p);
    // The client asked for the deletion with QUIT: it is carried out even if the client has
    // hung up meanwhile, or the messages it has taken would be fetched again.
    hangup_unwatched_scope unwatched;
    if (zarneo_delete(p) != 0) {
      // RFC 1939: "some deleted messages not removed". The session ends as a broken one.
      KV_ERROR("INTERNAL", "The marked messages could not be deleted on the web site\n");
      return 2;
    }
  }
  const char* user = p->username ? p->username->c_str() : "";
  const char* domainname = o->domain ? o->domain->domainname : zarneo_domain[0].domainname;
  zarneo_cache_give_back(p);
  KV_INFO("INTERNAL", "Session ended for %s@%s\n", log_escape(user).c_str(), domainname);
  delete_popstate_t(p, zarneo_delete_other);
  return 0;
}

// --- Listings -------------------------------------------------------------------------------

namespace {

// The mailbox ready for a command: read from the web inbox if the connection has not read it.
int mailbox_ready(popstate_t* p) {
  if (int code = replaced(p)) return code;
  command_scope command(p);
  return zarneo_list_retry(p);
}

bool marked(const mail_msg_t& m) {
  return (m.flags & 1) != 0;
}

// The message numbered msg, or null (with the error line) when there is none or DELE has
// marked it: RFC 1939 hides a deleted message from every command until RSET.
const mail_msg_t* numbered(popstate_t* p, long msg) {
  if (msg < 1 || msg > p->num_msgs() || marked(p->msg_list[static_cast<std::size_t>(msg - 1)])) {
    KV_INFO("INTERNAL", "No such message\n");
    return nullptr;
  }
  return &p->msg_list[static_cast<std::size_t>(msg - 1)];
}

}  // namespace

int zarneo_stat(popstate_t* p, int* messages, long long* size) {
  *messages = 0;
  *size = 0;
  int code = mailbox_ready(p);
  if (code != 0) return code;
  long long total = 0;
  int count = 0;
  for (const mail_msg_t& m : p->msg_list) {
    if (marked(m)) continue;
    total += m.size;
    ++count;
  }
  *messages = count;
  *size = total;
  return 0;
}

int zarneo_dele(popstate_t* p, int msg) {
  int code = mailbox_ready(p);
  if (code != 0) return code;
  if (numbered(p, msg) == nullptr) return 5;
  return common_dele(p, msg);
}

int zarneo_list(popstate_t* p, int msg, std::string& buffer) {
  int code = mailbox_ready(p);
  if (code != 0) return code;
  const mail_msg_t* m = numbered(p, msg);
  if (m == nullptr) return 5;
  buffer = std::to_string(msg) + " " + std::to_string(m->size);
  return 0;
}

int zarneo_uidl(popstate_t* p, int msg, std::string& buffer) {
  buffer.clear();
  int code = mailbox_ready(p);
  if (code != 0) return code;
  const mail_msg_t* m = numbered(p, msg);
  if (m == nullptr) return 5;
  buffer = std::to_string(msg) + " " + (m->uidl ? uidl_shown(*m->uidl) : "0");
  return 0;
}

int zarneo_list_all(popstate_t* p, std::string& buffer) {
  int code = mailbox_ready(p);
  if (code != 0) return code;
  buffer = get_data(p, size_counter, size_printer);
  return 0;
}

int zarneo_uidl_all(popstate_t* p, std::string& buffer) {
  int code = mailbox_ready(p);
  if (code != 0) return code;
  buffer = get_data(p, uidl_counter, uidl_printer);
  return 0;
}

int zarneo_relist(popstate_t* p, bool* complete) {
  command_scope command(p);
  p->stat_done = 0;
  p->msg_list.clear();
  zarneo_other(p)->inbox_cut = false;
  int code = zarneo_list_retry(p);
  *complete = code == 0 && !zarneo_other(p)->inbox_cut;
  return code;
}

int zarneo_fresh_login(popstate_t* p) {
  command_scope command(p);
  p->stat_done = 0;
  p->msg_list.clear();
  return zarneo_relogin(p);
}

int zarneo_delete_sites(popstate_t* p, const std::vector<std::string>& site_ids) {
  command_scope command(p);
  int code = zarneo_list_retry(p);
  if (code != 0) return code;
  const std::unordered_set<std::string> wanted(site_ids.begin(), site_ids.end());
  for (mail_msg_t& m : p->msg_list)
    m.flags = static_cast<char>(wanted.count(m.uidl.value_or("")) ? (m.flags | 1) : (m.flags & ~1));
  code = zarneo_delete(p);
  // The numbering of the snapshot no longer matches the site's, whatever was done.
  common_rset(p);
  p->stat_done = 0;
  p->msg_list.clear();
  return code;
}

popstate_t* zarneo_share_login(popstate_t* p) {
  const zarneo_other_t* from = zarneo_other(p);
  popstate_t* q = new_popstate_t(zarneo_new_other);
  q->username = p->username;
  q->password = p->password;
  q->msg_list = p->msg_list;
  q->login_done = p->login_done;
  q->stat_done = p->stat_done;
  zarneo_other_t* to = zarneo_other(q);
  to->domain = from->domain;
  to->id = from->id;
  to->webmailserver = from->webmailserver;
  to->referrer = from->referrer;
  to->cookies = from->cookies;
  return q;
}

int zarneo_noop(popstate_t* p) {
  zarneo_other(p);
  return 0;
}

// --- Download -------------------------------------------------------------------------------
//
// The first call of an answer starts a page-fetch thread that downloads the message into a
// channel (which hands the rest of a long answer over with its first piece: later takes read
// it from the site in this thread) and gathers the first 64 KiB (or the whole message, if
// shorter) before anything goes to the client: an empty download or the site's session-ended page is then
// still a plain failure, or a reason to log in again and download once more. Every later call
// takes the next piece. The channel is kept both in the answer (a->other) and in the
// connection (o->running), so that an answer the POP3 side gives up on is still stopped and
// released with the session record. A download that the close of the connection ends may have
// been cut anywhere: it is a whole message only when its length agrees with the listing and a
// multipart message's closing delimiter has come (msg_whole_t); otherwise it fails as a
// download cut part-way does.

namespace {

constexpr std::size_t kGather = 65536;  // what is checked before the answer begins
constexpr int kDownloadAttempts = 3;

// Starts the download of message msg for a new answer. 0, or 4 when no channel can be had.
int start_download(popstate_t* p, zarneo_other_t* o, int msg, asyncop_t* a) {
  zarneo_stop_download(o);  // left over from an answer that never finished; cannot normally happen
  prod_cons_t* c = new_prodcons();
  if (c == nullptr) return 4;
  a->other = c;
  o->running = c;
  o->answering = msg;
  o->close_framed = false;
  o->html = false;
  int code = zarneo_retr_msg_thread(p, msg, a);
  if (code != 0) {
    delete_prodcons(c);
    a->other = nullptr;
    o->running = nullptr;
    return code;
  }
  a->state = ASYNCOP_OLD;
  return 0;
}

// Ends the answer's download, whatever state it is in.
void end_download(zarneo_other_t* o, asyncop_t* a) {
  zarneo_stop_download(o);
  a->other = nullptr;
}

// Why a download failed.
struct failure_t {
  bool timed_out = false;  // by a time-out: the fetch has already waited all it may
  bool missing = false;    // the site has no such message (404 or 410)
};

// Takes the next piece into buffer: 0 with a piece, 7 at the end (piece or none), 2 when the
// fetch failed (*why tells why), -1 when the client hung up or (while gathering) the command's
// deadline passed; the download has then been abandoned.
int take_piece(zarneo_other_t* o, std::optional<std::string>& buffer, asyncop_t* a,
               deadline_t deadline, failure_t* why = nullptr, bool* plain_inside = nullptr) {
  auto* c = static_cast<prod_cons_t*>(a->other);
  prodcons_take_e t = prodcons_take_watching(c, buffer, a->client_fd, deadline, plain_inside);
  o->close_framed = c->close_framed.load();  // known once the answer's header has been read
  o->html = c->html.load();
  if (t == PRODCONS_PIECE) return 0;
  if (t == PRODCONS_GONE || t == PRODCONS_LATE) {
    KV_INFO("INTERNAL", "%s, the download is abandoned\n",
            t == PRODCONS_GONE ? "The client hung up" : "No time left for the answer");
    http_failure_found(t == PRODCONS_GONE ? "the client hung up during the download"
                                          : "no time left for the answer");
    end_download(o, a);
    return -1;
  }
  if (t == PRODCONS_FAILED) KV_DEBUG("INTERNAL", "The download failed\n");
  if (why != nullptr) {
    why->timed_out = c->timed_out.load();
    why->missing = c->status == 404 || c->status == 410;
  }
  prodcons_join(c);
  delete_prodcons(c);
  a->other = nullptr;
  o->running = nullptr;
  metrics_web(metric_web_e::download, t == PRODCONS_END);
  return t == PRODCONS_END ? 7 : 2;
}

enum class gathered { ok, failed, retry, missing, abandoned };

// Gathers the head of the download into head: until kGather bytes or the end (*ended).
gathered gather_head(zarneo_other_t* o, asyncop_t* a, std::string& head, bool* ended) {
  const deadline_t deadline = deadline_current();
  std::optional<std::string> piece;  // each taken piece's storage goes back at the next take
  while (head.size() < kGather) {
    failure_t why;
    int code = take_piece(o, piece, a, deadline, &why);
    if (piece && head.empty() && piece->size() <= kGather) {
      head = std::move(*piece);  // the first piece is the head's storage: no copy, no buffer
      piece.reset();
    } else if (piece) {
      // Only the first kGather bytes are checked and passed on now; the rest of the piece
      // waits for the next call, so that the first answer holds no more than it must.
      std::size_t room = kGather - head.size();
      if (head.capacity() < kGather) head.reserve(kGather);
      head.append(*piece, 0, room);
      if (piece->size() > room) o->pending = std::move(piece->erase(0, room));
    }
    if (code == -1) return gathered::abandoned;
    if (code == 7) {
      *ended = true;
      // A download that ends before a single byte is a failed one, never an empty message.
      return head.empty() ? gathered::failed : gathered::ok;
    }
    if (code == 2) {
      // Nothing has reached the client yet. A download cut after its first pieces may be
      // tried again (one that failed before any piece was already tried by the fetch
      // itself), unless it timed out: the fetch has already waited all it may.
      if (why.missing) return gathered::missing;
      return !head.empty() && !why.timed_out ? gathered::retry : gathered::failed;
    }
  }
  return gathered::ok;
}

// Why a download that has ended is not a whole message, e.g. "message 3 ended by the close of
// the connection after 452 bytes, the listing shows 900 bytes: cut short"; empty when it is
// whole (or its framing tells its end).
std::string cut_short(const zarneo_other_t* o) {
  const msg_whole_t& w = o->whole;
  if (!o->close_framed || msgwhole_complete(&w)) return {};
  std::string why = "message " + std::to_string(o->answering) +
                    " ended by the close of the connection after " + std::to_string(w.received) +
                    " bytes";
  if (w.received < w.low || w.received > w.high) {
    why += ", the listing shows " + std::to_string(w.low);
    if (w.high != w.low) why += " to " + std::to_string(w.high);
    why += " bytes";
  } else {
    why += " without the closing boundary of its multipart body";
  }
  return why + ": cut short";
}

// Passes the gathered or taken text on through the answer's stream, in place (most pieces of
// a RETR leave unchanged, without a copy): 7 when the answer is now complete (TOP has all its
// lines, or the download ended), else 0; 2 (no piece) when the download ended cut short.
int pass_on(zarneo_other_t* o, asyncop_t* a, std::string text, bool ended,
            std::optional<std::string>& buffer, bool plain_inside = false) {
  if (o->close_framed) msgwhole_feed(&o->whole, text);
  bool done = msgstream_feed_in_place(&o->stream, text, plain_inside);
  if (done) o->pending.clear();
  if (done && !ended) {
    KV_DEBUG("INTERNAL", "we say stop!\n");
    end_download(o, a);
    ended = true;
  } else if (ended && !done) {
    // TOP that has all its lines needs nothing more; anything else must be whole.
    const std::string why = cut_short(o);
    if (!why.empty()) {
      KV_INFO("INTERNAL", "The download of %s\n", why.c_str());
      http_failure_found("the download of " + why);
      msgstream_finish(&o->stream, text);  // gives the stream's buffer back
      o->pending.clear();
      buffer.reset();
      return 2;
    }
  }
  if (ended) msgstream_finish(&o->stream, text);
  buffer = std::move(text);
  return ended ? 7 : 0;
}

// The first call of an answer: downloads, checks the head and hands it on (0 or 7), or fails
// with one code before anything has been sent (2, or 4 without a channel).
int open_answer(popstate_t* p, zarneo_other_t* o, int msg, long lines, asyncop_t* a,
                std::optional<std::string>& buffer) {
  for (int attempt = 1;; ++attempt) {
    int code = start_download(p, o, msg, a);
    if (code != 0) return code;
    std::string head;
    bool ended = false;
    o->pending.clear();
    gathered g = gather_head(o, a, head, &ended);
    if (g == gathered::abandoned) return 2;
    if (g == gathered::retry && attempt < kDownloadAttempts && !deadline_passed()) {
      end_download(o, a);
      KV_DEBUG("INTERNAL", "Download failed before the answer began, trying again\n\n");
      continue;
    }
    if (g == gathered::missing) {
      // Deleted on the web since the listing (in a browser, or by another program).
      KV_INFO("INTERNAL", "Message %d is not on the site any more\n", msg);
      return 5;
    }
    if (g != gathered::ok) {
      end_download(o, a);
      return 2;
    }
    if (zarneo_page_lapsed(head) && !o->relogged) {
      // The site answered with its session-ended page: log in again and download the same
      // message once more. A second such page right after a fresh login is the message's own
      // text, and it is delivered.
      end_download(o, a);
      KV_DEBUG("INTERNAL", "Invalid session. Reconnect.\n\n");
      code = zarneo_relogin(p);
      if (code != 0) return 2;
      --attempt;
      continue;
    }
    if (!msgstream_looks_like_message(head, o->html)) {
      // Some sites answer the download of a message deleted meanwhile with an error page.
      end_download(o, a);
      o->pending.clear();
      KV_INFO("INTERNAL", "Message %d: the site's answer is not a message, it begins \"%s\"\n", msg,
              log_escape(std::string_view(head).substr(0, 60)).c_str());
      return 5;
    }
    const std::optional<length_range_t> lengths =
        listed_lengths(p->msg_list[static_cast<std::size_t>(msg - 1)]);
    msgwhole_init(&o->whole, head, lengths ? lengths->low : 0,
                  lengths ? lengths->high : UINT64_MAX);
    msgstream_init(&o->stream, lines);
    code = pass_on(o, a, std::move(head), ended && o->pending.empty(), buffer);
    if (code == 2 && attempt < kDownloadAttempts && !deadline_passed()) {
      // Cut short before anything reached the client: tried again as a download cut there is.
      http_take_failure();
      KV_DEBUG("INTERNAL", "Download cut short before the answer began, trying again\n\n");
      continue;
    }
    return code;
  }
}

// A later call of an answer: the next piece through the answer's stream.
int next_piece(zarneo_other_t* o, asyncop_t* a, std::optional<std::string>& buffer) {
  if (!o->pending.empty())
    return pass_on(o, a, std::exchange(o->pending, {}), a->other == nullptr, buffer);
  if (a->other == nullptr) return 7;  // already complete: nothing more to pass on
  std::optional<std::string> piece(std::move(a->spent));  // given back to the download
  bool plain_inside = false;  // the scan of the piece as received (see zarneo_retr_msg_thread)
  int code = take_piece(o, piece, a, std::nullopt, nullptr, &plain_inside);
  if (code == 2 || code == -1) return 2;
  return pass_on(o, a, piece ? std::move(*piece) : std::string(), code == 7, buffer, plain_inside);
}

// RETR and TOP: lines < 0 for RETR.
int answer(popstate_t* p, long msg, long lines, std::optional<std::string>& buffer, asyncop_t* a) {
  zarneo_other_t* o = zarneo_other(p);
  if (a->state != ASYNCOP_NEW) return next_piece(o, a, buffer);
  if (int code = replaced(p)) return code;
  command_scope command(p);
  int code = zarneo_list_retry(p);
  if (code != 0) return code;
  if (numbered(p, msg) == nullptr) return 5;
  if (lines < -1) {
    KV_INFO("INTERNAL", "Requested number of message lines invalid\n");
    return 1;
  }
  return open_answer(p, o, static_cast<int>(msg), lines, a, buffer);
}

}  // namespace

int zarneo_retr_msg_thread(popstate_t* state, int num, asyncop_t* a) {
  zarneo_other_t* o = zarneo_other(state);
  auto* c = static_cast<prod_cons_t*>(a->other);
  const mail_msg_t& m = state->msg_list[static_cast<std::size_t>(num - 1)];
  c->bt.host = o->webmailserver;
  c->bt.file = format_text(zarneo_search_string_db("SAVECMD"), zarneo_search_string_db("CGIURL"),
                           form_encode(o->id).c_str(), form_encode(m.uidl.value_or("")).c_str());
  c->bt.clp = &o->cookies;
  c->bt.deadline = deadline_current();
  // The scan for what a RETR must change runs right where the piece was received, while it is
  // in that processor's cache; the answer then only sends it.
  c->bt.examine = msgstream_plain_inside;
  KV_DEBUG("INTERNAL", "creating a thread for retr\n\n");
  return prodcons_start(c) == 0 ? 0 : 4;
}

int zarneo_retr(popstate_t* p, int msg, std::optional<std::string>& buffer, asyncop_t* a) {
  return answer(p, msg, -1, buffer, a);
}

int zarneo_top(popstate_t* p, long msg, long lines, std::optional<std::string>& buffer,
               asyncop_t* a) {
  // A negative count is refused (code 1) after the message number has been checked.
  return answer(p, msg, lines < 0 ? -2 : lines, buffer, a);
}

namespace {

// A command answered "NETWORK ERROR" leaves one line in the log at every verbosity: the
// command, the account, and why the web site could not be used (what was asked, through which
// proxy, and the cause). p is still the session's record: no operation releases it on code 2.
// The cause stays with the thread for the caller (http_take_failure), which may log it too.
int network_error_reported(int code, const char* command, const popstate_t* p) {
  std::string cause = http_take_failure();
  if (!cause.empty()) http_failure_found(cause);
  // A failure whose reply tells its cause has been logged with it.
  if (code != POPSERVER_NETWORK_ERROR || p->failure_text) return code;
  const zarneo_other_t* o = static_cast<const zarneo_other_t*>(p->other);
  const std::string line =
      std::string(command) + " of " + log_escape(p->username.value_or("")) + "@" +
      (o != nullptr && o->domain != nullptr ? o->domain->domainname : "") +
      ": NETWORK ERROR: " + (cause.empty() ? "no cause recorded" : cause) +
      "\n";
  KV_ERROR("INTERNAL", line.c_str());
  return code;
}

// Op of the backend's table, its NETWORK ERROR reported under the name Command.
template <const char* Command, auto Op>
struct reported;

template <const char* Command, typename... A, int (*Op)(popstate_t*, A...)>
struct reported<Command, Op> {
  static int run(popstate_t* p, A... args) {
    http_take_failure();  // a cause left by an earlier command is not this one's
    return network_error_reported(Op(p, args...), Command, p);
  }
};

constexpr char kPass[] = "PASS";
constexpr char kQuit[] = "QUIT";
constexpr char kTop[] = "TOP";
constexpr char kRetr[] = "RETR";
constexpr char kStat[] = "STAT";
constexpr char kUidl[] = "UIDL";
constexpr char kList[] = "LIST";
constexpr char kDele[] = "DELE";

}  // namespace

const popserver_functions_t zarneo_functions = {
    zarneo_user,
    reported<kPass, zarneo_pass>::run,
    zarneo_quit,
    reported<kQuit, zarneo_quit_update>::run,
    reported<kTop, zarneo_top>::run,
    reported<kRetr, zarneo_retr>::run,
    reported<kStat, zarneo_stat>::run,
    reported<kUidl, zarneo_uidl>::run,
    reported<kUidl, zarneo_uidl_all>::run,
    reported<kList, zarneo_list>::run,
    reported<kList, zarneo_list_all>::run,
    common_rset,
    reported<kDele, zarneo_dele>::run,
    zarneo_noop,
    zarneo_new_other,
    zarneo_delete_other,
};
