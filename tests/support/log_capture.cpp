// log_capture.cpp - see log_capture.h.
#include "log_capture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "log.h"

// Sends the process log to a fresh temporary file while the object lives, with the layout chosen
// by sysmode; the destructor closes the log, restores the saved verbosity and removes the file.
log_capture::log_capture(int verbosity, int sysmode) : saved_verbosity_(verbose_output) {
  char name[] = "/tmp/kv_log_XXXXXX";
  int fd = mkstemp(name);
  if (fd >= 0) close(fd);
  path_ = name;
  log_end();
  log_init(path_, sysmode);
  verbose_output = verbosity;
}

log_capture::~log_capture() {
  log_end();
  verbose_output = saved_verbosity_;
  unlink(path_.c_str());
}

std::string log_capture::text() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
