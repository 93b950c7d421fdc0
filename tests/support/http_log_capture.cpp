// http_log_capture.cpp - see http_log_capture.h.
#include "http_log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log.h"

// Sends the process log to a fresh temporary file while the object lives; the destructor closes
// the log, restores the saved verbosity and removes the file, so text() must be read before then.
http_log_capture::http_log_capture(int verbosity) : saved_verbosity_(verbose_output) {
  char name[] = "/tmp/kv_http_log_XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  path_ = name;
  log_end();
  log_init(path_, 0);
  verbose_output = verbosity;
}

http_log_capture::~http_log_capture() {
  log_end();
  verbose_output = saved_verbosity_;
  unlink(path_.c_str());
}

std::string http_log_capture::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
