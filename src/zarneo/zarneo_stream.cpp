// zarneo_stream.cpp - see zarneo_stream.h. No network, no shared state.
//
// One pass per piece: memchr finds the line feeds, and the text between the places that change
// (a bare LF that needs its CR, a "." that begins a line, TOP's cut) is appended in one run.
// A CR that ends a piece is held back until the next byte shows whether it ends a line, so
// that neither the stuffing nor TOP's empty line depends on where the pieces are split.
#include "zarneo_stream.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kNone = std::string_view::npos;

}  // namespace

void msgstream_init(msg_stream_t* m, long lines) {
  *m = msg_stream_t{};
  m->lines = lines < 0 ? -1 : lines;
  m->in_header = lines >= 0;
}

bool msgstream_feed(msg_stream_t* m, std::string_view piece, std::string& out) {
  if (m->done) return true;
  if (piece.empty()) return false;
  const char* p = piece.data();
  const std::size_t n = piece.size();
  const bool top = m->lines >= 0;

  // A CR that ended the last piece went out with it (in place) or was held back; either way it
  // is half of a line end when this piece begins with LF (a held one goes out with that LF
  // below), and otherwise data of the line.
  const bool cr_passed = m->cr_sent;
  m->cr_sent = false;
  if (m->held_cr && p[0] != '\n') {
    out += '\r';
    m->line_start = false;
  }
  m->held_cr = false;

  std::size_t start = m->line_start ? 0 : kNone;  // where the current line began in the piece
  if (start == 0 && p[0] == '.') out += '.';
  const std::size_t end = p[n - 1] == '\r' ? n - 1 : n;  // a last CR waits for the next byte
  std::size_t from = 0;                                  // p[from, end) is not appended yet

  for (std::size_t i = 0;;) {
    const void* hit = std::memchr(p + i, '\n', end - i);
    if (hit == nullptr) break;
    const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
    bool cut_after = false;
    if (top) {
      if (m->in_header) {
        const bool empty = start != kNone && (lf == start || (lf == start + 1 && p[start] == '\r'));
        if (empty) {
          m->in_header = false;
          cut_after = m->lines == 0;  // the header lines and the empty line after them
        }
      } else {
        cut_after = ++m->body_lines >= m->lines;
      }
    }
    if (lf == 0 ? !cr_passed : p[lf - 1] != '\r') {  // a bare LF, or the LF of a held CR
      out.append(p + from, lf - from);
      out += '\r';
      from = lf;
    }
    if (cut_after) {
      out.append(p + from, lf + 1 - from);
      m->done = true;
      return true;
    }
    start = lf + 1;
    if (start < n && p[start] == '.') {
      out.append(p + from, start - from);
      out += '.';
      from = start;
    }
    i = lf + 1;
  }
  out.append(p + from, end - from);
  m->held_cr = end < n;
  m->line_start = start == end;
  return false;
}

namespace {

// 16 bytes compared at once (SSE2 or NEON, plain code elsewhere).
typedef unsigned char bytes16 __attribute__((vector_size(16)));

bytes16 load16(const char* p) {
  bytes16 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool any_set(bytes16 v) {
  std::uint64_t half[2];
  std::memcpy(half, &v, sizeof half);
  return (half[0] | half[1]) != 0;
}

// Whether the 16 LFs that may begin at p need a change: one not after a CR, or one before a ".".
bytes16 changing_line_ends(const char* p) {
  return reinterpret_cast<bytes16>((load16(p) == '\n') &
                                   ((load16(p - 1) != '\r') | (load16(p + 1) == '.')));
}

// Whether a LF in p[1, n-1) needs a change. Every byte of the piece is compared once with the
// bytes around it, 64 at a time, so that the common piece without a change costs about what
// reading it costs.
bool inner_line_end_changes(const char* p, std::size_t n) {
  std::size_t i = 1;
  for (; i + 65 <= n; i += 64) {
    if (any_set(changing_line_ends(p + i) | changing_line_ends(p + i + 16) |
                changing_line_ends(p + i + 32) | changing_line_ends(p + i + 48)))
      return true;
  }
  for (; i + 17 <= n; i += 16)
    if (any_set(changing_line_ends(p + i))) return true;
  for (; i + 1 < n; ++i)
    if (p[i] == '\n' && (p[i - 1] != '\r' || p[i + 1] == '.')) return true;
  return false;
}

}  // namespace

bool msgstream_plain_inside(std::string_view piece) {
  const char* p = piece.data();
  const std::size_t n = piece.size();
  if (n == 0) return false;
  if (n >= 2 && p[0] == '\n' && p[1] == '.') return false;
  if (n >= 2 && p[n - 1] == '\n' && p[n - 2] != '\r') return false;
  return !inner_line_end_changes(p, n);
}

namespace {

// Whether feed would pass piece on unchanged: a RETR, no CR held back from the last piece, no
// "." that begins the piece's first line, a LF first only after a CR that went out, and the
// piece plain inside.
bool passes_unchanged(const msg_stream_t* m, std::string_view piece, bool plain_inside) {
  if (m->lines >= 0 || m->held_cr || piece.empty()) return false;
  if (m->line_start && piece[0] == '.') return false;
  if (piece[0] == '\n' && !m->cr_sent) return false;
  return plain_inside || msgstream_plain_inside(piece);
}

}  // namespace

bool msgstream_feed_in_place(msg_stream_t* m, std::string& piece, bool plain_inside) {
  if (passes_unchanged(m, piece, plain_inside)) {
    // A CR at the end goes out now rather than wait for the next byte: a piece boundary inside
    // a CR LF changes nothing.
    m->line_start = piece.back() == '\n';
    m->cr_sent = piece.back() == '\r';
    return false;
  }
  // The changed text is written into the stream's reused buffer, which then takes over the
  // piece's storage for the next changed piece. It is allocated to the size it needs, never
  // doubled, so that the buffers of a download stay the size of a piece.
  std::string& out = m->scratch;
  const std::size_t need = piece.size() + piece.size() / 32 + 16;  // room for the ending
  if (out.capacity() < need) {
    out = std::string();
    out.reserve(need);
  }
  out.clear();
  const bool done = msgstream_feed(m, piece, out);
  piece.swap(out);
  return done;
}

void msgstream_finish(msg_stream_t* m, std::string& out) {
  m->scratch = std::string();  // the answer is over: its buffer is not kept
  if (m->done) return;
  m->cr_sent = false;  // a CR that went out last is data: the line still needs its end
  if (m->held_cr) {    // a CR at the very end of the message is data
    out += '\r';
    m->held_cr = false;
    m->line_start = false;
  }
  if (!m->line_start) {
    out += "\r\n";
    m->end_added = true;
  }
  m->line_start = true;
}

bool msgstream_looks_like_message(std::string_view head, bool html) {
  if (head.empty()) return false;
  std::size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\r' ||
                             head[i] == '\n' || head[i] == '\f' || head[i] == '\v'))
    ++i;
  if (i == head.size() || head[i] != '<') return true;
  if (html) return false;
  const unsigned char next = i + 1 < head.size() ? static_cast<unsigned char>(head[i + 1]) : 0;
  const bool letter = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z');
  return !(letter || next == '!' || next == '?');
}

std::string msgstream_whole(std::string_view message, long lines) {
  msg_stream_t m;
  msgstream_init(&m, lines);
  std::string out;
  out.reserve(message.size() + message.size() / 32 + 2);
  msgstream_feed(&m, message, out);
  msgstream_finish(&m, out);
  return out;
}

namespace {

bool is_wsp(char c) {
  return c == ' ' || c == '\t';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (is_wsp(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (is_wsp(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of the first Content-Type field of the header at the start of head, its folds
// joined; empty when there is none.
std::string content_type(std::string_view head) {
  std::string value;
  bool in_field = false;
  while (!head.empty()) {
    const std::size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the end of the header
    if (is_wsp(line.front())) {
      if (in_field) value.append(" ").append(trimmed(line));
      continue;
    }
    if (in_field) break;
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        same_word(trimmed(line.substr(0, colon)), "Content-Type")) {
      in_field = true;
      value = std::string(trimmed(line.substr(colon + 1)));
    }
  }
  return value;
}

}  // namespace

std::string msgstream_boundary(std::string_view head) {
  const std::string type = content_type(head);
  std::string_view v(type);
  constexpr std::string_view kMultipart = "multipart/";
  if (v.size() < kMultipart.size() || !same_word(v.substr(0, kMultipart.size()), kMultipart))
    return {};
  // The parameters: ";" name "=" (token or quoted text), blanks around each part allowed.
  std::size_t i = v.find(';');
  while (i < v.size()) {
    ++i;  // past the ";"
    const std::size_t eq = v.find_first_of("=;", i);
    if (eq == std::string_view::npos || v[eq] == ';') {
      i = eq;
      continue;
    }
    const std::string_view name = trimmed(v.substr(i, eq - i));
    std::size_t at = eq + 1;
    while (at < v.size() && is_wsp(v[at])) ++at;
    std::string value;
    if (at < v.size() && v[at] == '"') {
      for (++at; at < v.size() && v[at] != '"'; ++at) {
        if (v[at] == '\\' && at + 1 < v.size()) ++at;
        value += v[at];
      }
      i = v.find(';', at);
    } else {
      const std::size_t stop = v.find(';', at);
      std::size_t end = at;
      while (end < v.size() && end != stop && !is_wsp(v[end])) ++end;
      value = std::string(v.substr(at, end - at));
      i = stop;
    }
    if (same_word(name, "boundary")) return value;
  }
  return {};
}

void msgwhole_init(msg_whole_t* w, std::string_view head, std::uint64_t low, std::uint64_t high) {
  *w = msg_whole_t{};
  w->low = low;
  w->high = high;
  const std::string boundary = msgstream_boundary(head);
  if (!boundary.empty()) w->delimiter = "\n--" + boundary + "--";
}

void msgwhole_feed(msg_whole_t* w, std::string_view piece) {
  w->received += piece.size();
  if (w->delimiter.empty() || w->delimited || piece.empty()) return;
  // A delimiter split between pieces lies in the tail kept and the piece's first bytes.
  const std::size_t keep = w->delimiter.size() - 1;
  std::string joint = w->tail;
  joint.append(piece.substr(0, keep));
  if (joint.find(w->delimiter) != std::string::npos ||
      piece.find(w->delimiter) != std::string_view::npos) {
    w->delimited = true;
    w->tail.clear();
    return;
  }
  if (piece.size() >= keep) {
    w->tail.assign(piece.substr(piece.size() - keep));
  } else {
    w->tail.append(piece);
    if (w->tail.size() > keep) w->tail.erase(0, w->tail.size() - keep);
  }
}

bool msgwhole_complete(const msg_whole_t* w) {
  return w->received >= w->low && w->received <= w->high && (w->delimiter.empty() || w->delimited);
}
