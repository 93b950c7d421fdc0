// zarneo_utils.cpp - the web login, the inbox reading and the deletion at QUIT (see
// zarneo_utils.h). Runs in POP3 worker threads, each on its own session's records.
#include "zarneo_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <unordered_set>

#include "deadline.h"
#include "libhttp.h"
#include "list.h"
#include "log.h"
#include "metrics.h"
#include "mlex.h"
#include "regularexp.h"
#include "stringdb.h"
#include "waits.h"
#include "zarneo_session.h"
#include "zarneo_text.h"

namespace {

// A configuration value, by key.
const char* cfg(const char* key) {
  return zarneo_search_string_db(key);
}

// A whole number from 0 to 14 for the login request.
int login_noise() {
  long long t = static_cast<long long>(std::time(nullptr)) + std::rand();
  return static_cast<int>(t % 15);
}

// The most inbox pages followed in one reading; a site that always shows the next-page mark
// would otherwise be read for ever.
constexpr int kMaxInboxPages = 1000;

// The referrer of the inbox pages and the deletion: the inbox that the login leads to.
std::string inbox_referrer(const zarneo_other_t* o) {
  return http_site_scheme() + o->webmailserver + cfg("CGIURL") + "?ID=" + form_encode(o->id) +
         "&Act_Parse=login-inbox";
}

}  // namespace

unsigned int zarneo_ultraverystupidloadbalancing() {
  return 1 + static_cast<unsigned int>(21.0 * std::rand() / 2147483648.0);
}

int zarneo_login(popstate_t* state) {
  if (state->login_done) return 0;
  state->login_done = 1;
  KV_DEBUG("INTERNAL", "Entering in zarneo_login...\n\n");
  zarneo_other_t* o = zarneo_other(state);

  if (!getpage(zarneo_homepage_host, "/", &o->referrer, 1, &o->cookies)) {
    metrics_web(metric_web_e::login, false);
    KV_DEBUG("INTERNAL", "Network error while getting homepage\n\n");
    return 3;
  }
  if (!getpage(zarneo_homepage_host, "/inc/check_ip_js.php", &o->referrer, 0, &o->cookies)) {
    metrics_web(metric_web_e::login, false);
    KV_DEBUG("INTERNAL", "Network error while getting check_ip_js.php\n\n");
    return 3;
  }

  const zarneo_domain_t* d = o->domain ? o->domain : &zarneo_domain[0];
  std::string user = state->username.value_or("");
  std::string name = std::strcmp(d->choice, "zarneo") == 0 ? user : user + "@" + d->domainname;
  o->webmailserver = std::string(zarneo_server_label) +
                     std::to_string(zarneo_ultraverystupidloadbalancing()) + d->website;

  // The form values go out encoded as a browser sends them, so that no character of a name
  // or password can add to or cut the query.
  const char* cgiurl = cfg("CGIURL");
  std::optional<std::string> page =
      getpage_hidepassw(o->webmailserver.c_str(), cfg("LOGINCMD"), &o->referrer, 0, &o->cookies,
                        cgiurl, form_encode(d->domainname).c_str(), form_encode(name).c_str(),
                        form_encode(state->password.value_or("")).c_str(),
                        form_encode(d->choice).c_str(), login_noise(), login_noise());
  metrics_web(metric_web_e::login, page.has_value());
  if (!page) {
    KV_DEBUG("INTERNAL", "Network error logging in\n\n");
    return 3;
  }
  if (o->trace != nullptr) o->trace->login_page = page;
  std::replace(page->begin(), page->end(), '\0', ' ');  // read as text to its end
  if (regfind(page->c_str(), cfg("LOGINERRREGEX")).rm_so >= 0) {
    KV_DEBUG("INTERNAL", "Login failed!\n");
    KV_INFO("INTERNAL", "Username or password is wrong. Login failed.\n");
    return 1;
  }
  std::optional<std::string> id = parse_session_id(page->c_str(), cgiurl, cfg("IDSTRINGREGEX"));
  if (!id) {
    KV_DEBUG("INTERNAL", "Login failed!\n");
    return 4;
  }
  o->id = *id;
  // The login's own address carries the password: the page it led to, the inbox, is the
  // referrer from now on, as a browser that follows the login would send it.
  o->referrer = inbox_referrer(o);
  KV_DEBUG("INTERNAL", "Zarneo-ID: %s\n\n", "*********");
  return 0;
}

namespace {

// The short pause before attempt number `next` (2, 3, ...) of a retry loop: 1 s, then 2 s, ...
// false when the command's deadline leaves no time for it and another attempt.
bool pause_before(int next) {
  long seconds = 1L << (next - 2);
  if (deadline_cap_ms(waits_milliseconds(seconds) + 1) <= waits_milliseconds(seconds)) return false;
  waits_pause(seconds);
  return true;
}

}  // namespace

int zarneo_login_retry(popstate_t* p) {
  int result = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    KV_DEBUG("INTERNAL", "Trying to login to website\n\n");
    int r = zarneo_login(p);
    p->login_done = 0;
    if (r == 0) {
      p->login_done = 1;
      KV_DEBUG("INTERNAL", "Login OK\n");
      return 0;
    }
    if (r == 1) {
      // The site refused the password: asking again would only repeat the refusal. The key
      // is refused at once for a while, without a web request.
      KV_DEBUG("INTERNAL", "Error while logging in.\n");
      KV_DEBUG("INTERNAL", "Please check your username and password.\n\n");
      zarneo_penalty_set(zarneo_login_key(p));
      p->refused = login_refused_e::wrong_password;
      return 3;
    }
    if (r == 4) {
      KV_DEBUG("INTERNAL", "Error while logging in.\n");
      result = 3;
    } else {
      KV_DEBUG("INTERNAL", "Network error while contacting server.\n\n");
      result = 2;
      if (http_timed_out()) break;  // the site is silent: another attempt would wait as long
    }
    if (attempt < 3 && !pause_before(attempt + 1)) break;
  }
  return result;
}

int zarneo_relogin(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  if (o->relogged) return 2;
  o->relogged = true;
  zarneo_drop_login(p);
  p->login_done = 0;
  return zarneo_login_retry(p);
}

namespace {

// The page as the searches read it, each NUL byte as a blank, so that a NUL in a message does
// not hide the rest of it: the page itself when it holds none (the usual case), else *copy.
// The view is NUL-terminated when the page is a whole string.
std::string_view blanked(std::string_view page, std::string* copy) {
  if (std::memchr(page.data(), '\0', page.size()) == nullptr) return page;
  copy->assign(page);
  std::replace(copy->begin(), copy->end(), '\0', ' ');
  return *copy;
}

// The first match of exp in a text without NUL bytes, as regfind gives it: the pattern comes
// compiled from the cache and the text is searched where it lies.
regmatch_t find_in(std::string_view text, const char* exp) {
  if (std::shared_ptr<const regfind_pattern> re = regfind_compile(exp))
    return regfind_span(text, re.get());
  return regfind(std::string(text).c_str(), exp);  // reports the pattern that does not compile
}

}  // namespace

long zarneo_page_find(std::string_view page, const char* key) {
  std::string copy;
  return find_in(blanked(page, &copy), cfg(key)).rm_so;
}

bool zarneo_page_lapsed(std::string_view page) {
  return zarneo_page_find(page, "TIMEOUTREGEX") >= 0;
}

void set_msg_size_uidl(mail_msg_t* m, const std::optional<std::string>& size,
                       const std::optional<std::string>& uidl) {
  m->uidl = uidl ? parse_uidl(uidl->c_str(), cfg("UIDLREGEX")) : std::nullopt;
  if (!m->uidl) KV_DEBUG("INTERNAL", "Unable to find uidl\n");
  std::optional<int> s = size ? parse_size(size->c_str()) : std::nullopt;
  if (!s) KV_ERROR("INTERNAL", "Unable to find size\n");
  m->size = s.value_or(0);
  std::optional<listed_size_t> listed = size ? parse_listed_size(size->c_str()) : std::nullopt;
  m->listed_size = listed ? std::optional<std::string>(std::move(listed->number)) : std::nullopt;
  m->listed_unit = listed ? listed->unit : size_unit_e::bytes;
}

namespace {

// The number of messages a page shows: the digits of MSGCOUNTREGEX's first group.
std::optional<long> count_shown(std::string_view text, const char* exp) {
  std::shared_ptr<const regfind_pattern> re = regfind_compile(exp);
  regmatch_t g = regfind_group_span(text, re.get());
  if (g.rm_so < 0) return std::nullopt;
  const std::string digits(
      text.substr(static_cast<std::size_t>(g.rm_so), static_cast<std::size_t>(g.rm_eo - g.rm_so)));
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::strtol(digits.c_str(), nullptr, 10);
}

// Kept text x of answer k into *item, whose storage one row after another reuses; nothing
// when the answer has no such text.
void kept_into(const mlmatch_rows_t& res, std::size_t k, std::size_t x, const char* page,
               std::optional<std::string>* item) {
  const std::optional<std::string_view> kept = res.kept(k, x, page);
  if (!kept) {
    item->reset();
    return;
  }
  if (!*item) item->emplace();
  (*item)->assign(*kept);
}

// The text of message row k: from the start of its table row ("<tr", not before *from) to the
// end of its last kept text; *from then points past it. Nothing when it keeps no text.
std::optional<std::string_view> row_text(std::string_view page, const mlmatch_rows_t& res,
                                         std::size_t k, std::size_t* from) {
  std::size_t begin = std::string_view::npos, end = *from;
  for (std::size_t x = 0;; ++x) {
    const std::optional<std::string_view> kept = res.kept(k, x, page.data());
    if (!kept) break;
    const std::size_t at = static_cast<std::size_t>(kept->data() - page.data());
    if (x == 0) {
      const std::size_t tr = page.rfind("<tr", at);
      begin = tr != std::string_view::npos && tr >= *from ? tr : at;
    }
    end = at + kept->size();
  }
  if (begin == std::string_view::npos) return std::nullopt;
  *from = end;
  return page.substr(begin, end - begin);
}

}  // namespace

zarneo_page_t zarneo_read_page(const std::string& body) {
  zarneo_page_t r;
  // The matcher and the searches read the page where it lies, and write into none of their
  // texts; only a page that holds a NUL byte is copied, once, with its NULs as blanks.
  std::string copy;
  const std::string_view text = blanked(body, &copy);
  bool cut_short = false;
  const mlmatch_rows_t res =
      mlmatch_rows(text.data(), cfg("NEWFILLMESGMLEXE"), cfg("NEWFILLMESGMLEXG"), &cut_short);
  if (cut_short) {
    r.cut_short = true;
    return r;
  }
  r.rows.reserve(res.size());
  std::optional<std::string> size, uidl;
  // Read when its row lacks the unread mark. Without UNREADREGEX (or a row to look in)
  // nothing is known of it: it is unread, as every message was before.
  const char* unread_exp = zarneo_search_optional_string("UNREADREGEX");
  const std::shared_ptr<const regfind_pattern> unread =
      unread_exp != nullptr ? regfind_compile(unread_exp) : nullptr;
  std::size_t row_at = 0;
  for (std::size_t k = 0; k < res.size(); ++k) {
    ++r.matched;
    mail_msg_t m;
    init_msg(&m);
    kept_into(res, k, 1, text.data(), &size);
    kept_into(res, k, 0, text.data(), &uidl);
    set_msg_size_uidl(&m, size, uidl);
    if (unread) {
      if (const std::optional<std::string_view> row = row_text(text, res, k, &row_at))
        m.read = regfind_span(*row, unread.get()).rm_so < 0;
    }
    if (m.size == 0) ++r.sizeless;
    if (!m.uidl || m.uidl->empty()) {
      if (r.unnamed++ == 0) r.first_unnamed = r.matched;
      continue;
    }
    r.rows.push_back(std::move(m));
  }
  if (const char* count = zarneo_search_optional_string("MSGCOUNTREGEX"))
    r.count = count_shown(text, count);
  r.ends = find_in(text, cfg("PAGEENDREGEX")).rm_so >= 0;
  r.ids_inside = find_in(text, cfg("UIDLREGEX")).rm_so >= 0;
  return r;
}

namespace {

// Adds the rows of a page to the mailbox, with the site ids of the messages already in it in
// *seen, which receives those of the page's rows: a reading of many pages keeps one set. A
// site id seen before, on this page or an earlier one, is the same message: only its first
// row is kept, so no two messages show the same UIDL.
void add_rows(popstate_t* state, zarneo_page_t& read, std::unordered_set<std::string>* seen) {
  for (mail_msg_t& m : read.rows) {
    if (!seen->insert(*m.uidl).second) {
      KV_DEBUG("INTERNAL", "A row repeats the UIDL of an earlier message: left out\n");
      continue;
    }
    state->msg_list.push_back(std::move(m));
  }
}

// A reading that failed for the cause given: code, with the cause kept for the session.
int failed_for(zarneo_other_t* o, int code, std::string cause) {
  KV_DEBUG("INTERNAL", "The inbox does not read: %s\n", log_escape(cause).c_str());
  o->listing_cause = std::move(cause);
  if (o->trace != nullptr) o->trace->failure = o->listing_cause;
  return code;
}

// What a page that has been fetched whole says against the configuration: 0 when it reads,
// else 4 with the cause. count: the number of messages the first page shows, when known;
// before: the rows of the earlier pages.
int judge_page(zarneo_other_t* o, const zarneo_page_t& read, const std::optional<long>& count,
               int before) {
  if (read.first_unnamed > 0)
    return failed_for(
        o, 4, "UIDLREGEX found no id in row " + std::to_string(before + read.first_unnamed));
  if (read.matched > 0) return 0;
  // A page without rows is an empty inbox only when nothing on it says otherwise.
  if (count && *count != 0)
    return failed_for(o, 4,
                      "no row matched NEWFILLMESGMLEXE; the site lists " + std::to_string(*count) +
                          (*count == 1 ? " message" : " messages"));
  if (!zarneo_search_optional_string("MSGCOUNTREGEX") && read.ids_inside)
    return failed_for(o, 4, "no row matched NEWFILLMESGMLEXE; UIDLREGEX matches the page");
  return 0;
}

}  // namespace

int zarneo_fill_msg(popstate_t* state, const std::string& body) {
  zarneo_page_t read = zarneo_read_page(body);
  if (read.cut_short) return 2;
  if (read.unnamed > 0) return 4;
  std::unordered_set<std::string> seen;
  for (const mail_msg_t& m : state->msg_list) seen.insert(m.uidl.value_or(""));
  add_rows(state, read, &seen);
  return 0;
}

int zarneo_list_inbox(popstate_t* state) {
  if (state->stat_done) return 0;
  state->stat_done = 1;
  zarneo_other_t* o = zarneo_other(state);
  o->listing_cause.clear();
  const char* cgiurl = cfg("CGIURL");
  const std::string id = form_encode(o->id);
  const char* host = o->webmailserver.c_str();
  o->referrer = inbox_referrer(o);
  std::unordered_set<std::string> seen;
  for (const mail_msg_t& m : state->msg_list) seen.insert(m.uidl.value_or(""));
  const bool counted = zarneo_search_optional_string("MSGCOUNTREGEX") != nullptr;
  std::optional<long> count;
  int matched = 0;
  if (o->trace != nullptr) {
    zarneo_trace_t& t = *o->trace;
    t.inbox_pages.clear(), t.rows.clear(), t.ended.clear();
    t.unnamed = t.sizeless = t.listed = 0;
    t.count.reset();
    t.failure.clear();
  }

  std::optional<std::string> page =
      getpage(host, cfg("FIRSTPAGECMD"), &o->referrer, 0, &o->cookies, cgiurl, id.c_str());
  for (int pages = 1;; ++pages) {
    metrics_web(metric_web_e::inbox_page, page.has_value());
    if (!page) {
      KV_DEBUG("INTERNAL", "Network error getting inbox list!\n\n");
      return 2;
    }
    // A body ended by the close of the connection may have been cut anywhere: it is whole
    // only when it holds its own end (and the first page its count).
    const bool close_framed = http_last_close_framed();
    if (zarneo_page_lapsed(*page)) {
      if (o->trace != nullptr) o->trace->inbox_pages.push_back(*page), o->trace->rows.push_back(0);
      KV_DEBUG("INTERNAL", "Invalid session. Reconnect.\n\n");
      return 3;
    }
    // With a next page, this page's rows are read while the site makes the next one. Each
    // next-page request moves the site's own page position: it is never repeated within one
    // reading (that would skip a page), so it is fetched with a single attempt.
    const bool marked = zarneo_page_find(*page, "NEXTPAGEREGEX") >= 0;
    const bool more = marked && pages < kMaxInboxPages;
    std::optional<std::string> next;
    zarneo_page_t read;
    if (more) {
      http_while_waiting reading([&] { read = zarneo_read_page(*page); });
      next = getpage_once(host, cfg("NEXTPAGECMD"), &o->referrer, 0, &o->cookies, cgiurl,
                          id.c_str());
      reading.done();
    } else {
      read = zarneo_read_page(*page);
    }
    if (read.cut_short) {
      KV_ERROR("INTERNAL", "No time left to read the rows of an inbox page\n");
      return 2;
    }
    if (o->trace != nullptr) {
      zarneo_trace_t& t = *o->trace;
      t.inbox_pages.push_back(*page);
      t.rows.push_back(read.matched);
      t.ended.push_back(read.ends);
      t.unnamed += read.unnamed;
      t.sizeless += read.sizeless;
      if (pages == 1) t.count = read.count;
    }
    if (close_framed && !read.ends) {
      KV_DEBUG("INTERNAL", "An inbox page ended by the close of the connection is cut\n");
      return failed_for(o, 2, std::string("the page ends before ") + cfg("PAGEENDREGEX"));
    }
    if (pages == 1 && counted) {
      if (!read.count)
        return failed_for(o, close_framed ? 2 : 4,
                          "MSGCOUNTREGEX found no count on the first page");
      count = read.count;
    }
    if (int code = judge_page(o, read, count, matched); code != 0) return code;
    matched += read.matched;
    add_rows(state, read, &seen);
    if (o->trace != nullptr) o->trace->listed = state->num_msgs();
    if (!marked) break;
    if (!more) {
      KV_ERROR("INTERNAL", "Too many inbox pages, the rest is not read\n");
      o->inbox_cut = true;
      return 0;
    }
    page = std::move(next);
  }
  if (count && state->num_msgs() != *count)
    return failed_for(o, 5,
                      std::to_string(state->num_msgs()) +
                          (state->num_msgs() == 1 ? " row" : " rows") + " but the site lists " +
                          std::to_string(*count));
  return 0;
}

namespace {

// The configuration file as replies and the log name it: its base name.
std::string config_name() {
  const std::string& path = zarneo_config_path();
  if (path.empty()) return "zarneo.cfg";
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The reading read: a later failure is news again.
void listing_read(zarneo_other_t* o) {
  o->cause_logged.clear();
  o->keep_login = false;
}

// The reading failed for o->listing_cause: the failure reply's text, and the log line at
// every verbosity unless it is the cause last logged for the account. The web login is sound
// and is kept. 2.
int listing_failed(popstate_t* p, zarneo_other_t* o) {
  const std::string cause = o->listing_cause;
  const std::string says = "does not read as " + config_name() + " says (" + cause + ")";
  p->failure_text = "the inbox page " + says;
  o->keep_login = true;
  if (o->cause_logged == cause) return 2;
  o->cause_logged = cause;
  const zarneo_domain_t* d = o->domain != nullptr ? o->domain : &zarneo_domain[0];
  const std::string user = p->username.value_or("");
  const std::string probed = d == &zarneo_domain[0] ? user : user + "@" + d->domainname;
  const std::string line = "the inbox page of " + user + "@" + d->domainname + " " + says +
                           ": run karvel --probe " + probed;
  logit("INTERNAL", "%s\n", log_escape(line).c_str());
  return 2;
}

}  // namespace

int zarneo_list_retry(popstate_t* p) {
  zarneo_other_t* o = zarneo_other(p);
  p->failure_text.reset();
  bool counted_again = false;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    KV_DEBUG("INTERNAL", "Trying to fill inbox with information\n\n");
    const int result = zarneo_list_inbox(p);
    if (result == 0) {
      KV_DEBUG("INTERNAL", "Inbox filled\n\n");
      listing_read(o);
      return 0;
    }
    KV_DEBUG("INTERNAL", "Didn't work, trying again\n\n");
    // A reading that failed part-way is discarded: the next one starts from the first page,
    // which also resets the site's page position.
    p->stat_done = 0;
    p->msg_list.clear();
    if (result == 3) {
      // The web session has ended: log in afresh (once per command) and read at once.
      int code = zarneo_relogin(p);
      if (code != 0) metrics_add(metric_e::listings_failed);
      if (code != 0) return code;
      continue;
    }
    if (result == 5 && !counted_again) {
      // Mail may arrive or go while the pages are read: one more reading decides.
      counted_again = true;
      --attempt;
      continue;
    }
    if (result == 4 || result == 5) break;
    if (http_timed_out() || attempt == 3 || !pause_before(attempt + 1)) break;
  }
  metrics_add(metric_e::listings_failed);
  if (!o->listing_cause.empty()) return listing_failed(p, o);
  return 2;
}

std::vector<zarneo_deletion_t> zarneo_delete_batches(const std::string& host, const char* deletecmd,
                                                     const char* cgiurl, const std::string& id,
                                                     int count,
                                                     const std::vector<std::string>& parts,
                                                     std::size_t limit) {
  std::vector<zarneo_deletion_t> paths;
  // Everything of the address but the parts: its scheme, host and the filled command.
  const std::size_t fixed = std::strlen(http_site_scheme()) + host.size() +
                            format_text(deletecmd, cgiurl, id.c_str(), count, "").size();
  std::string joined;
  std::size_t in_batch = 0;
  auto flush = [&] {
    if (in_batch == 0) return;
    paths.push_back({format_text(deletecmd, cgiurl, id.c_str(), count, joined.c_str()), in_batch});
    joined.clear();
    in_batch = 0;
  };
  for (const std::string& part : parts) {
    // A part that would take the address to the limit starts a new request; one that is too
    // long on its own still goes, alone.
    if (in_batch > 0 && fixed + joined.size() + part.size() >= limit) flush();
    joined += part;
    ++in_batch;
  }
  flush();
  return paths;
}

int zarneo_delete(popstate_t* state) {
  zarneo_other_t* o = zarneo_other(state);
  std::vector<std::string> parts;
  for (int n = 1; n <= state->num_msgs(); ++n) {
    const mail_msg_t& m = state->msg_list[static_cast<std::size_t>(n - 1)];
    if (!(m.flags & 1)) continue;
    const std::string uidl = m.uidl.value_or("");
    parts.push_back(format_text(cfg("DELMSGCMD"), n, form_encode(uidl).c_str()));
    KV_DEBUG("INTERNAL", "Deleting message %d (UIDL %s)\n", n, log_escape(uidl).c_str());
  }
  if (parts.empty()) return 0;
  // The site refuses an address past a common server limit, so the marks go out in as many
  // requests as keep each address under zarneo_delete_url_limit, one after the other. Every
  // request names the messages by their numbers in this connection's snapshot, and gives the
  // snapshot's count. A request whose session has ended is sent again after a fresh login
  // (once per command), with the new session id; the requests before it stay done.
  std::size_t done = 0;
  for (;;) {
    const std::string id = form_encode(o->id);
    std::vector<zarneo_deletion_t> paths = zarneo_delete_batches(
        o->webmailserver, cfg("DELETECMD"), cfg("CGIURL"), id, state->num_msgs(),
        {parts.begin() + done, parts.end()}, zarneo_delete_url_limit);
    std::size_t i = 0;
    for (; i < paths.size(); ++i) {
      std::optional<std::string> page = getpage(o->webmailserver.c_str(), "%s", &o->referrer, 0,
                                                &o->cookies, paths[i].path.c_str());
      metrics_web(metric_web_e::deletion, page.has_value());
      if (!page) {
        KV_DEBUG("INTERNAL", "Network error deleting msg!\n\n");
        if (i > 0) KV_ERROR("INTERNAL", "Some deleted messages not removed\n");
        return 2;
      }
      if (zarneo_page_lapsed(*page)) break;
      done += paths[i].parts;
    }
    if (i == paths.size()) return 0;
    // The web session had ended, so this request deleted nothing: log in again once and send
    // it and the ones after it again.
    KV_DEBUG("INTERNAL", "Invalid session. Reconnect.\n\n");
    if (zarneo_relogin(state) != 0) return 2;
  }
}
