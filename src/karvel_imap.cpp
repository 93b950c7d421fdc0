// karvel_imap.cpp - the daemon's IMAP side: its state directory, the accounts (the engines over
// the webmail backend) and the worker that serves one IMAP connection with a session.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "karvel.h"

#include "account_engine.h"
#include "imap_session.h"

namespace {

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

std::unique_ptr<imap_backend_t> karvel_imap_backend(const karvel_options_t& o) {
  account_config_t config;
  config.state_dir = o.state_dir.value_or(account_default_state_dir());
  config.poll_seconds = o.imap_poll;
  config.folder_quota = static_cast<std::uint64_t>(o.folder_quota_mb) * 1024 * 1024;
  return account_backend(config);
}

std::function<void(sock_ptr, bool)> karvel_imap_worker(imap_backend_t* backend,
                                                       const tls_context* tls) {
  return [backend, tls](sock_ptr s, bool implicit_tls) {
    imap_session_run(std::move(s), imap_session_config_t{backend, tls, implicit_tls});
  };
}
