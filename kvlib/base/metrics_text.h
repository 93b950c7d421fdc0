// metrics_text.h - the Prometheus text exposition format (version 0.0.4): a family's "# HELP"
// and "# TYPE" lines, then its samples with their label values escaped.
//
// Plain values; any thread may build its own text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// A label's value as the format writes it between its double quotes: backslash, double quote
// and line feed escaped (\\, \", \n); every other byte as it is.
std::string metrics_label_value(std::string_view value);

// A HELP text: backslash and line feed escaped.
std::string metrics_help_text(std::string_view text);

using metrics_label_t = std::pair<std::string_view, std::string_view>;  // name, value

class metrics_text_t {
 public:
  // Starts a family: its HELP and TYPE lines ("counter", "gauge"). The name is the program's
  // own, written as it is.
  void family(std::string_view name, std::string_view help, std::string_view type);

  // One sample line: name{label="value",...} value.
  void sample(std::string_view name, std::initializer_list<metrics_label_t> labels,
              std::uint64_t value);

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};
