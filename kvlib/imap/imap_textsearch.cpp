// imap_textsearch.cpp - see imap_textsearch.h.
//
// The folding table covers Latin (Latin-1, Extended-A, the regular runs of Extended-B,
// Extended Additional, fullwidth), Greek and Coptic, Cyrillic (with its supplement and
// extensions), Armenian, Georgian, Glagolitic, Deseret, Roman numerals, circled letters and
// the Kelvin, Ångström and Ohm signs. Scripts without case (CJK, Arabic, Hebrew...) need none.
// Greek Extended and Cherokee are not covered: their letters match only in the case written.
#include "imap_textsearch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace {

enum fold_kind_e {
  DELTA,  // every code point of the range maps to itself plus delta
  EVEN,   // pairs: an even code point maps to the next one, an odd one to itself
  ODD,    // pairs: an odd code point maps to the next one
};

struct fold_range {
  std::uint32_t lo, hi;
  fold_kind_e kind;
  std::int32_t delta;
};

// Unicode's simple case folding (CaseFolding.txt, status C and S), sorted by lo.
constexpr fold_range kFolds[] = {
    {0x00B5, 0x00B5, DELTA, 0x03BC - 0x00B5},
    {0x00C0, 0x00D6, DELTA, 32},
    {0x00D8, 0x00DE, DELTA, 32},
    {0x0100, 0x012F, EVEN, 0},
    {0x0132, 0x0137, EVEN, 0},
    {0x0139, 0x0148, ODD, 0},
    {0x014A, 0x0177, EVEN, 0},
    {0x0178, 0x0178, DELTA, 0x00FF - 0x0178},
    {0x0179, 0x017E, ODD, 0},
    {0x017F, 0x017F, DELTA, 's' - 0x017F},
    {0x01C4, 0x01C4, DELTA, 2},
    {0x01C5, 0x01C5, DELTA, 1},
    {0x01C7, 0x01C7, DELTA, 2},
    {0x01C8, 0x01C8, DELTA, 1},
    {0x01CA, 0x01CA, DELTA, 2},
    {0x01CB, 0x01DC, ODD, 0},
    {0x01DE, 0x01EF, EVEN, 0},
    {0x01F1, 0x01F1, DELTA, 2},
    {0x01F2, 0x01F4, EVEN, 0},
    {0x01F8, 0x021F, EVEN, 0},
    {0x0222, 0x0233, EVEN, 0},
    {0x0246, 0x024F, EVEN, 0},
    {0x0345, 0x0345, DELTA, 0x03B9 - 0x0345},
    {0x0370, 0x0373, EVEN, 0},
    {0x0376, 0x0376, DELTA, 1},
    {0x037F, 0x037F, DELTA, 0x03F3 - 0x037F},
    {0x0386, 0x0386, DELTA, 0x03AC - 0x0386},
    {0x0388, 0x038A, DELTA, 37},
    {0x038C, 0x038C, DELTA, 0x03CC - 0x038C},
    {0x038E, 0x038F, DELTA, 63},
    {0x0391, 0x03A1, DELTA, 32},
    {0x03A3, 0x03AB, DELTA, 32},
    {0x03C2, 0x03C2, DELTA, 1},
    {0x03CF, 0x03CF, DELTA, 0x03D7 - 0x03CF},
    {0x03D0, 0x03D0, DELTA, 0x03B2 - 0x03D0},
    {0x03D1, 0x03D1, DELTA, 0x03B8 - 0x03D1},
    {0x03D5, 0x03D5, DELTA, 0x03C6 - 0x03D5},
    {0x03D6, 0x03D6, DELTA, 0x03C0 - 0x03D6},
    {0x03D8, 0x03EF, EVEN, 0},
    {0x03F0, 0x03F0, DELTA, 0x03BA - 0x03F0},
    {0x03F1, 0x03F1, DELTA, 0x03C1 - 0x03F1},
    {0x03F4, 0x03F4, DELTA, 0x03B8 - 0x03F4},
    {0x03F5, 0x03F5, DELTA, 0x03B5 - 0x03F5},
    {0x03F7, 0x03F7, DELTA, 1},
    {0x03F9, 0x03F9, DELTA, 0x03F2 - 0x03F9},
    {0x03FA, 0x03FA, DELTA, 1},
    {0x03FD, 0x03FF, DELTA, -130},
    {0x0400, 0x040F, DELTA, 80},
    {0x0410, 0x042F, DELTA, 32},
    {0x0460, 0x0481, EVEN, 0},
    {0x048A, 0x04BF, EVEN, 0},
    {0x04C0, 0x04C0, DELTA, 15},
    {0x04C1, 0x04CE, ODD, 0},
    {0x04D0, 0x052F, EVEN, 0},
    {0x0531, 0x0556, DELTA, 48},
    {0x10A0, 0x10C5, DELTA, 7264},
    {0x10C7, 0x10C7, DELTA, 7264},
    {0x10CD, 0x10CD, DELTA, 7264},
    {0x1E00, 0x1E95, EVEN, 0},
    {0x1E9B, 0x1E9B, DELTA, 0x1E61 - 0x1E9B},
    {0x1E9E, 0x1E9E, DELTA, 0x00DF - 0x1E9E},
    {0x1EA0, 0x1EFF, EVEN, 0},
    {0x2126, 0x2126, DELTA, 0x03C9 - 0x2126},
    {0x212A, 0x212A, DELTA, 'k' - 0x212A},
    {0x212B, 0x212B, DELTA, 0x00E5 - 0x212B},
    {0x2132, 0x2132, DELTA, 0x214E - 0x2132},
    {0x2160, 0x216F, DELTA, 16},
    {0x2183, 0x2183, DELTA, 1},
    {0x24B6, 0x24CF, DELTA, 26},
    {0x2C00, 0x2C2F, DELTA, 48},
    {0x2C80, 0x2CE3, EVEN, 0},
    {0xA640, 0xA66D, EVEN, 0},
    {0xA680, 0xA69B, EVEN, 0},
    {0xFF21, 0xFF3A, DELTA, 32},
    {0x10400, 0x10427, DELTA, 40},
};

std::uint32_t fold_code_point(std::uint32_t cp) {
  const fold_range* r =
      std::upper_bound(std::begin(kFolds), std::end(kFolds), cp,
                       [](std::uint32_t c, const fold_range& f) { return c < f.lo; });
  if (r == std::begin(kFolds)) return cp;
  --r;
  if (cp > r->hi) return cp;
  switch (r->kind) {
    case DELTA:
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(cp) + r->delta);
    case EVEN:
      return cp % 2 == 0 ? cp + 1 : cp;
    case ODD:
      return cp % 2 == 1 ? cp + 1 : cp;
  }
  return cp;
}

// Writes cp in UTF-8 at d; returns the end of what it wrote.
char* put_utf8(std::uint32_t cp, char* d) {
  if (cp < 0x80) {
    *d++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *d++ = static_cast<char>(0xC0 | (cp >> 6));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *d++ = static_cast<char>(0xE0 | (cp >> 12));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *d++ = static_cast<char>(0xF0 | (cp >> 18));
    *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *d++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return d;
}

// The length of the UTF-8 sequence a lead byte begins; 0 for a byte that begins none.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Every byte folded alone, or kSequence for the lead bytes of the sequences that may have a
// folding (those of the code points of kFolds): A-Z made a-z, and every other byte (the rest
// of ASCII, continuation bytes, the leads of scripts without a folding, bytes that are no
// UTF-8) kept as it is, since the sequences it belongs to fold to themselves.
constexpr std::uint16_t kSequence = 0x100;

constexpr std::array<std::uint16_t, 256> kByteFolds = [] {
  std::array<std::uint16_t, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = static_cast<std::uint16_t>(c);
  for (unsigned c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::uint16_t>(c + 32);
  for (const fold_range& f : kFolds) {
    // The lead bytes of the UTF-8 sequences of f.lo to f.hi.
    const auto lead = [](std::uint32_t cp) {
      if (cp < 0x800) return 0xC0 | (cp >> 6);
      if (cp < 0x10000) return 0xE0 | (cp >> 12);
      return 0xF0 | (cp >> 18);
    };
    for (unsigned b = lead(f.lo); b <= lead(f.hi); ++b) t[b] = kSequence;
  }
  return t;
}();

// The length of the run of ASCII bytes at the start of s.
std::size_t ascii_run(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

// Writes n bytes of s at d with A-Z made a-z; a loop the compiler vectorises.
void fold_ascii(const unsigned char* s, std::size_t n, char* d) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = s[i];
    d[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
}

// Folds what s holds; returns the bytes left at its end that begin a cut sequence.
std::size_t fold_some(const unsigned char* s, std::size_t n, std::string& out) {
  // A folding is never longer than twice its sequence (4 bytes at most, from 2 at least).
  const std::size_t at = out.size();
  out.resize(at + 2 * n);
  char* const begin = out.data() + at;
  char* d = begin;
  std::size_t i = 0;
  std::size_t left = 0;
  while (i < n) {
    // A run of ASCII at once, then the bytes beyond ASCII through the table up to the next
    // ASCII or the next lead of a sequence that may fold.
    const std::size_t run = ascii_run(s + i, n - i);
    fold_ascii(s + i, run, d);
    i += run;
    d += run;
    std::uint16_t f = 0;
    for (; i < n && s[i] >= 0x80 && (f = kByteFolds[s[i]]) != kSequence; ++i)
      *d++ = static_cast<char>(f);
    if (i < n && s[i] < 0x80) continue;
    if (i == n) break;
    const std::size_t len = sequence_length(s[i]);
    if (i + len > n) {
      bool continues = true;  // only a real beginning waits for the next piece
      for (std::size_t j = i + 1; j < n; ++j) continues = continues && (s[j] & 0xC0) == 0x80;
      if (continues) {
        left = n - i;
        break;
      }
    }
    std::uint32_t cp = s[i] & (0xFF >> (len + 1));
    std::size_t j = 1;
    for (; j < len && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j)
      cp = (cp << 6) | (s[i + j] & 0x3F);
    if (j < len) {  // not a whole sequence: the lead byte as written
      *d++ = static_cast<char>(s[i++]);
      continue;
    }
    const std::uint32_t folded = fold_code_point(cp);
    if (folded == cp)
      d = std::copy(s + i, s + i + len, d);
    else
      d = put_utf8(folded, d);
    i += len;
  }
  out.resize(at + static_cast<std::size_t>(d - begin));
  return left;
}

}  // namespace

void imap_folder::feed(std::string_view piece, std::string& out) {
  if (!carry_.empty()) {
    // carry_ begins a character: complete it from the continuation bytes piece starts with.
    const std::size_t need = sequence_length(static_cast<unsigned char>(carry_[0])) - carry_.size();
    std::size_t got = 0;
    while (got < need && got < piece.size() && (piece[got] & 0xC0) == 0x80) ++got;
    carry_.append(piece.substr(0, got));
    piece.remove_prefix(got);
    if (got < need && piece.empty()) return;  // still cut
    if (got == need)
      fold_some(reinterpret_cast<const unsigned char*>(carry_.data()), carry_.size(), out);
    else
      out += carry_;  // not a character after all: as written
    carry_.clear();
  }
  const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t left = fold_some(s, piece.size(), out);
  carry_.assign(piece.substr(piece.size() - left));
}

void imap_folder::finish(std::string& out) {
  out += carry_;
  carry_.clear();
}

std::string imap_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  imap_folder f;
  f.feed(text, out);
  f.finish(out);
  return out;
}

void imap_fold_ascii(std::string_view bytes, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + bytes.size());
  fold_ascii(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data() + at);
}

imap_text_finder::imap_text_finder(std::string_view needle) : needle_(imap_fold(needle)) {
  reset();
}

void imap_text_finder::reset() {
  tail_.clear();
  found_ = needle_.empty();
}

bool imap_text_finder::in(std::string_view text) const {
  return needle_.empty() ||
         ::memmem(text.data(), text.size(), needle_.data(), needle_.size()) != nullptr;
}

bool imap_text_finder::feed(std::string_view folded) {
  if (found_) return true;
  const std::size_t keep = needle_.size() - 1;
  if (!tail_.empty()) {
    // A match that begins in the tail ends within the first keep bytes of this piece.
    const std::string window = tail_ + std::string(folded.substr(0, keep));
    if (in(window)) return found_ = true;
  }
  if (in(folded)) return found_ = true;
  if (folded.size() >= keep) {
    tail_.assign(folded.substr(folded.size() - keep));
  } else {
    tail_ += folded;
    if (tail_.size() > keep) tail_.erase(0, tail_.size() - keep);
  }
  return false;
}
