// log_capture.h - sends the process log to a temporary file for one test and reads it back,
// so tests can check what reached the log (and what never must).
//
// One object at a time, on the test's main thread.
#pragma once

#include <string>

class log_capture {
 public:
  // verbose_output is `verbosity` for the object's lifetime; sysmode selects the decorated
  // layout as at verbosity 1 in the daemon.
  explicit log_capture(int verbosity, int sysmode = 0);
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;
  std::string text() const;  // everything logged so far

 private:
  std::string path_;
  int saved_verbosity_;
};
