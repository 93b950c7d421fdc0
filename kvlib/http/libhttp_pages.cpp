// libhttp_pages.cpp - page front-ends: the fetch with retries, the status, the cookies kept, the
// referrer, masking of secrets in logged addresses, and the page-fetch thread's body.
//
// A session's referrer and cookie list are used only by the thread that fetches for it.
#include <cstdio>
#include <cstring>

#include "libhttp.h"
#include "libhttp_internal.h"
#include "log.h"

namespace {

constexpr const char* kMask = "*********";

bool ieq_prefix(const std::string& s, std::size_t at, const char* word) {
  std::size_t n = std::strlen(word);
  if (s.size() - at < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char c = s[at + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// Records why an answer that came did not count: its status, in the site's words.
void note_refused_answer(const std::optional<std::string>& header, unsigned short code,
                         bool proxied) {
  if (!header) return;  // the fetch has recorded its own cause
  if (code == 407) {
    http_failure_note(get_proxyauth() ? "the proxy refused the credentials (407)"
                                      : "the proxy asks for credentials (407), none given (-A)");
    return;
  }
  if (code / 100 == 2) {
    http_failure_note("an empty page from the site");
    return;
  }
  std::size_t at = header->find(' ');
  std::size_t end = header->find_first_of("\r\n");
  std::string status = at < end ? header->substr(at + 1, end - at - 1) : std::to_string(code);
  http_failure_note("HTTP " + log_escape(status) + " from the " +
                    (proxied ? "site (or the proxy)" : "site"));
}

}  // namespace

std::string mask_secrets(const std::string& path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t name_len = 0;
    if (ieq_prefix(path, i, "PASSWD="))
      name_len = 7;
    else if (ieq_prefix(path, i, "ID=") && i > 0 && std::strchr("?&;", path[i - 1]) != nullptr)
      name_len = 3;
    if (name_len == 0) {
      out += path[i++];
      continue;
    }
    out.append(path, i, name_len);
    out += kMask;
    i += name_len;
    while (i < path.size() && path[i] != '&') ++i;
  }
  return out;
}

std::string buildfilename(const char* fileformat, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fileformat, copy);
  va_end(copy);
  if (n < 0) return std::string();
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fileformat, ap);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

unsigned short status_code(const std::string& header) {
  std::optional<http_head_t> head = parse_head(header);
  return head ? static_cast<unsigned short>(head->status) : 0;
}

unsigned short parseheader(const std::optional<std::string>& header) {
  if (!header) return 0;
  unsigned short code = status_code(*header);
  if (verbose_output > 1) {
    // The reason phrase: after "HTTP/1.x NNN ", up to the end of the status line.
    std::size_t end = header->find_first_of("\r\n");
    std::string line = header->substr(0, end);
    std::string reason = code != 0 && line.size() > 13 ? line.substr(13) : "";
    KV_DEBUG("HTTP", "web server: %s (%u)\n", log_escape(reason).c_str(), unsigned{code});
  }
  return code;
}

std::optional<std::string> common_getpage(const char* host, const char* file, std::string* refp,
                                          int updateref, cookielist_t* clp, prod_cons_t* pc,
                                          int attempts) {
  std::optional<std::string> referrer;
  if (refp != nullptr && !refp->empty()) referrer = *refp;
  int limit = attempts;
  std::optional<std::string> result;
  std::optional<std::string> last_header;  // of the last attempt, whose failure is reported
  unsigned short last_code = 0;
  bool ok = false;
  for (int i = 0; i < limit && !ok; ++i) {
    // Once pieces have reached the consumer, starting again would hand it the beginning of
    // the page a second time: the failure is reported instead.
    if (pc != nullptr && pc->handed) break;
    if (pc != nullptr && pc->stop.load() == 1) break;  // the consumer no longer wants the page
    if (i > limit - attempts) KV_DEBUG("HTTP", "Error while getting page, retrying\n");
    std::optional<std::string> cred;
    if (use_proxyauth.load() == 1) {
      auto auth = get_proxyauth();
      if (auth) cred = basic_credentials(auth->c_str());
    }
    // With HTTPS the credentials go to the proxy in the CONNECT, never inside the tunnel.
    const char* connect_auth = nullptr;
    if (get_https_context() && cred) connect_auth = cred->c_str();
    auto ua = get_useragent();
    auto reqheader =
        buildreqheader(host, ua ? ua->c_str() : nullptr, referrer ? referrer->c_str() : nullptr,
                       connect_auth == nullptr && cred ? cred->c_str() : nullptr, clp, file);
    if (!reqheader) continue;
    std::optional<std::string> header, body;
    // A request that may be repeated is sent again when a kept connection ends before the
    // answer; a single-attempt one is not.
    httpget(host, file, *reqheader, pc, &header, &body, connect_auth, attempts > 1);
    unsigned short code = parseheader(header);
    if (pc != nullptr) pc->status = code;
    last_header = header;
    last_code = code;
    if (header && (pc != nullptr || (body && !body->empty())) && code / 100 == 2) {
      ok = true;
      http_failure_clear();
      addcookies(*header, clp, host, file);
      result = std::move(body);
    } else if (code == 404 || code == 410) {
      break;  // the page is not there: asking again gets the same answer
    } else if (code == 407 && get_proxyauth()) {
      note_refused_answer(header, code, true);
      use_proxyauth = 1;
      limit = attempts + 1;
    } else if (http_timed_out()) {
      // The site stayed silent through every connection of the fetch: asking again would
      // only make the client wait longer for its answer.
      if (pc != nullptr) pc->timed_out = true;
      break;
    }
  }
  if (!ok) {
    KV_DEBUG("HTTP", "httpget failed!\n");
    note_refused_answer(last_header, last_code, getproxy().has_value());
    return std::nullopt;
  }
  if (updateref && refp != nullptr) *refp = std::string(http_site_scheme()) + host + file;
  return result;
}

namespace {

// The in-memory fetch of a filled path; its log line masks the password and the session id.
std::optional<std::string> getpage_va(const char* host, const char* fileformat, std::string* refp,
                                      int updateref, cookielist_t* clp, int attempts, va_list ap) {
  std::string file = buildfilename(fileformat, ap);
  KV_DEBUG("HTTP", "Connecting... server: %s, url: %s\n", host, mask_secrets(file).c_str());
  return common_getpage(host, file.c_str(), refp, updateref, clp, nullptr, attempts);
}

}  // namespace

std::optional<std::string> getpage(const char* host, const char* fileformat, std::string* refp,
                                   int updateref, cookielist_t* clp, ...) {
  va_list ap;
  va_start(ap, clp);
  auto page = getpage_va(host, fileformat, refp, updateref, clp, 3, ap);
  va_end(ap);
  return page;
}

// mask_secrets already hides "PASSWD=" up to its "&" in the log line. The address itself is
// never made the referrer: every later request would carry the password in its Referer.
std::optional<std::string> getpage_hidepassw(const char* host, const char* fileformat,
                                             std::string* refp, int /*updateref*/,
                                             cookielist_t* clp, ...) {
  va_list ap;
  va_start(ap, clp);
  auto page = getpage_va(host, fileformat, refp, 0, clp, 3, ap);
  va_end(ap);
  return page;
}

std::optional<std::string> getpage_once(const char* host, const char* fileformat, std::string* refp,
                                        int updateref, cookielist_t* clp, ...) {
  va_list ap;
  va_start(ap, clp);
  auto page = getpage_va(host, fileformat, refp, updateref, clp, 1, ap);
  va_end(ap);
  return page;
}

void* getpage_thread(void* x) {
  auto* p = static_cast<prod_cons_t*>(x);
  deadline_scope deadline(p->bt.deadline);
  http_watch_stop(&p->stop);
  http_pool_use(p->pool.get());
  KV_DEBUG("HTTP", "Connecting... server: %s, url: %s\n\n", p->bt.host.c_str(),
           mask_secrets(p->bt.file).c_str());
  common_getpage(p->bt.host.c_str(), p->bt.file.c_str(), nullptr, 0, p->bt.clp, p);
  http_watch_stop(nullptr);
  http_pool_use(nullptr);
  if (!p->ended) {
    p->failure = http_take_failure();
    prodcons_fail(p);
  }
  return nullptr;
}
