// imap_reader.h - assembles IMAP commands from the bytes a client sends: lines ending CRLF (a
// bare LF is taken too), synchronising literals {n} and non-synchronising ones {n+}.
//
// No I/O: the caller hands over what it received and acts on the events. Memory stays within
// the limits whatever the client sends: a command line over its limit and a literal over the
// cap are skipped to the end of their command, never buffered. One reader per connection, used
// by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

struct imap_reader_limits_t {
  std::size_t line_max = 64 * 1024;     // bytes of command text outside literals
  std::size_t literal_max = 64 * 1024;  // bytes of all literals of one command
  // ... of an APPEND, whose literal is a message
  std::size_t append_literal_max = 50 * 1024 * 1024;
};

enum imap_event_e {
  IMAP_EVENT_NONE,             // every byte given was used; more are needed
  IMAP_EVENT_COMMAND,          // a command is complete: take() it
  IMAP_EVENT_CONTINUE,         // a synchronising literal was announced: send "+ ..." now
  IMAP_EVENT_LINE_TOO_LONG,    // a command ended whose text was over line_max
  IMAP_EVENT_LITERAL_TOO_BIG,  // a command ended whose literals were over literal_max
};

struct imap_feed_t {
  std::size_t used;  // bytes of the input consumed, up to and including the event's last byte
  imap_event_e event;
};

class imap_reader_t {
 public:
  explicit imap_reader_t(imap_reader_limits_t limits = {}) : limits_(limits) {}

  // Consumes input up to the next event and reports it; feed the rest (data + used) again.
  // A refused command is reported when it ends: at the end of its last line, after skipping
  // its non-synchronising literals, or at a synchronising literal, which then gets no "+"
  // and so is never sent by a client that waits for one.
  imap_feed_t feed(const char* data, std::size_t size);

  // The command of the last IMAP_EVENT_COMMAND: its lines joined by CRLF, each literal's
  // bytes right after the CRLF that follows its {n}, without the final line end.
  std::string take() { return std::move(command_); }

  // Of the last refused command: its tag and upper-case command name (after "UID "), empty
  // when they could not be read, so that the reply can be "tag BAD ..." or "tag NO ...".
  const std::string& refused_tag() const { return refused_tag_; }
  const std::string& refused_name() const { return refused_name_; }

  // The next line is taken as it is, without literals (an AUTHENTICATE response, DONE).
  void next_line_plain() { plain_ = true; }

  // Bytes held of the command being read: at most line_max + literal_max (append_literal_max
  // for APPEND) + 1 (a CR that may be the line end's).
  std::size_t held() const { return buf_.size(); }

  // True between commands: no partial command is held.
  bool idle() const { return state_ == STATE_LINE && text_bytes_ == 0 && failure_ == 0; }

 private:
  enum state_e { STATE_LINE, STATE_LITERAL, STATE_SKIP };
  imap_event_e end_of_line();
  imap_event_e finish_refused();
  void refuse(int failure);
  void scan_marker(unsigned char c);
  void reset_command();
  // The upper-case command name (after "UID ") at the start of buf_, and the tag before it.
  std::string command_name(std::string* tag) const;
  std::size_t text_held() const { return buf_.size() - literal_bytes_; }

  imap_reader_limits_t limits_;
  state_e state_ = STATE_LINE;
  std::string buf_;      // the command so far (empty once refused)
  std::string command_;  // the last complete command
  std::string refused_tag_, refused_name_;
  std::size_t line_start_ = 0;  // where the current line starts in buf_
  std::size_t text_bytes_ = 0;  // bytes of this command's lines so far, refused or not
  std::uint64_t literal_bytes_ = 0;
  std::uint64_t remaining_ = 0;  // bytes left of the current literal
  int failure_ = 0;              // 0, or the event that ends this command
  bool plain_ = false;
  // How the current line ends so far, to see "{n}" or "{n+}" before its line end: 0 nothing,
  // 1 "{", 2 "{digits", 3 "{digits+", 4 "...}", 5 "...}\r".
  int marker_ = 0;
  bool marker_plus_ = false;
  std::uint64_t marker_value_ = 0;
};
