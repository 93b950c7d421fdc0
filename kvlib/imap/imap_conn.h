// imap_conn.h - the byte level of an IMAP connection: input read in blocks with a time
// limit (plain or through TLS), output gathered in a buffer and sent in large pieces, and
// message bytes streamed from a spool file without holding them in memory.
//
// Internal to the IMAP session; one connection belongs to one thread. Every failure sets the
// connection's error latch (sock_state_t::error_occurred), after which nothing more is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "socketcommon.h"

class imap_conn {
 public:
  explicit imap_conn(sock_state_t* s) : s_(s) {}

  sock_state_t* sock() const { return s_; }
  bool broken() const { return s_->error_occurred != 0; }

  // Output. A line gets its CR LF; raw bytes go as they are. Both are sent once the buffer
  // holds kFlushAt bytes, or at flush().
  void line(std::string_view text);
  void raw(std::string_view bytes);
  void flush();
  // Lets go of the memory of the buffers beyond what they hold (for a connection that will
  // wait long).
  void trim();
  // Sends length bytes of fd from offset after what is buffered: a range over kFileBlock with
  // sendfile(2) on a plain connection; anything else is read into the buffer in blocks, so that
  // a short literal leaves in one send with the lines around it. A file shorter than that
  // cannot be completed as a literal: the connection is reset and false returned.
  bool send_file(int fd, std::uint64_t offset, std::uint64_t length);

  // Input: what has been read and not consumed.
  std::string_view input() const { return std::string_view(in_).substr(in_pos_); }
  void consume(std::size_t n);
  // Forgets every byte read so far (those sent in the clear before STARTTLS).
  void drop_input();
  // Whether bytes are waiting that a read would give without waiting for the client.
  bool input_waiting() const;

  enum read_e { READ_OK, READ_TIMEOUT, READ_CLOSED };
  // Reads the bytes that have come, waiting at most milliseconds for the first.
  read_e fill(long milliseconds);

  static constexpr std::size_t kFlushAt = 64 * 1024;
  static constexpr std::size_t kFileBlock = 64 * 1024;

 private:
  long read_some(char* buf, std::size_t n, long milliseconds);
  bool append_file(int fd, std::uint64_t offset, std::size_t length);
  bool send_file_plain(int fd, std::uint64_t offset, std::uint64_t length);
  sock_state_t* s_;
  std::string out_;
  std::string in_;
  std::size_t in_pos_ = 0;
};
