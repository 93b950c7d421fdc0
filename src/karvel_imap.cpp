// karvel_imap.cpp - the daemon's IMAP side: its state directory, and the worker that serves one
// IMAP connection. Until the IMAP session is part of the daemon, the worker says so and closes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "karvel.h"
#include "threads.h"

namespace {

// The one line of a connection may wait this long for a client that reads nothing.
constexpr long kByeMilliseconds = 2000;

// Makes the folder path (0700) unless it exists; false, with the reason, when it cannot.
bool make_folder(const std::string& path, std::string* why) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  *why = "Cannot make the state directory " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool karvel_state_dir_ready(const std::string& dir, std::string* why) {
  if (dir.empty()) {
    *why = "Invalid state directory: the name is empty";
    return false;
  }
  // Each parent first, then the folder itself.
  for (std::string::size_type slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1))
    if (!make_folder(dir.substr(0, slash), why)) return false;
  if (!make_folder(dir, why)) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = "Cannot use the state directory " + dir + ": it is not a directory";
    return false;
  }
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    *why = "Cannot use the state directory " + dir + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void karvel_imap_connection(sock_ptr s, bool /*implicit_tls*/) {
  thread_serve_client();  // busy from the start: one line, then the end
  sock_send_timeout(s.get(), kByeMilliseconds);
  sock_send(s.get(), "* BYE [UNAVAILABLE] IMAP is not built yet");
  thread_drop_client();
  sock_disconnect(std::move(s));
}
