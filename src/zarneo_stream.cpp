// zarneo_stream.cpp - see zarneo_stream.h.
#include "zarneo_stream.h"

void msgstream_init(msg_stream_t* m, long lines) {
  *m = msg_stream_t{};
  m->lines = lines;
}

namespace {

// One line end has gone out; true when TOP's count is reached with it.
bool end_line(msg_stream_t* m) {
  bool empty = m->line_empty;
  m->line_start = true;
  m->line_empty = true;
  if (m->lines < 0) return false;
  if (!m->header_done) {
    if (empty) m->header_done = true;
    return m->header_done && m->lines == 0;
  }
  return ++m->body_lines >= m->lines;
}

}  // namespace

bool msgstream_feed(msg_stream_t* m, std::string_view piece, std::string& out) {
  for (char c : piece) {
    if (m->done) return true;
    if (m->after_cr) {
      m->after_cr = false;
      if (c == '\n') {
        out += '\n';
        m->ends_crlf = true;
        if (end_line(m)) {
          m->done = true;
          return true;
        }
        continue;
      }
      // the CR was data
    }
    m->empty = false;
    if (c == '\r') {
      // TOP 0 drops the empty line: it is held until we know whether it ends the header
      out += '\r';
      m->after_cr = true;
      m->line_start = false;
      m->ends_crlf = false;
      continue;
    }
    if (c == '\n') {
      out += "\r\n";
      m->ends_crlf = true;
      if (end_line(m)) {
        m->done = true;
        return true;
      }
      continue;
    }
    if (c == '.' && m->line_start) out += '.';
    out += c;
    m->line_start = false;
    m->line_empty = false;
    m->ends_crlf = false;
  }
  return m->done;
}

void msgstream_finish(msg_stream_t* m, std::string& out) {
  if (m->done || m->empty || m->ends_crlf) return;
  out += "\r\n";
  m->ends_crlf = true;
}

std::string msgstream_whole(std::string_view message, long lines) {
  msg_stream_t m;
  msgstream_init(&m, lines);
  std::string out;
  msgstream_feed(&m, message, out);
  msgstream_finish(&m, out);
  return out;
}
