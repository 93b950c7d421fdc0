// http_log_capture.h - sends the process log to a temporary file for one test and reads it
// back, so tests can check what reached the log (and what never must).
//
// One object at a time, on the test's main thread.
#pragma once

#include <string>

class http_log_capture {
 public:
  explicit http_log_capture(int verbosity);  // verbose_output for the test's duration
  ~http_log_capture();
  http_log_capture(const http_log_capture&) = delete;
  http_log_capture& operator=(const http_log_capture&) = delete;
  std::string text() const;  // everything logged so far

 private:
  std::string path_;
  int saved_verbosity_;
};
