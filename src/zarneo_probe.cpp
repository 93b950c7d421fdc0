// zarneo_probe.cpp - see zarneo_probe.h.
#include "zarneo_probe.h"

#include <algorithm>
#include <cctype>

#include "popstate.h"
#include "zarneo_utils.h"

namespace {

// Counts bytes after blanks are collapsed and without the quotes, so the stretch of page behind an
// excerpt can be longer than this.
constexpr std::size_t kExcerpt = 60;

// A short, printable excerpt of page around offset at (the page's start when at < 0).
std::string excerpt(const std::string& page, long at = -1) {
  // Starts up to 10 bytes before the match so that its context shows: offset 50 starts at 40,
  // while offset 4 would give -6 and is clamped to 0.
  std::size_t from = at < 0 ? 0 : static_cast<std::size_t>(std::max(0L, at - 10));
  std::string out;
  bool blank = false;
  for (std::size_t i = from; i < page.size() && out.size() < kExcerpt; ++i) {
    // std::isspace is undefined for negative values, which a plain char above 0x7f may have.
    unsigned char c = static_cast<unsigned char>(page[i]);
    bool space = std::isspace(c) || c < 0x20 || c == 0x7f;
    // A run of blanks or control characters becomes one space, and leading ones vanish: "a\r\n\tb"
    // gives "a b". This keeps each reason on one line of the printed table.
    if (space && (blank || out.empty())) continue;
    out += space ? ' ' : static_cast<char>(c);
    blank = space;
  }
  return "\"" + out + "\"";
}

probe_result_t ok(const char* key, std::string why) {
  return {key, "ok", std::move(why)};
}
// zarneo_probe compares the result with this exact word to set its return value, so the two must
// change together.
probe_result_t failed(const char* key, std::string why) {
  return {key, "failed", std::move(why)};
}
probe_result_t untested(const char* key, std::string why) {
  return {key, "not tested", std::move(why)};
}

// The keys of the login: CGIURL, LOGINCMD, LOGINERRREGEX, IDSTRINGREGEX.
void judge_login(const zarneo_trace_t& t, bool logged_in, std::vector<probe_result_t>& r) {
  // Only the request itself counts as failed here; the other three keys are applied to an answer,
  // and there is none to apply them to.
  if (!t.login_page) {
    const char* why = "the login request got no answer (network, or an earlier page failed)";
    r.push_back(untested("CGIURL", why));
    r.push_back(failed("LOGINCMD", why));
    r.push_back(untested("LOGINERRREGEX", why));
    r.push_back(untested("IDSTRINGREGEX", why));
    return;
  }
  const std::string& page = *t.login_page;
  // Looked for before logged_in is consulted: a refused login has no session id either, and would
  // otherwise be blamed on CGIURL and IDSTRINGREGEX.
  long refused = zarneo_page_find(page, "LOGINERRREGEX");
  if (refused >= 0) {
    r.push_back(untested("CGIURL", "the login was refused"));
    r.push_back(failed("LOGINCMD",
                       "the site refused the login: a wrong password, or the "
                       "request no longer fits the login form"));
    r.push_back(failed("LOGINERRREGEX", "matches the login answer at " + excerpt(page, refused) +
                                            " (right only if the password was wrong)"));
    r.push_back(untested("IDSTRINGREGEX", "the login was refused"));
    return;
  }
  r.push_back(ok("LOGINCMD", "the site answered the login request"));
  r.push_back(ok("LOGINERRREGEX", "does not match the answer to a good login"));
  if (logged_in) {
    r.push_back(ok("CGIURL", "the session id follows it in the login answer"));
    r.push_back(ok("IDSTRINGREGEX", "gives the session id"));
  } else {
    // The two keys find the id together, so a missing id cannot be pinned on one of them and both
    // get the same reason.
    std::string why = "no session id after CGIURL in the login answer " + excerpt(page);
    r.push_back(failed("CGIURL", why));
    r.push_back(failed("IDSTRINGREGEX", why));
  }
}

// The keys of the inbox: FIRSTPAGECMD, NEXTPAGECMD, TIMEOUTREGEX, NEXTPAGEREGEX and the row
// patterns with UIDLREGEX.
void judge_inbox(const zarneo_trace_t& t, bool logged_in, const std::vector<mail_msg_t>& box,
                 std::vector<probe_result_t>& r) {
  // Each path through this function has to push every inbox key, because probe_judge reports a key
  // it cannot find as not tested, with no reason.
  if (!logged_in) {
    for (const char* key : {"FIRSTPAGECMD", "NEXTPAGECMD", "TIMEOUTREGEX", "NEXTPAGEREGEX",
                            "NEWFILLMESGMLEXE", "NEWFILLMESGMLEXG", "UIDLREGEX"})
      r.push_back(untested(key, "no login"));
    return;
  }
  // t.rows runs parallel to t.inbox_pages. The tests on pages come before rows[0] and rows[1] are
  // read, and keep those indexes in range.
  const std::size_t pages = t.inbox_pages.size();
  if (pages == 0)
    r.push_back(failed("FIRSTPAGECMD", "the first inbox page was not fetched"));
  else
    r.push_back(ok("FIRSTPAGECMD", "the first inbox page was fetched"));
  if (pages < 2)
    r.push_back(untested("NEXTPAGECMD", "the inbox has one page"));
  else if (t.rows[1] == 0)
    r.push_back(
        failed("NEXTPAGECMD", "the second page has no message row " + excerpt(t.inbox_pages[1])));
  else
    r.push_back(ok("NEXTPAGECMD", std::to_string(pages) + " pages read"));

  // Begins as ok and is replaced by a match; when several pages match, the last one supplies the
  // excerpt.
  probe_result_t timeout = ok("TIMEOUTREGEX", "does not match the pages of a good login");
  for (const std::string& page : t.inbox_pages) {
    long at = zarneo_page_find(page, "TIMEOUTREGEX");
    if (at >= 0) timeout = failed("TIMEOUTREGEX", "matches an inbox page at " + excerpt(page, at));
  }
  r.push_back(timeout);
  if (pages < 2)
    r.push_back(untested("NEXTPAGEREGEX", "the inbox has one page"));
  else
    r.push_back(ok("NEXTPAGEREGEX", "found on every page but the last"));

  // Without a row the size and UIDL patterns had nothing to work on, so only the row pattern
  // itself is marked failed.
  if (pages == 0 || t.rows[0] == 0) {
    std::string why =
        "no message row on the first inbox page (an empty inbox cannot be "
        "probed)" +
        (pages ? " " + excerpt(t.inbox_pages[0]) : std::string());
    r.push_back(failed("NEWFILLMESGMLEXE", why));
    r.push_back(untested("NEWFILLMESGMLEXG", "no row"));
    r.push_back(untested("UIDLREGEX", "no row"));
    return;
  }
  r.push_back(ok("NEWFILLMESGMLEXE", std::to_string(box.size()) + " message rows found"));
  auto no_size =
      std::count_if(box.begin(), box.end(), [](const mail_msg_t& m) { return m.size == 0; });
  // An absent UIDL and the text "00000" both count as missing: rows with none, "00000" and "17"
  // give 2.
  auto no_uidl = std::count_if(box.begin(), box.end(), [](const mail_msg_t& m) {
    return m.uidl.value_or("00000") == "00000";
  });
  if (no_size > 0)
    r.push_back(failed("NEWFILLMESGMLEXG",
                       std::to_string(no_size) + " rows without digits in their size item"));
  else
    r.push_back(ok("NEWFILLMESGMLEXG", "every row gives a UIDL item and a size"));
  if (no_uidl > 0)
    r.push_back(failed("UIDLREGEX", std::to_string(no_uidl) + " rows without a UIDL"));
  else
    r.push_back(ok("UIDLREGEX", "every row gives a UIDL"));
}

probe_result_t judge_download(bool logged_in, const std::vector<mail_msg_t>& box,
                              const std::optional<std::string>& head) {
  if (!logged_in || box.empty()) return untested("SAVECMD", "no message to download");
  if (!head || head->empty()) return failed("SAVECMD", "the first message was not downloaded");
  std::size_t colon = head->find(':');
  // A message must open with a header line, so a colon has to come before the first line end.
  // "Subject: a\r\n" passes with 7 against 10; a page whose first colon is on its second line
  // fails.
  std::size_t eol = head->find_first_of("\r\n");
  if (colon == std::string::npos || (eol != std::string::npos && colon > eol))
    return failed("SAVECMD", "the download is not a message: " + excerpt(*head));
  return ok("SAVECMD", "the first message's header was downloaded");
}

}  // namespace

// Works only on the recorded data and makes no request. The judges push results in the order of
// their tests, and the list below puts them into one fixed order.
std::vector<probe_result_t> probe_judge(const zarneo_trace_t& trace, bool logged_in,
                                        const std::vector<mail_msg_t>& messages,
                                        const std::optional<std::string>& head) {
  std::vector<probe_result_t> login, inbox;
  judge_login(trace, logged_in, login);
  judge_inbox(trace, logged_in, messages, inbox);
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
          judge_download(logged_in, messages, head),
          untested("DELETECMD", never),
          take(login, "IDSTRINGREGEX"),
          take(inbox, "NEWFILLMESGMLEXE"),
          take(inbox, "NEWFILLMESGMLEXG"),
          take(inbox, "NEXTPAGEREGEX"),
          take(login, "LOGINERRREGEX"),
          take(inbox, "TIMEOUTREGEX"),
          take(inbox, "UIDLREGEX"),
          untested("DELMSGCMD", never)};
}

// Returns 1 when at least one key failed, else 0; keys that were not tested do not count.
int zarneo_probe(const std::string& user, const std::string& password, std::FILE* out) {
  zarneo_trace_t trace;
  popstate_t* p = new_popstate_t(zarneo_new_other);
  // Must be set before the login, or the answer to the login request would not be recorded. The
  // session only points to trace, which therefore has to outlive it.
  zarneo_other(p)->trace = &trace;
  zarneo_user(p, user);
  bool logged_in = zarneo_pass(p, password) == 0;
  std::optional<std::string> head;
  std::vector<mail_msg_t> box;
  if (logged_in) {
    int count = 0;
    long long size = 0;
    // Copied, since the list is judged after zarneo_quit has ended the session.
    if (zarneo_stat(p, &count, &size) == 0) box = p->msg_list;
    if (!box.empty()) {
      asyncop_t a;
      std::optional<std::string> piece;
      // TOP with 0 lines asks for the header alone. One call is enough, as judge_download looks no
      // further than the first line; codes other than 0 and 7 leave head empty, which fails
      // SAVECMD.
      int code = zarneo_top(p, 1, 0, piece, &a);
      if (code == 0 || code == 7) head = piece;
    }
  }
  zarneo_quit(p);  // stops a download still running; deletes nothing

  std::vector<probe_result_t> results = probe_judge(trace, logged_in, box, head);
  int status = 0;
  std::fprintf(out, "%-18s %-11s %s\n", "KEY", "RESULT", "WHY");
  for (const probe_result_t& r : results) {
    std::fprintf(out, "%-18s %-11s %s\n", r.key.c_str(), r.result.c_str(), r.why.c_str());
    if (r.result == "failed") status = 1;
  }
  return status;
}
