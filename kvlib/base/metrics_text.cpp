// metrics_text.cpp - see metrics_text.h.
#include "metrics_text.h"

namespace {

std::string escaped(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string metrics_label_value(std::string_view value) {
  return escaped(value, true);
}

std::string metrics_help_text(std::string_view text) {
  return escaped(text, false);
}

void metrics_text_t::family(std::string_view name, std::string_view help, std::string_view type) {
  text_.append("# HELP ").append(name).append(" ").append(metrics_help_text(help)).append("\n");
  text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void metrics_text_t::sample(std::string_view name, std::initializer_list<metrics_label_t> labels,
                            std::uint64_t value) {
  text_.append(name);
  if (labels.size() > 0) {
    char sep = '{';
    for (const metrics_label_t& l : labels) {
      text_ += sep;
      text_.append(l.first).append("=\"").append(metrics_label_value(l.second)).append("\"");
      sep = ',';
    }
    text_ += '}';
  }
  text_.append(" ").append(std::to_string(value)).append("\n");
}
