// base64.cpp - see base64.h.
#include "base64.h"

#include <cstring>

namespace {
// Encodes a C string as padded base64, packing three bytes at a time into a 24-bit number and
// looking up each of its 6-bit digits in this table.
const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

unsigned get6bitsfrom(std::uint32_t n, int from) {
  return (n >> from) & 0x3f;
}

// Null gives nothing, while an empty string gives an empty one.
std::optional<std::string> base64enc(const char* input) {
  if (input == nullptr) return std::nullopt;
  const std::size_t n = std::strlen(input);
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(input);
  for (std::size_t i = 0; i < n; i += 3) {
    const std::size_t left = n - i;
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (left > 1) v |= std::uint32_t{in[i + 1]} << 8;
    if (left > 2) v |= in[i + 2];
    out += table[get6bitsfrom(v, 18)];
    out += table[get6bitsfrom(v, 12)];
    // Missing bytes become padding: "Ma" packs to 0x4D6100, whose digits 19, 22 and 4 give "TWE=".
    out += left > 1 ? table[get6bitsfrom(v, 6)] : '=';
    out += left > 2 ? table[get6bitsfrom(v, 0)] : '=';
  }
  return out;
}
