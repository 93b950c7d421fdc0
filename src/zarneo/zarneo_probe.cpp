// zarneo_probe.cpp - see zarneo_probe.h.
#include "zarneo_probe.h"

#include <algorithm>
#include <cctype>

#include "libhttp.h"
#include "popstate.h"
#include "regularexp.h"
#include "stringdb.h"
#include "zarneo_utils.h"

namespace {

// Checks the site strings of the webmail backend against a real account: it logs in, lists the
// inbox, asks for the first message's header, and prints for each key whether it is ok, failed or
// not tested. zarneo_probe drives the engine's own operations on one session record, whose trace
// pointer gathers the login and inbox pages on the way. The record is released before any verdict,
// so probe_judge works only on the trace, the copied message list, the downloaded head and the
// failure cause noted after each web step. A key is called failed only when an answer points at
// it; a step that was not reached leaves its keys not tested.
constexpr std::size_t kExcerpt = 60;

// A short, printable excerpt of page around offset at (the page's start when at < 0).
std::string excerpt(const std::string& page, long at = -1) {
  // Ten characters before the match are shown as context, clamped at the page's start: at = 200
  // starts at 190, at = 4 starts at 0.
  std::size_t from = at < 0 ? 0 : static_cast<std::size_t>(std::max(0L, at - 10));
  std::string out;
  bool blank = false;
  for (std::size_t i = from; i < page.size() && out.size() < kExcerpt; ++i) {
    // Through unsigned char because std::isspace is undefined for the negative values a plain char
    // may give for bytes from 0x80 up.
    unsigned char c = static_cast<unsigned char>(page[i]);
    bool space = std::isspace(c) || c < 0x20 || c == 0x7f;
    // Drops leading blanks and folds each run of white space and control characters into one
    // space, so "a\r\n\t b" becomes "a b". The skipped ones do not count towards kExcerpt, which
    // limits the output, not the stretch of page read.
    if (space && (blank || out.empty())) continue;
    out += space ? ' ' : static_cast<char>(c);
    blank = space;
  }
  return "\"" + out + "\"";
}

probe_result_t ok(const char* key, std::string why) {
  return {key, "ok", std::move(why)};
}
// The word "failed" is compared in zarneo_probe, where it turns the return value into 1; change
// both together.
probe_result_t failed(const char* key, std::string why) {
  return {key, "failed", std::move(why)};
}
probe_result_t untested(const char* key, std::string why) {
  return {key, "not tested", std::move(why)};
}

// Whether a fetch failed on an answer of the site (an HTTP status), rather than on the way to
// it (a refused connection, a name, a certificate, silence).
bool site_answered(const std::string& cause) {
  // Rests on the wording of the cause text. An empty cause gives false.
  return cause.find(": HTTP ") != std::string::npos;
}

// The keys of the login: CGIURL, LOGINCMD, LOGINERRREGEX, IDSTRINGREGEX. cause: why a page
// of the login was not fetched.
void judge_login(const zarneo_trace_t& t, bool logged_in, const std::string& cause,
                 std::vector<probe_result_t>& r) {
  if (!t.login_page) {
    const std::string why = "the login pages were not fetched: " +
                            (cause.empty() ? std::string("no cause recorded") : cause);
    for (const char* key : {"CGIURL", "LOGINCMD", "LOGINERRREGEX", "IDSTRINGREGEX"})
      r.push_back(untested(key, why));
    return;
  }
  const std::string& page = *t.login_page;
  // Looked at before logged_in: a refusal page carries no session id, and would otherwise be
  // blamed on CGIURL and IDSTRINGREGEX.
  long refused = zarneo_page_find(page, "LOGINERRREGEX");
  if (refused >= 0) {
    const char* why = "the site refused the password (LOGINERRREGEX matched)";
    r.push_back(untested("CGIURL", why));
    r.push_back(ok("LOGINCMD", "the site answered the login request"));
    r.push_back(untested("LOGINERRREGEX",
                         "matched the login answer at " + excerpt(page, refused) +
                             ": the site refused the password, or this key matches too much "
                             "(probe again with the right password)"));
    r.push_back(untested("IDSTRINGREGEX", why));
    return;
  }
  r.push_back(ok("LOGINCMD", "the site answered the login request"));
  r.push_back(ok("LOGINERRREGEX", "does not match the answer to a good login"));
  if (logged_in) {
    r.push_back(ok("CGIURL", "the session id follows it in the login answer"));
    r.push_back(ok("IDSTRINGREGEX", "gives the session id"));
  } else {
    // The id is found by both keys together, so its absence cannot tell which one is wrong, and
    // both are failed with the same reason.
    std::string why = "no session id after CGIURL in the login answer " + excerpt(page);
    r.push_back(failed("CGIURL", why));
    r.push_back(failed("IDSTRINGREGEX", why));
  }
}

// The keys of the inbox: FIRSTPAGECMD, NEXTPAGECMD, TIMEOUTREGEX, NEXTPAGEREGEX and the row
// patterns with UIDLREGEX.
// "Page 1 of 3" on an inbox page: the number of pages it says there are, or 0.
long pages_shown(const std::string& page) {
  const char* text = page.c_str();
  regmatch_t m = regfind(text, "Page[[:space:]]+[0-9]+[[:space:]]+of[[:space:]]+[0-9]+");
  if (m.rm_so < 0) return 0;
  std::string shown(text + m.rm_so, static_cast<std::size_t>(m.rm_eo - m.rm_so));
  // The number of pages is what follows the last blank of the match: in "Page 1 of 12" that blank
  // is at index 9, so the reading starts at 10 and gives 12.
  return std::strtol(shown.c_str() + shown.find_last_of(" \t\r\n") + 1, nullptr, 10);
}

// NEXTPAGEREGEX from what the pages show: a single page that says there are more, or nothing
// to tell, when the inbox fitted on one page.
probe_result_t judge_next_page_mark(const zarneo_trace_t& t) {
  const std::size_t pages = t.inbox_pages.size();
  if (pages >= 2) return ok("NEXTPAGEREGEX", "found on every page but the last");
  // inbox_pages[0] exists here because judge_inbox has already returned when no page was read.
  const long shown = pages_shown(t.inbox_pages[0]);
  if (shown > 1)
    return failed("NEXTPAGEREGEX", "did not match the first page, which says it is one of " +
                                       std::to_string(shown) + " pages");
  if (shown == 1)
    return untested("NEXTPAGEREGEX",
                    "the first page says it is the only one: no next-page link to match");
  return untested("NEXTPAGEREGEX",
                  "no next-page link matched on the first page; if the inbox has more messages "
                  "than one page shows, this key does not match");
}

void judge_inbox(const zarneo_trace_t& t, bool logged_in, const std::vector<mail_msg_t>&,
                 const std::string& cause, std::vector<probe_result_t>& r) {
  if (!logged_in) {
    for (const char* key : {"FIRSTPAGECMD", "NEXTPAGECMD", "TIMEOUTREGEX", "NEXTPAGEREGEX",
                            "NEWFILLMESGMLEXE", "NEWFILLMESGMLEXG", "UIDLREGEX"})
      r.push_back(untested(key, "no login"));
    return;
  }
  const std::size_t pages = t.inbox_pages.size();
  if (pages == 0) {
    // An answer of the site (a 404, say) is the key's fault; the way to the site is not.
    const std::string why = "the first inbox page was not fetched: " +
                            (cause.empty() ? std::string("no cause recorded") : cause);
    r.push_back(site_answered(cause) ? failed("FIRSTPAGECMD", why) : untested("FIRSTPAGECMD", why));
    for (const char* key : {"NEXTPAGECMD", "TIMEOUTREGEX", "NEXTPAGEREGEX", "NEWFILLMESGMLEXE",
                            "NEWFILLMESGMLEXG", "UIDLREGEX"})
      r.push_back(untested(key, "no inbox page"));
    return;
  }
  r.push_back(ok("FIRSTPAGECMD", "the first inbox page was fetched"));
  if (pages < 2)
    r.push_back(untested("NEXTPAGECMD", "only one inbox page was read"));
  else if (t.rows[1] == 0)
    r.push_back(
        failed("NEXTPAGECMD", "the second page has no message row " + excerpt(t.inbox_pages[1])));
  else
    r.push_back(ok("NEXTPAGECMD", std::to_string(pages) + " pages read"));

  probe_result_t timeout = ok("TIMEOUTREGEX", "does not match the pages of a good login");
  for (const std::string& page : t.inbox_pages) {
    long at = zarneo_page_find(page, "TIMEOUTREGEX");
    if (at >= 0) timeout = failed("TIMEOUTREGEX", "matches an inbox page at " + excerpt(page, at));
  }
  r.push_back(timeout);
  r.push_back(judge_next_page_mark(t));

  if (t.rows[0] == 0) {
    std::string why = "no message row on the first inbox page (an empty inbox cannot be probed) " +
                      excerpt(t.inbox_pages[0]);
    r.push_back(failed("NEWFILLMESGMLEXE", why));
    r.push_back(untested("NEWFILLMESGMLEXG", "no row"));
    r.push_back(untested("UIDLREGEX", "no row"));
    return;
  }
  int rows = 0;
  for (int n : t.rows) rows += n;
  r.push_back(ok("NEWFILLMESGMLEXE", std::to_string(rows) + " message rows found"));
  if (t.sizeless > 0)
    r.push_back(failed("NEWFILLMESGMLEXG",
                       std::to_string(t.sizeless) + " rows without digits in their size item"));
  else
    r.push_back(ok("NEWFILLMESGMLEXG", "every row gives a UIDL item and a size"));
  if (t.unnamed > 0)
    r.push_back(failed("UIDLREGEX", std::to_string(t.unnamed) + " rows without a UIDL"));
  else
    r.push_back(ok("UIDLREGEX", "every row gives a UIDL"));
}

// MSGCOUNTREGEX: the count of the first page against the rows read, when the rows read.
probe_result_t judge_count(const zarneo_trace_t& t, bool logged_in) {
  if (zarneo_search_optional_string("MSGCOUNTREGEX") == nullptr)
    return untested("MSGCOUNTREGEX", "not set: listings are not checked against the site's count");
  if (!logged_in || t.inbox_pages.empty()) return untested("MSGCOUNTREGEX", "no inbox page");
  if (!t.count)
    return failed("MSGCOUNTREGEX",
                  "found no count on the first inbox page " + excerpt(t.inbox_pages[0]));
  const std::string lists = "the site lists " + std::to_string(*t.count) + " messages";
  if (t.rows.empty() || t.unnamed > 0 || (t.rows[0] == 0 && *t.count != 0))
    return untested("MSGCOUNTREGEX", lists + "; the rows did not read, so cannot be compared");
  if (t.listed != *t.count)
    return failed("MSGCOUNTREGEX", lists + " but " + std::to_string(t.listed) +
                                       " rows were read: rows and count disagree");
  return ok("MSGCOUNTREGEX", lists + ", and as many rows were read: rows and count agree");
}

// PAGEENDREGEX: found in every inbox page, or a page ended by the close of the connection
// would be taken as cut.
probe_result_t judge_page_end(const zarneo_trace_t& t, bool logged_in) {
  if (!logged_in || t.ended.empty()) return untested("PAGEENDREGEX", "no inbox page");
  for (std::size_t i = 0; i < t.ended.size(); ++i)
    if (!t.ended[i])
      return failed("PAGEENDREGEX",
                    "not found in inbox page " + std::to_string(i + 1) +
                        " (a page the site ends by closing the connection is then taken as cut)");
  return ok("PAGEENDREGEX", "found in every inbox page");
}

// SAVECMD, from the download of the first message (cause: why it failed).
probe_result_t judge_download(bool logged_in, const std::vector<mail_msg_t>& box,
                              const std::optional<std::string>& head, const std::string& cause) {
  if (!logged_in || box.empty()) return untested("SAVECMD", "no message to download");
  // The download asks for the message by its UIDL: without one (UIDLREGEX's fault) the
  // request says nothing about SAVECMD.
  if (box[0].uidl.value_or("00000") == "00000")
    return untested("SAVECMD", "the first message has no UIDL to download it by (see UIDLREGEX)");
  if (!head || head->empty()) {
    const std::string why =
        "the first message was not downloaded" + (cause.empty() ? std::string() : ": " + cause);
    // With no cause recorded, nothing points to trouble on the way to the site, so the key is
    // blamed, as it is for an HTTP status. Any other cause, such as a refused connection, leaves
    // the key untested.
    return site_answered(cause) || cause.empty() ? failed("SAVECMD", why)
                                                 : untested("SAVECMD", why);
  }
  // A message must have a colon on its first line. "Received: from x\r\n" has it at 8, before the
  // line end at 16, and passes; "<html>\r\n" ends its line at 6, so a colon further down does not
  // help. Without a line end, any colon will do.
  std::size_t colon = head->find(':');
  std::size_t eol = head->find_first_of("\r\n");
  if (colon == std::string::npos || (eol != std::string::npos && colon > eol))
    return failed("SAVECMD", "the download is not a message: " + excerpt(*head));
  return ok("SAVECMD", "the first message's header was downloaded");
}

}  // namespace

std::vector<probe_result_t> probe_judge(const zarneo_trace_t& trace, bool logged_in,
                                        const std::vector<mail_msg_t>& messages,
                                        const std::optional<std::string>& head,
                                        const probe_causes_t& causes) {
  std::vector<probe_result_t> login, inbox;
  judge_login(trace, logged_in, causes.login, login);
  judge_inbox(trace, logged_in, messages, causes.inbox, inbox);
  auto take = [](std::vector<probe_result_t>& from, const char* key) {
    for (probe_result_t& p : from)
      if (p.key == key) return p;
    return untested(key, "");
  };
  const char* never = "the probe never deletes";
  return {take(login, "CGIURL"),
          take(login, "LOGINCMD"),
          take(inbox, "FIRSTPAGECMD"),
          take(inbox, "NEXTPAGECMD"),
          judge_download(logged_in, messages, head, causes.download),
          untested("DELETECMD", never),
          take(login, "IDSTRINGREGEX"),
          take(inbox, "NEWFILLMESGMLEXE"),
          take(inbox, "NEWFILLMESGMLEXG"),
          take(inbox, "NEXTPAGEREGEX"),
          take(login, "LOGINERRREGEX"),
          take(inbox, "TIMEOUTREGEX"),
          take(inbox, "UIDLREGEX"),
          untested("DELMSGCMD", never),
          judge_count(trace, logged_in),
          judge_page_end(trace, logged_in)};
}

int zarneo_probe(const std::string& user, const std::string& password, std::FILE* out) {
  zarneo_trace_t trace;
  popstate_t* p = new_popstate_t(zarneo_new_other);
  zarneo_other(p)->trace = &trace;
  zarneo_user(p, user);
  probe_causes_t causes;
  bool logged_in = zarneo_pass(p, password) == 0;
  causes.login = http_take_failure();
  std::optional<std::string> head;
  std::vector<mail_msg_t> box;
  bool listed = false;
  if (logged_in) {
    int count = 0;
    long long size = 0;
    listed = zarneo_stat(p, &count, &size) == 0;
    causes.inbox = http_take_failure();
    if (listed) box = p->msg_list;
    if (!box.empty()) {
      asyncop_t a;
      std::optional<std::string> piece;
      int code = zarneo_top(p, 1, 0, piece, &a);
      causes.download = http_take_failure();
      if (code == 0 || code == 7) head = piece;
    }
  }
  zarneo_quit(p);  // stops a download still running; deletes nothing

  std::vector<probe_result_t> results = probe_judge(trace, logged_in, box, head, causes);
  int status = 0;
  std::fprintf(out, "%-18s %-11s %s\n", "KEY", "RESULT", "WHY");
  for (const probe_result_t& r : results) {
    std::fprintf(out, "%-18s %-11s %s\n", r.key.c_str(), r.result.c_str(), r.why.c_str());
    if (r.result == "failed") status = 1;
  }
  // What kept the probe from its end, when it is not one key's fault: also a failure.
  std::string stopped;
  if (!logged_in && trace.login_page && zarneo_page_find(*trace.login_page, "LOGINERRREGEX") >= 0)
    stopped = "the site refused the password (LOGINERRREGEX matched)";
  else if (!logged_in && !trace.login_page)
    stopped = "the login pages were not fetched: " +
              (causes.login.empty() ? "no cause recorded" : causes.login);
  else if (logged_in && !listed && trace.failure.empty() && !site_answered(causes.inbox))
    stopped =
        "the inbox was not read: " + (causes.inbox.empty() ? "no cause recorded" : causes.inbox);
  if (!stopped.empty()) {
    std::fprintf(out, "\nThe probe stopped early: %s\n", stopped.c_str());
    status = 1;
  }
  return status;
}
