// libhttp.h - the HTTP/1.1 client: settings, page fetches with retries and cookies, and the
// channel through which a page-fetch thread streams a page to a consumer (which reads the
// rest of a long page itself).
//
// The three settings are written once at start-up and read under their locks by any thread.
// A session's referrer and cookie list belong to that session: only its worker thread, or the
// page-fetch thread it started and waits for, may use them during a fetch.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"

// One cookie as RFC 6265 keeps it: sent to the hosts that domain-match domain and to the paths
// under path, until it expires.
struct http_cookie_t {
  std::string name;
  std::string value;
  std::string domain;      // lower case, no leading dot; empty: every host
  bool host_only = false;  // only the host named by domain, not its subdomains
  std::string path = "/";
  bool secure = false;                                           // only over HTTPS
  std::optional<std::chrono::system_clock::time_point> expires;  // nothing: ends with the login

  http_cookie_t() = default;
  // "name=value" (the whole text as name when it has no "="), for every host and path.
  http_cookie_t(const std::string& name_value);  // NOLINT: a cookie is written as its pair
  http_cookie_t(const char* name_value);         // NOLINT
  bool operator==(const http_cookie_t&) const = default;
};

// Cookies in the order first received; a cookie set again replaces the one of the same name,
// domain and path in its place.
using cookielist_t = std::vector<http_cookie_t>;

// --- Settings -------------------------------------------------------------------------------

// Each stores a copy (null clears it). set_proxyauth warns when the text has no ':'.
void set_useragent(const char* ua);
void set_proxyaddr(const char* addr);
void set_proxyauth(const char* pa);

// 1 once a proxy has asked for credentials; from then on every request carries them.
extern std::atomic<int> use_proxyauth;

// With on, every later request to the site goes over TLS to port 443 (through a proxy, in a
// CONNECT tunnel), the site's certificate checked against the CAs of cafile (null or empty:
// the system's trust store) and the site's host name. Called at start-up. false, with *why
// saying why, when the CA file or the trust store cannot be read (HTTPS stays off).
bool set_https(bool on, const char* cafile, std::string* why);

// "https://" after set_https(true, ...), else "http://": how the site's addresses begin.
const char* http_site_scheme();

// Test-only hook, like waits_shorten_for_tests: from now on every host name of a direct
// connection (no proxy) resolves to 127.0.0.1 with port instead of the usual one (0 ends
// the mapping). Called by test programs only, before any fetch; nothing in the daemon calls it.
void http_resolve_for_tests(unsigned short port);

// The proxy for the next fetch: the command line's, else the first of HTTP_PROXY, http_proxy,
// PROXY, proxy that is set; nothing for a direct connection.
std::optional<std::string> getproxy();

// Splits "[http://]host[:port]" into host and port (8080 when none is given); an IPv6
// address stands in brackets, as in "[::1]:3128".
void getproxysettings(const std::string& proxy, std::string* proxyaddr, unsigned short* proxyport);

// The request header block (fixed fields, User-Agent, Referer, Proxy-Authorization, Host,
// Cookie, then the empty line); nothing when server is null or a text holds CR, LF or another
// control character. The Cookie line holds the cookies of cl that are due to server and to
// path (every path when null), longer paths first.
std::optional<std::string> buildreqheader(const char* server, const char* useragent,
                                          const char* referrer, const char* proxyauth,
                                          const cookielist_t* cl, const char* path = nullptr);

// "Basic " + Base64 of auth; nothing when auth is null.
std::optional<std::string> basic_credentials(const char* auth);

// --- Pages ----------------------------------------------------------------------------------

// Fetches the page host + (fileformat filled printf-style) with up to three attempts (four
// after a 407 with configured credentials; a 404 or 410 is final); only a 2xx answer with a
// body counts. Sends the referrer at *refp (empty: none) and the cookies at *clp that are due
// to the page, keeps the cookies the answer sets as the cookie rules say, and on success with
// updateref makes the page the new referrer. Returns the body, or nothing on failure. refp and
// clp may be null.
// A page path (or a part of one): fileformat filled printf-style from ap.
std::string buildfilename(const char* fileformat, va_list ap);

std::optional<std::string> getpage(const char* host, const char* fileformat, std::string* refp,
                                   int updateref, cookielist_t* clp, ...)
    __attribute__((format(printf, 2, 6)));

// The same, for a path that carries a password parameter PASSWD=...&: the log line masks it,
// and the page never becomes the referrer (updateref is not used), so that no later request
// carries the password in its Referer.
std::optional<std::string> getpage_hidepassw(const char* host, const char* fileformat,
                                             std::string* refp, int updateref, cookielist_t* clp,
                                             ...) __attribute__((format(printf, 2, 6)));

// getpage with a single attempt (two after a 407 with configured credentials), for a request
// that must not be repeated because it changes the site's state.
std::optional<std::string> getpage_once(const char* host, const char* fileformat, std::string* refp,
                                        int updateref, cookielist_t* clp, ...)
    __attribute__((format(printf, 2, 6)));

// Connections are kept between requests: each thread keeps the connections of answers read to
// their framed end (HTTP/1.1, no "Connection: close", a length or chunked body) for a few
// seconds, and its next request to the same place goes over one of them. A page-fetch thread
// uses its starter's (libhttp.h's channel), and a download read to its end by the consumer
// leaves its connection to the consumer's thread. Closes this thread's idle connections (they
// are closed at the thread's end as well).
void http_close_idle();

// Whether the last fetch of this thread failed because the site stayed silent through all of
// its connection attempts, its name could not be resolved, or the thread's deadline
// (deadline.h) passed: a caller must not try such a fetch again.
bool http_timed_out();

// Whether the body of the last answer this thread read was ended by the close of the
// connection (no Content-Length, no chunked framing). Such a body may have been cut anywhere
// without a sign: the caller must check that it is whole by what it holds.
bool http_last_close_framed();

// Work this thread does while its next fetch waits for the site: it runs once, as soon as that
// fetch's request has gone out, so that a caller reads one page while the site makes the next.
// done() runs it then if no request went out (the fetch failed before sending); a scope that
// ends without done() drops work that has not run.
class http_while_waiting {
 public:
  explicit http_while_waiting(std::function<void()> work);
  ~http_while_waiting();
  http_while_waiting(const http_while_waiting&) = delete;
  http_while_waiting& operator=(const http_while_waiting&) = delete;
  void done();
};

// Why the last failed fetch of this thread failed, with what it asked for, e.g.
// "http://www.zarneo.example/ through proxy 127.0.0.1:3128: connection refused by
// 127.0.0.1:3128"; empty when no fetch has failed since the last success or the last call.
// The text is taken: a second call gives nothing.
std::string http_take_failure();

// Records cause as the failure of this thread's last fetch, for http_take_failure: a fetch that
// the HTTP client took as good, but whose body its caller found cut (http_last_close_framed).
void http_failure_found(const std::string& cause);

// --- Streaming channel ----------------------------------------------------------------------
//
// One producer (the page-fetch thread running getpage_thread) connects, sends the request,
// reads the answer's header and the first piece of its body, tries again as the fetch's rules
// say while nothing has been handed over, and hands the first piece over through a one-slot
// buffer guarded by two counting semaphores: rd (starts at 0) is released when the slot holds
// a piece, the end or a failure; wr (starts at 1) when the consumer has emptied the slot.
// With a body longer than its first piece, the producer hands over the rest of the answer
// along with that piece (the connection, what has been received of it, where the body's
// framing stands) and ends: the consumer then reads every later piece from the site's socket
// itself, in its own thread, so that a long download costs no thread hand-off per piece. The
// consumer may ask the producer to stop; the producer then drops what it still reads and ends
// the channel (once the rest is the consumer's, the next take closes the connection). Once a
// piece has been handed over, a failure is reported at once and the fetch is never started
// again, so the consumer never receives the beginning of the page twice.

// The largest piece a streamed page is handed over in.
inline constexpr std::size_t kHttpPiece = 65536;

// What a streamed fetch fetches.
struct http_batton_t {
  std::string host;             // the web site's host name
  std::string file;             // path and query of the page
  cookielist_t* clp = nullptr;  // the session's cookies: sent, and the answer's kept
  deadline_t deadline;          // the starter's deadline, kept until the first piece
  // Run on every piece right after it has been received, while the piece is still in that
  // processor's cache (by the fetch thread on the first piece, by the consumer's take on the
  // rest); what it returns reaches the consumer with the piece (the mark of prodcons_take).
  // The consumer's own work on the piece can then skip what it tells.
  bool (*examine)(std::string_view piece) = nullptr;
};

// The rest of a streamed answer, handed over with its first piece (libhttp_fetch.cpp).
struct http_rest_t;
// Idle connections kept for the next request (libhttp_fetch.cpp).
struct http_pool_t;
struct http_pool_free_t {
  void operator()(http_pool_t* p) const;
};
struct http_rest_free_t {
  void operator()(http_rest_t* r) const;
};

struct prod_cons_t {
  sem_t rd;
  sem_t wr;
  pthread_t pth{};
  pthread_attr_t att;
  bool started = false;               // pth runs (or ran) and must be joined
  std::optional<std::string> buffer;  // the slot
  std::optional<std::string> spare;   // a used piece's storage, back from the consumer
  bool mark = false;                  // what bt.examine said of the piece in the slot
  // In the slot with the first piece when the body goes on: the rest of the answer, which the
  // consumer reads from then on (pulling: the consumer's own note that it holds the rest).
  std::unique_ptr<http_rest_t, http_rest_free_t> rest;
  bool pulling = false;
  // The starter's idle connections, lent to the producer from prodcons_start to prodcons_join.
  std::unique_ptr<http_pool_t, http_pool_free_t> pool;
  std::atomic<int> stop{0};           // 1: ended by the producer, or stop asked by the consumer
  http_batton_t bt;
  // Producer-only bookkeeping: a piece has been handed over, the channel has been ended, the
  // producer holds the slot (wr acquired, rd not yet released).
  bool handed = false;
  bool ended = false;
  bool holds_wr = false;
  // Set by the producer before it reports a failure: the fetch failed by a time-out, and
  // must not be tried again.
  std::atomic<bool> timed_out{false};
  // The status code of the last answer the fetch got (0: none), for a consumer that must tell
  // a page that is not there (404, 410) from a failed fetch.
  std::atomic<unsigned short> status{0};
  // Set by the producer before it ends the channel: the body was ended by the close of the
  // connection, so the consumer must check that it is whole (http_last_close_framed).
  std::atomic<bool> close_framed{false};
  // Set by the producer before it hands the first piece over: the answer says its body is
  // text/html (Content-Type), for a consumer that must tell a web page from what it asked for.
  std::atomic<bool> html{false};
  // Set by the producer before it reports a failure: why the fetch failed (the consumer's
  // http_take_failure gives it once the failure is taken).
  std::string failure;
};

// A new channel, or null when a semaphore cannot be created.
prod_cons_t* new_prodcons();

// Destroys the channel; its thread must have been joined (prodcons_join).
void delete_prodcons(prod_cons_t* p);

// Body of a page-fetch thread: streams the page named by the channel's bt. Returns null.
void* getpage_thread(void* x);

// Starts the page-fetch thread on the channel. 0, or -1 when the thread cannot be created.
int prodcons_start(prod_cons_t* p);

enum prodcons_take_e {
  PRODCONS_PIECE,   // a piece came; more may follow
  PRODCONS_END,     // the page is over (a piece taken with it is still to be used)
  PRODCONS_FAILED,  // the fetch failed
  PRODCONS_GONE,    // prodcons_take_watching only: the client hung up, nothing was taken
  PRODCONS_LATE,    // prodcons_take_watching only: the deadline passed, nothing was taken
};

// Consumer: waits for the slot and takes what it holds into piece, and into *mark (when given)
// what bt.examine said of it (false without examine). A piece already in piece has been used:
// its storage goes back to the producer, which receives a later piece into it (so a long
// download cycles through a few buffers instead of allocating one per piece). Once the rest
// of the answer has come with the first piece, each take reads the next piece from the site
// itself, into the storage of the piece already in piece (bt.examine runs on it here).
prodcons_take_e prodcons_take(prod_cons_t* p, std::optional<std::string>& piece,
                              bool* mark = nullptr);

// As prodcons_take, but while waiting it watches the client connection client_fd (ignored
// when negative) for a hang-up and gives PRODCONS_GONE, and gives PRODCONS_LATE once the
// deadline (when given) has passed. After either the channel is still open: abandon it.
prodcons_take_e prodcons_take_watching(prod_cons_t* p, std::optional<std::string>& piece,
                                       int client_fd, deadline_t deadline, bool* mark = nullptr);

// Consumer: asks the producer to stop; keep taking until PRODCONS_END or PRODCONS_FAILED.
void prodcons_ask_stop(prod_cons_t* p);

// Waits for the page-fetch thread to end.
void prodcons_join(prod_cons_t* p);

// Consumer that gives up on the page: asks to stop, takes until the end, joins and deletes.
void prodcons_abandon(prod_cons_t* p);
