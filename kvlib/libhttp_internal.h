// libhttp_internal.h - the HTTP client's internal pieces, shared by its source files and
// reachable by tests: setting readers, name lookup, the fetch engine, header parsing, the
// retry loop and the producer side of the streaming channel.
//
// Thread rules are those of libhttp.h: every function may run in any thread; a channel has one
// producer (the page-fetch thread) and one consumer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libhttp.h"
#include "tls.h"
#include "unique_fd.h"

// Limits that keep a hostile or broken server from exhausting memory.
inline constexpr std::size_t kHttpMaxHeader = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kHttpMaxBody = std::size_t{256} << 20;  // 256 MiB in memory
inline constexpr int kHttpMaxConnections = 5;

// Copies of the three settings, read under their locks.
std::optional<std::string> get_useragent();
std::optional<std::string> get_proxyaddr();
std::optional<std::string> get_proxyauth();

// True when text holds a byte below 0x20 or 0x7f (a horizontal tab too unless allow_tab).
bool has_control_chars(const std::string& text, bool allow_tab);

// The client context of HTTPS, or null while requests go in the clear (set_https).
std::shared_ptr<tls_context> get_https_context();

// The port of http_resolve_for_tests, 0 when the test mapping is off.
unsigned short get_test_resolve_port();

// One address to connect to.
struct http_addr_t {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Every address of server (IPv4 and IPv6) with port, IPv4 ones first, looked up under the
// resolver lock; empty when the name cannot be resolved.
std::vector<http_addr_t> resolv(const char* server, unsigned short port);

// Sets or clears O_NONBLOCK. 0, or -1 on failure.
int setnonblocking(int sockfd, int nonblock);

// Makes this thread's waits give up as soon as *stop is 1 (null: never). Set by a page-fetch
// thread for its channel.
void http_watch_stop(const std::atomic<int>* stop);

// The time-out of attempt tries in seconds: 2^tries + 0..4 + 13.
long attempt_seconds(int tries);

// Waits for sock to become readable (reading != 0) or writable, with the time-out of attempt
// tries (2^tries + 0..4 + 13 seconds). 1: ready; 0: timed out and another attempt is allowed
// (sock has been closed); -1: select failed or tries > 4 (sock left open).
int settimeout(unique_fd& sock, int reading, int tries);

// The request line and header block: absolute form through a proxy, origin form otherwise.
std::string buildrequest(const char* server, const char* file, const std::string& reqheader,
                         bool proxied);

// The CONNECT request for a tunnel to server:443, with Proxy-Authorization when proxyauth is
// given.
std::string buildconnect(const char* server, const char* proxyauth);

// One GET of file from server (through the proxy of getproxy, if any; with HTTPS over TLS, in
// a CONNECT tunnel through the proxy, whose Proxy-Authorization is connect_auth). In memory
// (pc null) the body goes to *bodyp; when streaming, a 2xx body goes through pc and *bodyp
// stays empty. On success *headerp holds the status line and header lines, each ending
// "\r\n"; on failure both stay empty, except that a proxy's refusal of CONNECT leaves its
// header in *headerp. When streaming, a non-2xx answer keeps its header but its body is
// dropped. Returns *bodyp.
std::optional<std::string> httpget(const char* server, const char* file,
                                   const std::string& reqheader, prod_cons_t* pc,
                                   std::optional<std::string>* headerp,
                                   std::optional<std::string>* bodyp,
                                   const char* connect_auth = nullptr);

// Reads one answer from a connected plain socket fd as httpget reads it once its request has
// gone out (header, framing, body in memory or through pc). For tests and fuzzing.
std::optional<std::string> http_read_answer(int fd, prod_cons_t* pc,
                                            std::optional<std::string>* headerp,
                                            std::optional<std::string>* bodyp);

// The status code of an answer header (0 for none or when unreadable); logs the reason phrase.
unsigned short parseheader(const std::optional<std::string>& header);

// The status code alone, without logging.
unsigned short status_code(const std::string& header);

// Appends the cookie of every "Set-Cookie" line of header to cl, in order.
void addcookies(const std::string& header, cookielist_t* cl);

// path with the values of PASSWD= and of a query parameter named ID replaced by "*********".
std::string mask_secrets(const std::string& path);

// The fetch with retries behind getpage and getpage_thread (pc: the channel when streaming).
// attempts: how many (one more after a 407 with configured credentials).
std::optional<std::string> common_getpage(const char* host, const char* file, std::string* refp,
                                          int updateref, cookielist_t* clp, prod_cons_t* pc,
                                          int attempts = 3);

// --- Causes of a failed fetch (libhttp_failure.cpp), each thread's own ------------------------

// Names what the current fetch asks for ("http://host/ through proxy p:port").
void http_failure_begin(std::string what);

// Records why the current fetch failed (a later note replaces it).
void http_failure_note(const std::string& cause);

// Sets the recorded failure as a whole (the consumer of a channel, from its producer).
void http_failure_set(std::string text);

// Forgets the recorded failure: a fetch has succeeded.
void http_failure_clear();

// --- Producer side of the channel (the page-fetch thread only) ------------------------------

// Hands piece over. false when the consumer has asked to stop: the piece is dropped and the
// channel has been ended. With reuse, *reuse receives the storage of a piece the consumer has
// finished with, when there is one (its old text still in it), for the next piece to be
// received into without a new allocation.
bool prodcons_put(prod_cons_t* p, std::string piece, std::string* reuse = nullptr);

// Ends the channel after the last piece (does nothing when already ended).
void prodcons_end(prod_cons_t* p);

// Reports a failed fetch: the consumer's next take gives PRODCONS_FAILED.
void prodcons_fail(prod_cons_t* p);
