// log.cpp - the log file, its start-up size check and the two line layouts.
#include "log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

int verbose_output = 0;

namespace {

constexpr std::size_t kMessageBuffer = 1000;  // at most 999 characters of text
constexpr long long kRotateSize = 3000000;

std::mutex log_mutex;
std::FILE* log_fd = nullptr;  // the log file, or stderr or stdout
std::string log_name;         // the log file's name; empty for stderr, stdout, syslog
int syslogmode = 0;
bool to_syslog = false;      // -l syslog: every line goes to the system log instead
std::string syslog_pending;  // the start of a line not yet ended (a debug message's prefix)

// The name that means standard error itself: opening it fails when standard error is a
// socket (as under a service manager), and deleting it would remove the device link.
constexpr const char* kStandardError = "/dev/stderr";

// "Tue Dec 22 03:01:04 2026": asctime's 24 characters, without its newline.
std::string asctime_now() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64] = {};
  if (asctime_r(&local, text) == nullptr) return {};
  std::string stamp(text);
  return stamp.substr(0, stamp.find('\n'));
}

}  // namespace

int log_rotate(const std::string& logfile) {
  std::lock_guard<std::mutex> guard(log_mutex);
  struct stat st {};
  if (::stat(logfile.c_str(), &st) == 0 && static_cast<long long>(st.st_size) > kRotateSize)
    ::unlink(logfile.c_str());
  return 0;
}

int log_init(std::optional<std::string> logfile, int sysmode) {
  std::string name = logfile.value_or("log.txt");
  log_name.clear();
  if (name == "syslog") {
    // The system log stamps each line itself: lines go in the plain layout.
    ::openlog("karveld", LOG_PID, LOG_DAEMON);
    to_syslog = true;
    syslogmode = 0;
    return 0;
  }
  if (name == kStandardError) {
    log_fd = stderr;
  } else if (name == "stdout") {
    log_fd = stdout;
  } else {
    log_rotate(name);
    log_fd = std::fopen(name.c_str(), "a");
    log_name = name;
  }
  if (log_fd == nullptr) {
    // A log that cannot be opened (the default one for a normal user) goes to standard error,
    // so that nothing is lost.
    std::fprintf(stderr, "UNABLE TO OPEN LOGFILE: %s\n", name.c_str());
    log_fd = stderr;
  }
  syslogmode = sysmode;
  return 0;
}

namespace {

// The system log's priority of a line, from its shape.
int priority_of(const std::string& line) {
  if (line.rfind("ABORT(", 0) == 0 || line.rfind("ERROR(", 0) == 0) return LOG_ERR;
  if (line.rfind("DBG(", 0) == 0) return LOG_DEBUG;
  return LOG_INFO;
}

// Hands every complete line of text to the system log, keeping an unfinished one for the
// next message (a debug message comes in two calls).
void write_syslog(const std::string& text) {
  syslog_pending += text;
  std::string::size_type end;
  while ((end = syslog_pending.find('\n')) != std::string::npos) {
    std::string line = syslog_pending.substr(0, end);
    syslog_pending.erase(0, end + 1);
    ::syslog(priority_of(line), "%s", line.c_str());
  }
}

// The text with a line end after it unless it ends with one already.
std::string ended_line(std::string text) {
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  return text;
}

}  // namespace

int log_reopen() {
  std::lock_guard<std::mutex> guard(log_mutex);
  if (log_name.empty()) return 0;
  if (log_fd != nullptr && log_fd != stderr) std::fclose(log_fd);
  log_fd = std::fopen(log_name.c_str(), "a");
  if (log_fd == nullptr) {
    std::fprintf(stderr, "UNABLE TO OPEN LOGFILE: %s\n", log_name.c_str());
    log_fd = stderr;
  }
  return 0;
}

bool log_on_stderr() {
  return log_fd == stderr;
}

int logit(const char* zone, const char* fmt, ...) {
  std::lock_guard<std::mutex> guard(log_mutex);
  char message[kMessageBuffer] = {};
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  if (to_syslog) {
    write_syslog(ended_line(message));
    return 0;
  }
  if (log_fd == nullptr) return 0;

  std::string line;
  if (syslogmode) {
    line = asctime_now() + " karveld: " + zone + "-> " + message;
    if (line.size() > kMessageBuffer - 1) line.resize(kMessageBuffer - 1);
  } else {
    line = message;
  }
  line = ended_line(std::move(line));
  std::fwrite(line.data(), 1, line.size(), log_fd);
  std::fflush(log_fd);
  return 0;
}

int log_end() {
  std::lock_guard<std::mutex> guard(log_mutex);
  if (log_fd != nullptr && log_fd != stderr && log_fd != stdout) std::fclose(log_fd);
  log_fd = nullptr;
  if (to_syslog) ::closelog();
  to_syslog = false;
  log_name.clear();
  return 0;
}

std::string log_escape(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

const char* login_refused_reason(login_refused_e why) {
  switch (why) {
    case login_refused_e::wrong_password:
      return "wrong password";
    case login_refused_e::penalty:
      return "refused again without a web request";
    case login_refused_e::none:
      break;
  }
  return "";
}

void log_login_refused(const char* zone, const char* service, unsigned long connection,
                       std::string_view account, std::string_view address, login_refused_e why) {
  // Cut so that the address and the reason always reach the log: a watcher finds them at the
  // end of the line, however long a name a client sends.
  constexpr std::size_t kAccountShown = 256;
  std::string shown = log_escape(account);
  if (shown.size() > kAccountShown) shown.resize(kAccountShown);
  const std::string from = address.empty() ? std::string("unknown") : std::string(address);
  logit(zone, "[%lu] %s login refused for %s from %s: %s\n", connection, service, shown.c_str(),
        from.c_str(), login_refused_reason(why));
}
