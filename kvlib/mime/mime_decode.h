// mime_decode.h - the text a reader of a message sees: header fields with their RFC 2047
// encoded words decoded, bodies with their base64 or quoted-printable transfer encoding undone,
// and charsets converted to UTF-8 (iconv). What a charset iconv does not know holds stays the
// bytes as written, and so does any byte a conversion cannot take.
//
// The decoders work piece by piece, so a body of any size is decoded in bounded memory. Nothing
// here keeps global state; any thread may call it, each object belonging to one at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime.h"

// How much of a header mime_header_index reads as fields: its first MIME_INDEXED_HEADER bytes
// and MIME_INDEXED_FIELDS fields. The bytes after them are no field's, and the decoded text of
// a header gives them as written.
inline constexpr std::size_t MIME_INDEXED_HEADER = 1 << 20;
inline constexpr std::size_t MIME_INDEXED_FIELDS = 10000;

// Whether iconv can convert text in charset to UTF-8.
bool mime_charset_known(std::string_view charset);

// Converts text in one charset to UTF-8 piece by piece. UTF-8, US-ASCII, no charset and a
// charset iconv does not know pass the bytes unchanged.
class mime_charset_decoder {
 public:
  explicit mime_charset_decoder(std::string_view charset);
  ~mime_charset_decoder();
  mime_charset_decoder(const mime_charset_decoder&) = delete;
  mime_charset_decoder& operator=(const mime_charset_decoder&) = delete;

  // Appends piece converted to out; a sequence cut at the end of piece waits for the next.
  void feed(std::string_view piece, std::string& out);
  // Appends what a cut sequence left, as written.
  void finish(std::string& out);
  // Whether it converts at all (false: every byte passes unchanged).
  bool converts() const { return cd_ != nullptr; }

 private:
  void* cd_ = nullptr;  // the iconv descriptor, null when the bytes pass unchanged
  std::string carry_;
};

// The 6-bit value of a Base64 letter (RFC 4648), or -1 for a byte outside the alphabet.
int mime_base64_value(char c);

// Undoes a Content-Transfer-Encoding piece by piece: base64 (bytes outside its alphabet
// skipped), quoted-printable (soft line breaks joined, "=XX" made the byte; a "=" that starts
// neither stays), and anything else passed unchanged.
class mime_transfer_decoder {
 public:
  explicit mime_transfer_decoder(std::string_view encoding);

  void feed(std::string_view piece, std::string& out);
  // Appends what an unended escape or quantum left.
  void finish(std::string& out);

 private:
  void feed_qp(std::string_view piece, std::string& out);
  void feed_base64(std::string_view piece, std::string& out);
  enum { PLAIN, QP, BASE64 } kind_ = PLAIN;
  std::string pending_;  // QP: a "=" and what followed it; base64: the quantum begun
};

// An unfolded header value with its encoded words decoded to UTF-8. Encoded words separated
// by nothing but blanks are joined (and their bytes converted together, so that a character
// cut between two comes out whole); a word in a charset iconv does not know gives its
// decoded bytes.
std::string mime_decode_words(std::string_view value);

// The fields of one header, found once (within the bounds above) and decoded on first use.
// Keeps views into the text given, which must outlive it; that text may go on past the
// header's empty line (nothing after it is read) or stop before it.
class mime_header_index {
 public:
  explicit mime_header_index(std::string_view header);

  std::size_t size() const { return fields_.size(); }
  // The field's name as written; empty for a line that is no field.
  std::string_view name(std::size_t i) const { return fields_[i].name; }
  // The value unfolded, without its outer blanks (what SENT* dates are read from).
  std::string raw_value(std::size_t i) const;
  // The value unfolded with its encoded words decoded (mime_decode_words), decoded once.
  const std::string& value(std::size_t i);
  // Where the indexed fields end in the text given: at the empty line, or where a bound cut.
  std::size_t indexed_end() const { return end_; }

 private:
  struct field {
    std::string_view name;
    std::string_view raw;  // after the colon, folding included
    std::optional<std::string> decoded;
  };
  std::vector<field> fields_;
  std::size_t end_ = 0;
};

// Receives decoded text piece by piece; returns false to stop the walk.
using mime_text_sink = std::function<bool(std::string_view)>;

// Gives the decoded text of a header (up to and with its empty line) to sink: each field
// index holds as "Name: value\r\n" with its value decoded (a line that is no field as its
// value), then the header's bytes after them as written. index is of header, or of a part of
// it that begins with it. False when sink stopped it.
bool mime_decoded_header(std::string_view header, mime_header_index& index,
                         const mime_text_sink& sink);

// Gives the decoded text of part's body to sink, in order: each leaf's body with its transfer
// encoding undone (text parts also converted from their charset), each inner part's header as
// mime_decoded_header gives it, and what lies between (boundary lines, preamble) as written.
// False when sink stopped it. With binary, the decoded bytes of every leaf whose type is
// neither text, message nor multipart (an image, a zip: bytes in no charset) go to binary
// instead, in their place in that order.
bool mime_decoded_body(std::string_view msg, const mime_part_t& part, const mime_text_sink& sink,
                       const mime_text_sink* binary = nullptr);
