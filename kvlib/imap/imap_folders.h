// imap_folders.h - mailbox names of the IMAP side: modified UTF-7 (RFC 3501 section 5.1.3) to
// and from UTF-8, the rules a folder name must keep, and the matching of LIST patterns.
//
// Pure functions on values: any thread may call them. Folder names are UTF-8 everywhere inside
// Karvel; only the wire carries modified UTF-7.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Limits on a folder name: bytes (of UTF-8) in one level, levels.
inline constexpr std::size_t IMAP_FOLDER_LEVEL_MAX = 200;
inline constexpr std::size_t IMAP_FOLDER_LEVELS_MAX = 10;

// The UTF-8 of a name in modified UTF-7; nullopt when it is not well formed: a byte outside
// printable US-ASCII, an unended or empty-but-for-padding base64 run, bits left over, a lone or
// reversed surrogate, or a printable US-ASCII character (or "&") encoded in base64.
std::optional<std::string> imap_mutf7_decode(std::string_view wire);

// A UTF-8 name (valid UTF-8, as imap_mutf7_decode gives) in modified UTF-7.
std::string imap_mutf7_encode(std::string_view utf8);

// Why name (UTF-8) cannot be a folder of Karvel's own, or empty when it can: at most
// IMAP_FOLDER_LEVELS_MAX levels of 1 to IMAP_FOLDER_LEVEL_MAX bytes joined by "/", none of
// them "." or "..", no control characters and no LIST wildcards ("*", "%"), and nothing in or
// under INBOX (in any case).
std::string imap_folder_name_problem(std::string_view name);

// Whether a LIST pattern ('*' any text, '%' any text without '/') names name. Both are
// compared as given (the caller decodes the pattern); "INBOX" matches without regard to case.
// Time in proportion to the pattern's length times the name's, whatever the pattern.
bool imap_list_match(std::string_view pattern, std::string_view name);
