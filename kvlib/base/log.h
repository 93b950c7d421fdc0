// log.h - the process-wide log: one file, one lock, the zones of every module.
//
// log_init runs once on the main thread before anything logs; afterwards any thread may call
// logit. The KV_DEBUG/KV_INFO/KV_ERROR/KV_FATAL macros write the message shapes that every
// module uses ("DBG(file,line): ", "ERROR(file,line): text", "ABORT(file,line): text"). Every
// message ends its line: callers end their texts with "\n" (scripts/check_log_lines.py checks
// the literal ones), and logit adds the line end to a text made at run time that lacks one.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

// Verbosity level: 0 errors only, 1 adds information and the decorated layout, 2+ adds debug.
// Written during start-up only; read by every thread without a lock.
extern int verbose_output;

// Opens the log in append mode (default name "log.txt"), after deleting a file that has grown
// past 3,000,000 bytes. The name "/dev/stderr" is standard error itself, "stdout" standard
// output, and "syslog" the system log (ident "karveld", facility daemon, one record per line,
// in the plain layout); a file that cannot be opened is reported with one line on standard
// error, where the log then goes. sysmode != 0 selects the decorated layout. Returns 0.
int log_init(std::optional<std::string> logfile, int sysmode);

// Closes the log file and opens it again by its name, in append mode (a new file when it has
// been renamed away, as log rotation does); nothing when the log goes to standard error. When
// it cannot be opened, one line on standard error, where the log then goes. Returns 0.
int log_reopen();

// True when the log goes to standard error.
bool log_on_stderr();

// Deletes logfile when it is larger than 3,000,000 bytes. Returns 0.
int log_rotate(const std::string& logfile);

// Formats printf-style (at most 999 characters) and writes the message, flushed at once,
// with a newline after it when it does not end with one (also when it was cut), so that no
// message runs on into the next. Returns 0.
int logit(const char* zone, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Closes the log; later messages are dropped. Returns 0.
int log_end();

namespace kvlog_detail {
// The base name of a source path without its extension, held in a fixed array.
template <std::size_t N>
struct source_name {
  char text[N] = {};
  constexpr explicit source_name(const char (&path)[N]) {
    std::size_t begin = 0, end = N - 1;
    for (std::size_t i = 0; i + 1 < N; ++i)
      if (path[i] == '/') begin = i + 1;
    for (std::size_t i = N - 1; i > begin; --i)
      if (path[i - 1] == '.') {
        end = i - 1;
        break;
      }
    for (std::size_t i = begin; i < end; ++i) text[i - begin] = path[i];
  }
};
}  // namespace kvlog_detail

// The calling file's base name without extension, e.g. "popserver".
#define KV_FILE                                                      \
  ([]() -> const char* {                                             \
    static constexpr ::kvlog_detail::source_name kv_name_(__FILE__); \
    return kv_name_.text;                                            \
  }())

// Debug message: only when verbose_output > 1; a "DBG(file,line): " prefix, then the message
// (whose format is a literal), in one write, so another thread's line never falls between.
#define KV_DEBUG(zone, fmt, ...)                                                          \
  do {                                                                                    \
    if (verbose_output > 1)                                                               \
      logit(zone, "DBG(%s,%4d): " fmt, KV_FILE, __LINE__ __VA_OPT__(, ) __VA_ARGS__);     \
  } while (0)

// Informational message: only when verbose_output > 0.
#define KV_INFO(zone, ...)                            \
  do {                                                \
    if (verbose_output > 0) logit(zone, __VA_ARGS__); \
  } while (0)

// Error message: always written; the caller goes on.
#define KV_ERROR(zone, text) logit(zone, "ERROR(%s,%4d): %s", KV_FILE, __LINE__, text)

// Fatal message: always written, then the process aborts.
#define KV_FATAL(zone, text)                                   \
  do {                                                         \
    logit(zone, "ABORT(%s,%4d): %s", KV_FILE, __LINE__, text); \
    ::abort();                                                 \
  } while (0)

// Text from a client or a web page as it may appear in the log: CR, LF and tab as "\r", "\n"
// and "\t", every other byte below 0x20 and 0x7F as "\xNN" (upper-case hex), and a backslash
// doubled, so that no outside text can end a log line or pass for an escape. Other bytes stay.
std::string log_escape(std::string_view text);

// Why a login was refused, in the fixed words of the refused-login line (none: no refusal of
// the account, as when the site could not be read).
enum class login_refused_e { none, wrong_password, penalty };

// "wrong password" (the site refused the name or the password), "refused again without a web
// request" (the site refused the same password a short while ago); "" for none.
const char* login_refused_reason(login_refused_e why);

// Writes, at every verbosity, the one line of a refused login that log watchers (fail2ban)
// match: "[N] SERVICE login refused for ACCOUNT from ADDRESS: REASON", N the connection's
// number, ACCOUNT as the client gave it, escaped and cut to 256 characters (so that the line
// is never cut), ADDRESS as inet_ntop writes it ("unknown" when empty). Never the password.
void log_login_refused(const char* zone, const char* service, unsigned long connection,
                       std::string_view account, std::string_view address, login_refused_e why);
