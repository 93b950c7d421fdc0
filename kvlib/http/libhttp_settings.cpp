// libhttp_settings.cpp - the HTTP client's settings (User-Agent, proxy, proxy credentials),
// the proxy choice, the request header block and Basic credentials.
//
// Settings are written at start-up and read under their own locks by any thread.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base64.h"
#include "libhttp.h"
#include "libhttp_internal.h"
#include "log.h"
#include "regularexp.h"
#include "tls.h"

std::atomic<int> use_proxyauth{0};

namespace {

std::mutex useragent_mutex;
std::mutex proxy_mutex;
std::mutex proxyauth_mutex;
std::optional<std::string> useragent;
std::optional<std::string> proxyaddr;
std::optional<std::string> proxyauth;
std::mutex https_mutex;
std::shared_ptr<tls_context> https_context;  // set: requests go over TLS
std::atomic<unsigned short> test_resolve_port{0};

void store(std::mutex& m, std::optional<std::string>& setting, const char* text) {
  std::lock_guard<std::mutex> guard(m);
  if (text == nullptr)
    setting.reset();
  else
    setting = text;
}

std::optional<std::string> load(std::mutex& m, const std::optional<std::string>& setting) {
  std::lock_guard<std::mutex> guard(m);
  return setting;
}

}  // namespace

void set_useragent(const char* ua) {
  store(useragent_mutex, useragent, ua);
}

void set_proxyaddr(const char* addr) {
  store(proxy_mutex, proxyaddr, addr);
}

void set_proxyauth(const char* pa) {
  if (pa != nullptr && std::strchr(pa, ':') == nullptr)
    KV_INFO("HTTP", "warning: authentication provided is not in the form username:password\n");
  store(proxyauth_mutex, proxyauth, pa);
}

std::optional<std::string> get_useragent() {
  return load(useragent_mutex, useragent);
}
std::optional<std::string> get_proxyaddr() {
  return load(proxy_mutex, proxyaddr);
}
std::optional<std::string> get_proxyauth() {
  return load(proxyauth_mutex, proxyauth);
}

bool set_https(bool on, const char* cafile, std::string* why) {
  std::shared_ptr<tls_context> ctx;
  if (on) {
    ctx = tls_context::client(cafile, why);
    if (!ctx) return false;
  }
  std::lock_guard<std::mutex> guard(https_mutex);
  https_context = std::move(ctx);
  return true;
}

std::shared_ptr<tls_context> get_https_context() {
  std::lock_guard<std::mutex> guard(https_mutex);
  return https_context;
}

const char* http_site_scheme() {
  return get_https_context() ? "https://" : "http://";
}

void http_resolve_for_tests(unsigned short port) {
  test_resolve_port = port;
}

unsigned short get_test_resolve_port() {
  return test_resolve_port.load();
}

std::optional<std::string> getproxy() {
  if (auto p = get_proxyaddr()) return p;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "PROXY", "proxy"})
    if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

void getproxysettings(const std::string& proxy, std::string* proxyaddr_out,
                      unsigned short* proxyport) {
  std::string rest = proxy;
  int skip = regfind_end(rest.c_str(), "^http://");
  if (skip > 0) rest.erase(0, static_cast<std::size_t>(skip));
  std::string host = rest;
  std::optional<std::string> port_text;
  std::size_t close = rest.find(']');
  if (!rest.empty() && rest[0] == '[' && close != std::string::npos) {
    // An IPv6 address: the host is what the brackets hold, the port follows the "]".
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port_text = rest.substr(close + 2);
  } else if (std::size_t colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  unsigned short port = 8080;
  if (port_text) {
    // A decimal number after blanks; reading stops at the first non-digit. Values past 16
    // bits wrap, as a conversion to unsigned short does; the accumulator saturates first.
    const std::string& t = *port_text;
    std::size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    unsigned long long n = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
      n = n > 1000000000ULL ? n : n * 10 + static_cast<unsigned>(t[i] - '0');
    port = static_cast<unsigned short>(n);
  }
  if (proxyaddr_out != nullptr) *proxyaddr_out = host;
  if (proxyport != nullptr) *proxyport = port;
}

bool has_control_chars(const std::string& text, bool allow_tab) {
  for (unsigned char c : text) {
    if (c == '\t' && allow_tab) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::optional<std::string> buildreqheader(const char* server, const char* ua, const char* referrer,
                                          const char* auth, const cookielist_t* cl,
                                          const char* path) {
  if (server == nullptr) return std::nullopt;
  // Every text goes into a header line as it is, so one that could end the line (or hide
  // other control bytes) is refused: outside input must not add header lines.
  bool refused = has_control_chars(server, false);
  for (const char* t : {ua, referrer, auth})
    refused = refused || (t != nullptr && has_control_chars(t, true));
  const std::string cookies = cl != nullptr ? cookie_header(*cl, server, path) : std::string();
  refused = refused || has_control_chars(cookies, true);
  if (refused) {
    KV_ERROR("HTTP", "a header field holds control characters, request refused\n");
    return std::nullopt;
  }

  std::string h =
      "Accept: text/html, text/*;q=0.9, */*;q=0.1\r\n"
      "Accept-Encoding: identity\r\n"
      "Accept-Charset: iso-8859-1, utf-8;q=0.5, *;q=0.5\r\n"
      "Accept-Language: en, it";
  if (ua != nullptr) h.append("\r\nUser-Agent: ").append(ua);
  if (referrer != nullptr) h.append("\r\nReferer: ").append(referrer);
  if (auth != nullptr) h.append("\r\nProxy-Authorization: ").append(auth);
  h.append("\r\nHost: ").append(server);
  if (!cookies.empty()) h.append("\r\nCookie: ").append(cookies);
  h.append("\r\n\r\n");
  return h;
}

std::optional<std::string> basic_credentials(const char* auth) {
  auto b = base64enc(auth);
  if (!b) return std::nullopt;
  return "Basic " + *b;
}
