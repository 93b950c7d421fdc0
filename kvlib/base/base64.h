// base64.h - standard Base64 encoding (RFC 4648 alphabet and padding), no decoder.
//
// Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The Base64 text of the NUL-terminated input, on one line; nothing for a null input, an
// empty text for an empty one.
std::optional<std::string> base64enc(const char* input);

// The 6-bit field of n that starts at bit from.
unsigned get6bitsfrom(std::uint32_t n, int from);
