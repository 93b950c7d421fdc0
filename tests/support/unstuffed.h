// unstuffed.h - for tests and fuzz targets of streamed answers: a POP3 answer's text with its
// dot-stuffing undone.
#pragma once

#include <cstddef>
#include <string>

// The answer with one "." less at the start of every line that begins with one.
inline std::string unstuffed(const std::string& answer) {
  std::string out;
  for (std::size_t i = 0; i < answer.size(); ++i) {
    bool line_start = i == 0 || (i >= 2 && answer[i - 2] == '\r' && answer[i - 1] == '\n');
    if (!(line_start && answer[i] == '.')) out += answer[i];
  }
  return out;
}
