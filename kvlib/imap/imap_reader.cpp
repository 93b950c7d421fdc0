// imap_reader.cpp - the command assembler: a byte-wise scan of command lines, bulk copies or
// skips of literal bytes.
#include "imap_reader.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

// Marker values beyond this are all "too big"; keeps the arithmetic from overflowing.
constexpr std::uint64_t marker_cap = 1000000000000000ull;

// The lower bound is tested first, so a NUL never reaches strchr, which would match it against the
// string's own terminator.
bool tag_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && !std::strchr("(){%*\"\\+", c);
}

bool name_char(unsigned char c) {
  return std::isalnum(c) != 0;
}

}  // namespace

// Any byte that does not extend the marker sets the state back to 0, so only a marker ending the
// line counts: "{3} x" leaves 0, "x {3}" leaves 4.
void imap_reader_t::scan_marker(unsigned char c) {
  if (c == '{') {
    marker_ = 1;
    marker_plus_ = false;
    marker_value_ = 0;
  } else if (c >= '0' && c <= '9' && (marker_ == 1 || marker_ == 2)) {
    marker_ = 2;
    // "{310}" goes 0, 3, 31, 310. Clamping at each digit keeps the product near ten times the cap,
    // well inside 64 bits, however many digits come.
    marker_value_ = std::min(marker_cap, marker_value_ * 10 + (c - '0'));
  } else if (c == '+' && marker_ == 2) {
    marker_ = 3;
    marker_plus_ = true;
  } else if (c == '}' && (marker_ == 2 || marker_ == 3)) {
    marker_ = 4;
  } else if (c == '\r' && marker_ == 4) {
    marker_ = 5;
  } else {
    marker_ = 0;
  }
}

std::string imap_reader_t::command_name(std::string* tag) const {
  std::size_t i = 0;
  while (i < buf_.size() && tag_char(buf_[i])) ++i;
  std::string name;
  tag->clear();
  if (i > 0 && i < buf_.size() && buf_[i] == ' ') {
    *tag = buf_.substr(0, i);
    // A second pass runs only after "UID" and a space: "a1 uid fetch 5" yields tag "a1" and name
    // "FETCH".
    for (int word = 0; word < 2; ++word) {
      std::size_t start = ++i;
      while (i < buf_.size() && name_char(buf_[i])) ++i;
      name = buf_.substr(start, i - start);
      for (char& ch : name) ch = static_cast<char>(std::toupper((unsigned char)ch));
      if (name != "UID" || i >= buf_.size() || buf_[i] != ' ') break;
    }
  }
  return name;
}

void imap_reader_t::refuse(int failure) {
  failure_ = failure;
  // The tag and the command name from the start of the first line.
  refused_name_ = command_name(&refused_tag_);
  // Must follow command_name(), which reads buf_. Swapping with an empty string gives up the
  // capacity too, which clear() need not do.
  std::string().swap(buf_);
  // text_held() subtracts this from buf_.size(), so it has to drop to zero along with the buffer
  // or the result would wrap.
  literal_bytes_ = 0;
}

void imap_reader_t::reset_command() {
  buf_.clear();
  line_start_ = 0;
  text_bytes_ = 0;
  literal_bytes_ = 0;
  remaining_ = 0;
  failure_ = 0;
  plain_ = false;
  marker_ = 0;
  state_ = STATE_LINE;
}

imap_event_e imap_reader_t::finish_refused() {
  imap_event_e e = static_cast<imap_event_e>(failure_);
  reset_command();
  return e;
}

imap_event_e imap_reader_t::end_of_line() {
  const bool literal = !plain_ && (marker_ == 4 || marker_ == 5);
  const bool sync = !marker_plus_;
  const std::uint64_t n = marker_value_;
  marker_ = 0;
  // The comparison with line_start_ protects a literal whose last byte is CR: when nothing follows
  // it on the line, that CR is data and stays.
  if (failure_ == 0 && buf_.size() > line_start_ && buf_.back() == '\r') buf_.pop_back();
  if (!literal) {
    if (failure_ != 0) return finish_refused();
    command_ = std::move(buf_);
    reset_command();
    return IMAP_EVENT_COMMAND;
  }
  // The 2 is the CRLF appended below, which counts as command text.
  if (failure_ == 0 && text_held() + 2 > limits_.line_max) refuse(IMAP_EVENT_LINE_TOO_LONG);
  std::string tag;
  const std::size_t cap = failure_ == 0 && command_name(&tag) == "APPEND"
                              ? limits_.append_literal_max
                              : limits_.literal_max;
  // The cap covers the command's literals together: under a cap of 65536, 40000 bytes followed by
  // 30000 are refused at the second marker.
  if (failure_ == 0 && (n > cap || literal_bytes_ + n > cap)) refuse(IMAP_EVENT_LITERAL_TOO_BIG);
  if (failure_ != 0) {
    if (sync) return finish_refused();
    // A non-synchronising literal comes without waiting for a reply, so its bytes must be passed
    // over or they would be read as command lines.
    state_ = STATE_SKIP;
    remaining_ = n;
    return IMAP_EVENT_NONE;
  }
  buf_ += "\r\n";
  literal_bytes_ += n;
  remaining_ = n;
  state_ = n > 0 ? STATE_LITERAL : STATE_LINE;
  // Points past literal bytes that have not arrived yet, to where the text after them will begin.
  line_start_ = buf_.size() + n;
  return sync ? IMAP_EVENT_CONTINUE : IMAP_EVENT_NONE;
}

imap_feed_t imap_reader_t::feed(const char* data, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    if (state_ != STATE_LINE) {
      const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, size - i));
      if (state_ == STATE_LITERAL) buf_.append(data + i, k);
      i += k;
      remaining_ -= k;
      if (remaining_ == 0) state_ = STATE_LINE;
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(data[i++]);
    if (c == '\n') {
      ++text_bytes_;
      imap_event_e e = end_of_line();
      if (e != IMAP_EVENT_NONE) return {i, e};
      continue;
    }
    // Runs for refused commands as well, since their later literals must still be recognised to
    // find where the command ends.
    scan_marker(c);
    ++text_bytes_;
    if (failure_ != 0) continue;
    // A CR may be the line end's, which is not held: one byte of leeway for it.
    if (text_held() + 1 > limits_.line_max + (c == '\r' ? 1 : 0))
      refuse(IMAP_EVENT_LINE_TOO_LONG);
    else
      buf_.push_back(static_cast<char>(c));
  }
  return {i, IMAP_EVENT_NONE};
}
