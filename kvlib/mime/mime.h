// mime.h - the structure of one Internet message as an IMAP server shows it: a tree of MIME
// parts with byte ranges, counts and header fields, and the IMAP texts made from it (ENVELOPE,
// BODY, BODYSTRUCTURE, the byte ranges of BODY[section]).
//
// The parser never fails: any byte string (8-bit, NUL bytes, bare LF line ends, no final line
// end, broken or missing boundaries) gives a tree. Ranges are offsets into the bytes given, and
// sizes and line counts are of those bytes, so a caller parses the text it serves
// (mime_normalise). A tree keeps no pointer into the message; every operation that
// needs the bytes takes them again. Nothing here keeps global state; any thread may call it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What bounds the work and the tree on any input: a multipart or message/rfc822 part nested
// deeper than MIME_MAX_DEPTH, or met once MIME_MAX_PARTS parts exist, is not split but shown
// as one text/plain part, and a multipart lists no parts beyond MIME_MAX_PARTS. RFC 2231
// parameters and languages are bounded per field too.
inline constexpr int MIME_MAX_DEPTH = 40;
inline constexpr std::size_t MIME_MAX_PARTS = 2000;

// What bounds the work on a header of any size: its fields are read from its first
// MIME_MAX_HEADER bytes only (a field that runs past them is read up to them), and no more
// than MIME_MAX_FIELDS of them. The bytes beyond are still the header's, served in BODY[HEADER] and
// the whole message, but no structure, ENVELOPE or field list is made of them. An ENVELOPE
// address list holds at most MIME_MAX_ADDRESSES entries (group markers included): the rest is
// left out, and a group cut there is closed.
inline constexpr std::size_t MIME_MAX_HEADER = 1 << 20;
inline constexpr std::size_t MIME_MAX_FIELDS = 10000;
inline constexpr std::size_t MIME_MAX_ADDRESSES = 1000;

// One parameter of Content-Type or Content-Disposition, as IMAP shows it. RFC 2231
// continuations are joined into one parameter; an extended one keeps its "*" name and its
// charset'language'%-encoded value undecoded.
struct mime_param_t {
  std::string name;
  std::string value;
};

enum mime_kind_e { MIME_LEAF, MIME_MULTIPART, MIME_MESSAGE };

// One MIME part; the root part is the whole message. Header ranges include the empty line
// that ends the header (when there is one). The line end before a boundary line belongs to
// the boundary (RFC 2046): a part in a multipart ends before it, in its body or, when it has
// none, in its header.
struct mime_part_t {
  std::size_t header_begin = 0, header_end = 0;
  std::size_t body_begin = 0, body_end = 0;
  std::size_t body_lines = 0;  // line ends (LF) in the body
  mime_kind_e kind = MIME_LEAF;
  std::string type, subtype;  // as written; "text" "plain" when absent or malformed
  std::vector<mime_param_t> params;
  std::optional<std::string> id, description, encoding, md5, location;
  std::optional<std::string> disposition;
  std::vector<mime_param_t> disposition_params;
  std::vector<std::string> languages;
  std::string boundary;  // MIME_MULTIPART: the boundary its parts were split at, if any
  // MIME_MULTIPART: the parts (at least one). MIME_MESSAGE: one, the encapsulated message,
  // whose header is the message's header.
  std::vector<mime_part_t> children;

  std::size_t body_size() const { return body_end - body_begin; }
};

// Parses a whole message. Never fails.
mime_part_t mime_parse(std::string_view msg);

// The message in the form an IMAP server can serve byte for byte: every bare LF made CR LF
// (a final unended line stays unended) and every NUL, which no IMAP string may hold, made the
// byte 0x80. Parse what this returns, so that sizes and ranges are those of what is served.
std::string mime_normalise(std::string_view msg);

// mime_normalise piece by piece: appends piece normalised to out. after_cr says whether the
// byte before piece was a CR, and is left saying so of piece's last byte (false to begin).
void mime_normalise_piece(std::string_view piece, bool& after_cr, std::string& out);

// An IMAP string for s: a quoted string when s is 7-bit text of at most 1024 bytes without
// CR, LF, quote or backslash, else a literal "{n}\r\n" with exactly n bytes. NUL bytes, which IMAP strings
// cannot carry, become U+FFFD.
std::string mime_imap_string(std::string_view s);

// ENVELOPE of a message part (the root, or the child of a MIME_MESSAGE part): the
// parenthesised list of RFC 3501 section 7.4.2, without the word ENVELOPE. Header texts are
// raw (unfolded, no RFC 2047 decoding); a text field given twice counts with its last value,
// an address field given several times with the addresses of all, in order. A display name
// without an address shows as the name with "MISSING_MAILBOX" and "MISSING_DOMAIN".
std::string mime_envelope(std::string_view msg, const mime_part_t& message);

// BODY (extended false) or BODYSTRUCTURE (extended true) of a part, without the word.
std::string mime_bodystructure(std::string_view msg, const mime_part_t& part, bool extended);

// What BODY[label] answers. Either a range of the message (built false) or a text made for the
// answer (HEADER.FIELDS and HEADER.FIELDS.NOT: built true, in text).
struct mime_section_t {
  bool found = false;  // the part exists; when false the answer is the empty string
  bool built = false;
  std::size_t begin = 0, end = 0;
  std::string text;
};

// Resolves a section label: "", "1.2", "1.2.MIME", "HEADER", "2.TEXT", "HEADER.FIELDS (A B)",
// "3.HEADER.FIELDS.NOT (A)"; keywords in any case, field names atoms or quoted strings.
// Returns false when the label is not valid IMAP syntax; a part that does not exist is valid and
// answers empty (found false).
bool mime_section(std::string_view msg, const mime_part_t& root, std::string_view label,
                  mime_section_t* out);

// The value of the first header field named name (any case) of a part's header, unfolded and
// without its outer blanks (e.g. "Received" for INTERNALDATE, or a SEARCH HEADER key); nullopt
// when there is none.
std::optional<std::string> mime_header_value(std::string_view msg, const mime_part_t& part,
                                             std::string_view name);

// The header lines of [begin,end) whose names are (not, when exclude) among names, in
// message order with their folding, each ended by CR LF, followed by the empty line that ends
// the header when [begin,end) ends with one (RFC 3501: not for a message that has no body and
// no empty line). Lines that are no field (no colon) count as fields with names never listed.
std::string mime_header_fields(std::string_view msg, std::size_t begin, std::size_t end,
                               const std::vector<std::string>& names, bool exclude);
