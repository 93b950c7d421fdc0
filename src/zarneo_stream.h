// zarneo_stream.h - turns a message, received piece by piece as the web site stores it, into
// the text of a POP3 RETR or TOP answer (without the final "." line).
//
// Pure functions on a state the caller owns; any thread may call them.
#pragma once

#include <string>
#include <string_view>

// State of one RETR or TOP answer.
struct msg_stream_t {
  long lines = -1;  // TOP: body lines wanted; -1 for RETR (the whole message)
  bool line_start = true;
  bool after_cr = false;
  bool header_done = false;
  bool line_empty = true;  // the current line has no content yet
  long body_lines = 0;
  bool done = false;
  bool ends_crlf = true;
  bool empty = true;
};

// Starts an answer: lines < 0 for RETR, else TOP's body line count.
void msgstream_init(msg_stream_t* m, long lines);

// Appends the answer text of the next received piece to out. Returns true once TOP has passed
// on every wanted line; from then on feed appends nothing.
bool msgstream_feed(msg_stream_t* m, std::string_view piece, std::string& out);

// Appends CR LF when the text passed on so far does not end with one.
void msgstream_finish(msg_stream_t* m, std::string& out);

// The whole answer text of a whole message.
std::string msgstream_whole(std::string_view message, long lines);
