// mime_decode.cpp - see mime_decode.h: RFC 2047 encoded words, the base64 and quoted-printable
// transfer encodings (RFC 2045), charsets through iconv, and the walk that gives a message's
// decoded text piece by piece.
#include "mime_decode.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "mime_internal.h"

namespace {

// Input is decoded in blocks of this size, so a body of any size takes bounded memory.
constexpr std::size_t kBlock = 64 * 1024;
// Blanks after a quoted-printable "=" that may still end in a soft line break.
constexpr std::size_t kMaxSoftBlanks = 256;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The 6-bit values of the Base64 letters by byte, -1 for every other byte.
constexpr std::array<signed char, 256> kBase64 = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  const char* const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int v = 0; v < 64; ++v) t[static_cast<unsigned char>(letters[v])] = static_cast<signed char>(v);
  return t;
}();

// Writes the bytes of a base64 quantum of 2 to 4 letters at d (fewer give nothing) and empties
// it; returns the end of what it wrote.
char* flush_quantum(std::string& q, char* d) {
  int v[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < q.size(); ++i) v[i] = mime_base64_value(q[i]);
  if (q.size() >= 2) *d++ = static_cast<char>((v[0] << 2) | (v[1] >> 4));
  if (q.size() >= 3) *d++ = static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
  if (q.size() == 4) *d++ = static_cast<char>(((v[2] & 3) << 6) | v[3]);
  q.clear();
  return d;
}

// Whether a charset needs no conversion to UTF-8.
bool passes_unchanged(std::string_view charset) {
  return charset.empty() || mime_iequal(charset, "utf-8") || mime_iequal(charset, "utf8") ||
         mime_iequal(charset, "us-ascii") || mime_iequal(charset, "ascii");
}

// RFC 2231 lets a charset carry a language: "utf-8*en".
std::string_view charset_only(std::string_view charset) {
  return charset.substr(0, charset.find('*'));
}

// One encoded word "=?charset?B|Q?text?=" at the start of s.
struct encoded_word {
  std::string_view charset;
  std::string bytes;  // decoded, still in charset
  std::size_t length = 0;
};

bool read_encoded_word(std::string_view s, encoded_word* w) {
  if (!s.starts_with("=?")) return false;
  const std::size_t q1 = s.find('?', 2);
  if (q1 == std::string_view::npos || q1 == 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?')
    return false;
  const char enc = s[q1 + 1];
  const std::size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos) return false;
  const std::string_view text = s.substr(q1 + 3, end - q1 - 3);
  for (char c : text)
    if (c == ' ' || c == '\t') return false;
  w->charset = charset_only(s.substr(2, q1 - 2));
  w->bytes.clear();
  if (enc == 'B' || enc == 'b') {
    mime_transfer_decoder d("base64");
    d.feed(text, w->bytes);
    d.finish(w->bytes);
  } else if (enc == 'Q' || enc == 'q') {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool escape = text[i] == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                          hex_value(text[i + 2]) >= 0;
      if (text[i] == '_') {
        w->bytes += ' ';
      } else if (escape) {
        w->bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
        i += 2;
      } else {
        w->bytes += text[i];
      }
    }
  } else {
    return false;
  }
  w->length = end + 2;
  return true;
}

// Converts a whole text from charset to UTF-8.
void convert(std::string_view charset, std::string_view bytes, std::string& out) {
  mime_charset_decoder d(charset);
  d.feed(bytes, out);
  d.finish(out);
}

}  // namespace

// ---- Charsets ------------------------------------------------------------------------------

bool mime_charset_known(std::string_view charset) {
  if (passes_unchanged(charset)) return true;
  if (charset.find('\0') != std::string_view::npos) return false;
  const std::string name(charset);
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  ::iconv_close(cd);
  return true;
}

mime_charset_decoder::mime_charset_decoder(std::string_view charset) {
  if (passes_unchanged(charset) || charset.find('\0') != std::string_view::npos) return;
  const std::string name(charset);
  iconv_t cd = ::iconv_open("UTF-8", name.c_str());
  if (cd != reinterpret_cast<iconv_t>(-1)) cd_ = cd;
}

mime_charset_decoder::~mime_charset_decoder() {
  if (cd_ != nullptr) ::iconv_close(static_cast<iconv_t>(cd_));
}

void mime_charset_decoder::feed(std::string_view piece, std::string& out) {
  if (cd_ == nullptr) {
    out += piece;
    return;
  }
  std::string in;
  if (!carry_.empty()) {
    in = std::move(carry_);
    carry_.clear();
    in += piece;
    piece = in;
  }
  char* src = const_cast<char*>(piece.data());
  std::size_t left = piece.size();
  while (left > 0) {
    const std::size_t at = out.size();
    out.resize(at + left * 4 + 16);
    char* dst = out.data() + at;
    std::size_t room = out.size() - at;
    const std::size_t r = ::iconv(static_cast<iconv_t>(cd_), &src, &left, &dst, &room);
    const int err = errno;
    out.resize(out.size() - room);
    if (r != static_cast<std::size_t>(-1)) break;
    if (err == EINVAL) {  // a sequence cut at the end: the next piece completes it
      carry_.assign(src, left);
      break;
    }
    if (err == EILSEQ) {  // a byte the charset cannot hold stays as written
      out += *src++;
      --left;
    } else if (err != E2BIG) {  // no other failure is known; the rest as written
      out.append(src, left);
      break;
    }
  }
}

void mime_charset_decoder::finish(std::string& out) {
  out += carry_;
  carry_.clear();
}

// ---- Transfer encodings --------------------------------------------------------------------

mime_transfer_decoder::mime_transfer_decoder(std::string_view encoding) {
  if (mime_iequal(encoding, "base64"))
    kind_ = BASE64;
  else if (mime_iequal(encoding, "quoted-printable"))
    kind_ = QP;
}

void mime_transfer_decoder::feed(std::string_view piece, std::string& out) {
  if (kind_ == QP)
    feed_qp(piece, out);
  else if (kind_ == BASE64)
    feed_base64(piece, out);
  else
    out += piece;
}

void mime_transfer_decoder::finish(std::string& out) {
  if (kind_ == BASE64) {
    char bytes[3];
    out.append(bytes, flush_quantum(pending_, bytes));
  } else {
    out += pending_;
  }
  pending_.clear();
}

// pending_ holds a "=" and what came after it that may still make an escape or a soft line
// break: a hex digit, or blanks and a CR.
void mime_transfer_decoder::feed_qp(std::string_view piece, std::string& out) {
  std::size_t i = 0;
  while (i < piece.size()) {
    if (pending_.empty()) {
      const void* eq = std::memchr(piece.data() + i, '=', piece.size() - i);
      const std::size_t e = eq ? static_cast<const char*>(eq) - piece.data() : piece.size();
      out.append(piece.data() + i, e - i);
      i = e;
      if (i < piece.size()) pending_ = piece[i++];
      continue;
    }
    const char c = piece[i];
    const char after = pending_.size() > 1 ? pending_[1] : '\0';
    if (pending_.size() == 1 && hex_value(c) >= 0) {
      pending_ += c;
      ++i;
    } else if (pending_.size() == 2 && hex_value(after) >= 0) {
      if (hex_value(c) >= 0) {
        out += static_cast<char>(hex_value(after) * 16 + hex_value(c));
        ++i;
        pending_.clear();
      } else {
        out += pending_;
        pending_.clear();
      }
    } else if (c == '\n') {  // a soft line break: "=", blanks, CR, LF
      pending_.clear();
      ++i;
    } else if ((is_blank(c) || c == '\r') && pending_.size() < kMaxSoftBlanks) {
      pending_ += c;
      ++i;
    } else {
      out += pending_;  // a "=" that starts nothing stays
      pending_.clear();
    }
  }
}

// Whole quanta of four letters, the bulk of a body, are decoded straight from the piece; the
// letters of a quantum cut by a line end or the piece's end gather in pending_.
void mime_transfer_decoder::feed_base64(std::string_view piece, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  const std::size_t at = out.size();
  out.resize(at + (pending_.size() + n) / 4 * 3 + 3);  // 4 letters give 3 bytes, 2-3 fewer
  char* d = out.data() + at;
  std::size_t i = 0;
  while (i < n) {
    if (pending_.empty()) {
      for (; i + 4 <= n; i += 4) {
        const int a = kBase64[s[i]], b = kBase64[s[i + 1]], c = kBase64[s[i + 2]],
                  e = kBase64[s[i + 3]];
        if ((a | b | c | e) < 0) break;
        const std::uint32_t v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | e);
        d[0] = static_cast<char>(v >> 16);
        d[1] = static_cast<char>(v >> 8);
        d[2] = static_cast<char>(v);
        d += 3;
      }
      if (i == n) break;
    }
    const unsigned char c = s[i++];
    if (c == '=') {
      d = flush_quantum(pending_, d);  // padding ends the quantum; more may follow
    } else if (kBase64[c] >= 0) {
      pending_ += static_cast<char>(c);
      if (pending_.size() == 4) d = flush_quantum(pending_, d);
    }
  }
  out.resize(static_cast<std::size_t>(d - out.data()));
}

// ---- Header fields -------------------------------------------------------------------------

std::string mime_decode_words(std::string_view value) {
  std::string out;
  std::string run;  // the bytes of adjacent encoded words in one charset, not yet converted
  std::string_view run_charset;
  const auto end_run = [&] {
    if (!run.empty()) convert(run_charset, run, out);
    run.clear();
  };
  encoded_word w;
  std::size_t i = 0;
  bool after_word = false;  // the last thing read was an encoded word
  while (i < value.size()) {
    if (value[i] == '=' && read_encoded_word(value.substr(i), &w)) {
      if (!run.empty() && !mime_iequal(w.charset, run_charset)) end_run();
      run_charset = w.charset;
      run += w.bytes;
      i += w.length;
      after_word = true;
      continue;
    }
    if (after_word && (is_blank(value[i]) || value[i] == '\r' || value[i] == '\n')) {
      // Blanks between two encoded words are dropped; before anything else they stay.
      std::size_t j = i;
      while (j < value.size() && (is_blank(value[j]) || value[j] == '\r' || value[j] == '\n')) ++j;
      if (j < value.size() && value[j] == '=' && read_encoded_word(value.substr(j), &w)) {
        i = j;
        continue;
      }
    }
    end_run();
    after_word = false;
    const void* eq = std::memchr(value.data() + i + 1, '=', value.size() - i - 1);
    const std::size_t next = eq ? static_cast<const char*>(eq) - value.data() : value.size();
    out.append(value.data() + i, next - i);
    i = next;
  }
  end_run();
  return out;
}

mime_header_index::mime_header_index(std::string_view header) {
  const std::string_view indexed = header.substr(0, MIME_INDEXED_HEADER);
  const std::vector<mime_field_t> fields = mime_fields(indexed, 0, indexed.size());
  end_ = 0;
  for (const mime_field_t& f : fields) {
    if (fields_.size() == MIME_INDEXED_FIELDS) break;
    fields_.push_back({f.name, indexed.substr(f.value_begin, f.end - f.value_begin), {}});
    end_ = f.end;
  }
}

std::string mime_header_index::raw_value(std::size_t i) const {
  return mime_unfold(fields_[i].raw);
}

const std::string& mime_header_index::value(std::size_t i) {
  field& f = fields_[i];
  if (!f.decoded) f.decoded = mime_decode_words(mime_unfold(f.raw));
  return *f.decoded;
}

// ---- The decoded text ----------------------------------------------------------------------

namespace {

bool raw_text(std::string_view bytes, const mime_text_sink& sink) {
  for (; !bytes.empty(); bytes.remove_prefix(std::min(bytes.size(), kBlock)))
    if (!sink(bytes.substr(0, kBlock))) return false;
  return true;
}

}  // namespace

bool mime_decoded_header(std::string_view header, mime_header_index& index,
                         const mime_text_sink& sink) {
  std::string line;
  for (std::size_t i = 0; i < index.size(); ++i) {
    line.clear();
    if (!index.name(i).empty()) {
      line += index.name(i);
      line += ": ";
    }
    line += index.value(i);
    line += "\r\n";
    if (!sink(line)) return false;
  }
  return index.indexed_end() >= header.size() || raw_text(header.substr(index.indexed_end()), sink);
}

namespace {

const std::string* param(const mime_part_t& part, std::string_view name) {
  for (const mime_param_t& p : part.params)
    if (mime_iequal(p.name, name)) return &p.value;
  return nullptr;
}

// Where the decoded text of one walk goes.
struct text_sinks {
  const mime_text_sink& text;
  const mime_text_sink* binary;  // the decoded bytes of the leaves in no charset; null: text
};

bool leaf_text(std::string_view body, const mime_part_t& part, const text_sinks& to) {
  mime_transfer_decoder transfer(part.encoding.value_or(""));
  const bool text_part = mime_iequal(part.type, "text");
  const std::string* charset = text_part ? param(part, "charset") : nullptr;
  // (A multipart or message whose parts could not be found shows its body as written.)
  const bool in_no_charset = !text_part && !mime_iequal(part.type, "message") &&
                             !mime_iequal(part.type, "multipart");
  const mime_text_sink& sink = to.binary != nullptr && in_no_charset ? *to.binary : to.text;
  mime_charset_decoder chars(charset ? std::string_view(*charset) : std::string_view());
  std::string bytes, text;
  for (std::size_t at = 0;; at += kBlock) {
    bytes.clear();
    text.clear();
    const bool last = at + kBlock >= body.size();
    if (at < body.size()) transfer.feed(body.substr(at, kBlock), bytes);
    if (last) transfer.finish(bytes);
    if (chars.converts()) {
      chars.feed(bytes, text);
      if (last) chars.finish(text);
    } else {
      text.swap(bytes);
    }
    if (!text.empty() && !sink(text)) return false;
    if (last) return true;
  }
}

bool part_text(std::string_view msg, const mime_part_t& part, const text_sinks& to);

// A part's header decoded, then its body.
bool whole_part_text(std::string_view msg, const mime_part_t& part, const text_sinks& to) {
  const std::string_view header =
      msg.substr(part.header_begin, part.header_end - part.header_begin);
  mime_header_index index(header);
  return mime_decoded_header(header, index, to.text) && part_text(msg, part, to);
}

bool part_text(std::string_view msg, const mime_part_t& part, const text_sinks& to) {
  const std::string_view body = msg.substr(part.body_begin, part.body_size());
  if (part.kind == MIME_LEAF || part.children.empty()) return leaf_text(body, part, to);
  std::size_t at = part.body_begin;
  for (const mime_part_t& child : part.children) {
    if (child.header_begin > at && !raw_text(msg.substr(at, child.header_begin - at), to.text))
      return false;
    if (!whole_part_text(msg, child, to)) return false;
    at = std::max(at, child.body_end);
  }
  return part.body_end <= at || raw_text(msg.substr(at, part.body_end - at), to.text);
}

}  // namespace

bool mime_decoded_body(std::string_view msg, const mime_part_t& part, const mime_text_sink& sink,
                       const mime_text_sink* binary) {
  return part_text(msg, part, text_sinks{sink, binary});
}

int mime_base64_value(char c) {
  return kBase64[static_cast<unsigned char>(c)];
}
