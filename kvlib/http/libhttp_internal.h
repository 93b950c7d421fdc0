// libhttp_internal.h - the HTTP client's internal pieces, shared by its source files and
// reachable by tests: setting readers, name lookup, the fetch engine, header parsing, the
// retry loop and the producer side of the streaming channel.
//
// Thread rules are those of libhttp.h: every function may run in any thread; a channel has one
// producer (the page-fetch thread) and one consumer.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libhttp.h"
#include "tls.h"
#include "unique_fd.h"

// Limits that keep a hostile or broken server from exhausting memory.
inline constexpr std::size_t kHttpMaxHeader = std::size_t{1} << 20;  // 1 MiB
inline constexpr std::size_t kHttpMaxBody = std::size_t{256} << 20;  // 256 MiB in memory
inline constexpr int kHttpMaxConnections = 5;
inline constexpr int kHttpMaxInterim = 16;  // 1xx answers skipped before the final one
// How long an idle connection is kept for the next request, and how many a thread keeps.
inline constexpr std::chrono::seconds kHttpIdleKeep{4};
inline constexpr std::size_t kHttpIdleMax = 4;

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
// dropped. A streamed body longer than its first piece is read to its end by the consumer
// (libhttp.h): the fetch then succeeds once that piece and the rest have been handed over, and
// a later failure reaches the consumer alone. Returns *bodyp.
// The request goes over this thread's kept connection to the same place when there is one
// (http_close_idle); when that connection ends before a byte of the answer, the request goes
// out again on a new connection with resend, and the fetch fails without.
std::optional<std::string> httpget(const char* server, const char* file,
                                   const std::string& reqheader, prod_cons_t* pc,
                                   std::optional<std::string>* headerp,
                                   std::optional<std::string>* bodyp,
                                   const char* connect_auth = nullptr, bool resend = true);

// The kept connections of this thread, moved into a pool for a page-fetch thread; the pool a
// thread fetches with from now on (null: its own); a lent pool's connections taken back.
std::unique_ptr<http_pool_t, http_pool_free_t> http_pool_lend();
void http_pool_use(http_pool_t* pool);
void http_pool_return(std::unique_ptr<http_pool_t, http_pool_free_t> pool);

// Reads one answer from a connected plain socket fd as httpget reads it once its request has
// gone out (header, framing, body in memory or through pc). For tests and fuzzing.
std::optional<std::string> http_read_answer(int fd, prod_cons_t* pc,
                                            std::optional<std::string>* headerp,
                                            std::optional<std::string>* bodyp);

// --- Answer header ---------------------------------------------------------------------------

// Whether two field names (or tokens) are the same, letter case ignored.
bool http_name_is(std::string_view a, std::string_view b);

// An answer header read as fields.
struct http_head_t {
  int status = 0;  // 100 to 599
  // Name as sent; value without the blanks around it, an obsolete fold joined by one blank.
  std::vector<std::pair<std::string, std::string>> fields;
  // The values of every field called name (any case), in order.
  std::vector<std::string> values(std::string_view name) const;
};

// Parses a header: the status line "HTTP/1.x" SP three digits [SP reason] with a status from
// 100 to 599, then field lines "name:value", each line ending in CR LF or a bare LF. Nothing
// when the status line holds a control byte (a tab aside), a field line holds a CR or a NUL
// (other control bytes may stand in a value), a field line has no name, a name holds a byte
// that no name may hold, or a fold comes before the first field.
std::optional<http_head_t> parse_head(std::string_view header);

// How the body of an answer is delimited.
enum http_framing_e {
  HTTP_FRAMING_NONE,     // no body (204, 304)
  HTTP_FRAMING_LENGTH,   // Content-Length bytes
  HTTP_FRAMING_CHUNKED,  // chunked, which wins over any Content-Length
  HTTP_FRAMING_CLOSE,    // until the server closes
  HTTP_FRAMING_BAD,      // a coding other than chunked alone, or Content-Length values that
                         // are malformed or differ: the answer cannot be read
};

// The framing of an answer and, for HTTP_FRAMING_LENGTH, its length in *length.
http_framing_e framing_of(const http_head_t& head, std::uint64_t* length);

// The status code of an answer header (0 for none or when unreadable); logs the reason phrase.
unsigned short parseheader(const std::optional<std::string>& header);

// The status code alone, without logging (0 when the header cannot be read).
unsigned short status_code(const std::string& header);

// Stores the cookie of every Set-Cookie field of header in cl as RFC 6265 says, for an answer
// from host (every host when null) to a request for path (the path "/" when null): a cookie set
// again replaces the stored one of the same name, domain and path, an expired one removes it,
// one whose name or value holds a control byte is ignored. cl keeps at most kHttpMaxCookies.
void addcookies(const std::string& header, cookielist_t* cl, const char* host = nullptr,
                const char* path = nullptr);

inline constexpr std::size_t kHttpMaxCookies = 50;
inline constexpr std::size_t kHttpMaxCookieBytes = 4096;  // name and value together

// The value of the Cookie line for a request to host and path (every path when null): the
// unexpired cookies of cl due there ("name=value; ..."), longer paths first; empty when none.
std::string cookie_header(const cookielist_t& cl, const char* host, const char* path);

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

// What the current fetch asks for (as named by http_failure_begin).
const std::string& http_failure_asked();

// --- Producer side of the channel (the page-fetch thread only) ------------------------------

// Hands piece over. false when the consumer has asked to stop: the piece is dropped and the
// channel has been ended. With reuse, *reuse receives the storage of a piece the consumer has
// finished with, when there is one (its old text still in it), for the next piece to be
// received into without a new allocation. With rest, the rest of the answer goes over with the
// piece and the producer's part is over: the consumer reads the later pieces itself.
bool prodcons_put(prod_cons_t* p, std::string piece, std::string* reuse = nullptr,
                  std::unique_ptr<http_rest_t, http_rest_free_t> rest = nullptr);

// Ends the channel after the last piece (does nothing when already ended).
void prodcons_end(prod_cons_t* p);

// Reports a failed fetch: the consumer's next take gives PRODCONS_FAILED.
void prodcons_fail(prod_cons_t* p);

// --- The rest of a streamed answer (the consumer's, once handed over) -----------------------

enum class rest_step {
  piece,   // the next piece is in piece
  end,     // the body is over (the connection ended as it should)
  failed,  // the answer ended early or could not be read: http_rest_failure tells why
  gone,    // the client (client_fd, or the thread's watched one) hung up while the site was silent
  late,    // the deadline passed while the site was silent
};

// Reads the next piece of the body into piece (receiving into its storage), waiting for the
// site at most the time-out of the fetch's attempt; while it waits, watches the client
// connection client_fd (ignored when negative) and the deadline (when given). The waits are
// not cut short by this thread's own deadline. After gone or late, nothing more may be read.
rest_step http_rest_next(http_rest_t* r, std::string& piece, int client_fd, deadline_t deadline);

// After failed: whether the site stopped sending for the whole time-out, and the cause for the
// log ("http://host/...: the answer from the site ended early or could not be read").
bool http_rest_timed_out(const http_rest_t* r);
const std::string& http_rest_failure(const http_rest_t* r);
