// mime_decode_test.cpp - the decoded text of messages: encoded words, transfer encodings and
// charsets, each fed whole and cut at every byte, and the walk over a message's parts.
#include "mime_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a piece-by-piece decoder gives for text cut at one place (at npos: not cut).
template <class decoder>
std::string decode_cut(const std::string& arg, const std::string& text, std::size_t cut) {
  decoder d(arg);
  std::string out;
  if (cut == std::string::npos) {
    d.feed(text, out);
  } else {
    d.feed(text.substr(0, cut), out);
    d.feed(text.substr(cut), out);
  }
  d.finish(out);
  return out;
}

// The decoder gives want for text whole and for text cut at every byte.
template <class decoder>
void expect_decodes(const std::string& arg, const std::string& text, const std::string& want) {
  EXPECT_EQ(want, decode_cut<decoder>(arg, text, std::string::npos));
  for (std::size_t cut = 0; cut <= text.size(); ++cut)
    EXPECT_EQ(want, decode_cut<decoder>(arg, text, cut)) << "cut at " << cut;
}

TEST(MimeDecode, EncodedWords) {
  static const struct {
    const char* value;
    const char* text;
  } cases[] = {
      {"=?iso-8859-1?q?Z=FCrich?=", "Z\xC3\xBCrich"},
      {"=?UTF-8?B?WsO8cmljaA==?=", "Z\xC3\xBCrich"},
      {"=?utf-8?Q?hello_world?=", "hello world"},
      // A character cut between two words comes out whole; the blanks between words go.
      {"=?utf-8?q?Z=C3?= =?utf-8?q?=BCrich?=", "Z\xC3\xBCrich"},
      {"=?utf-8?q?Z=C3?=\t  =?UTF-8?q?=BCrich?=", "Z\xC3\xBCrich"},
      // Blanks next to plain text stay.
      {"Re: =?utf-8?q?caf=C3=A9?= ok", "Re: caf\xC3\xA9 ok"},
      // Words in two charsets, each converted.
      {"=?iso-8859-1?q?a=E9?= =?utf-8?q?=C3=A9?=", "a\xC3\xA9\xC3\xA9"},
      {"=?windows-1252?Q?=80_5?=", "\xE2\x82\xAC 5"},
      {"=?iso-2022-jp?B?GyRCJEskWyRzGyhC?=", "\xE3\x81\xAB\xE3\x81\xBB\xE3\x82\x93"},
      // RFC 2231 lets a charset carry a language.
      {"=?utf-8*en?q?hi?=", "hi"},
      // A charset iconv does not know gives the decoded bytes.
      {"=?x-no-such?q?caf=E9?=", "caf\xE9"},
      // Not encoded words: as written.
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      {"=?utf-8?q?not closed", "=?utf-8?q?not closed"},
      {"=?utf-8?q?a b?=", "=?utf-8?q?a b?="},
      {"a = b =?", "a = b =?"},
      {"=?utf-8?q?bad=ZZ?=", "bad=ZZ"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.text, mime_decode_words(c.value));
  }
}

// The bytes 0 to 255 in order, and in base64 in lines of 76 letters.
std::string every_byte() {
  std::string bytes;
  for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
  return bytes;
}

std::string base64_every_byte() {
  const std::string text =
      "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BB"
      "QkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKD"
      "hIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TF"
      "xsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
  std::string lines;
  for (std::size_t at = 0; at < text.size(); at += 76) lines += text.substr(at, 76) + "\r\n";
  return lines;
}

TEST(MimeDecode, TransferEncodingsWholeAndInPieces) {
  static const struct {
    const char* encoding;
    std::string text;
    std::string decoded;
  } cases[] = {
      {"quoted-printable", "caf=C3=A9 =3D ok", "caf\xC3\xA9 = ok"},
      // Soft line breaks, after blanks too, and with a bare LF.
      {"Quoted-Printable", "secret=\r\nword", "secretword"},
      {"quoted-printable", "secret= \t\r\nword", "secretword"},
      {"quoted-printable", "secret=\nword\r\n", "secretword\r\n"},
      // A "=" that starts nothing stays.
      {"quoted-printable", "a=ZZ b=\r", "a=ZZ b=\r"},
      {"quoted-printable", "100=", "100="},
      {"quoted-printable", "x=4", "x=4"},
      {"quoted-printable", "= x", "= x"},
      {"base64", "VGhlIHNlY3JldHdvcmQgaXMgaGVyZS4NCg==", "The secretword is here.\r\n"},
      {"BASE64", "VGhlIHNl\r\nY3JldHdv\r\ncmQ=\r\n", "The secretword"},
      {"base64", "Zm9v\r\n!!Zm9v", "foofoo"},  // bytes outside the alphabet skipped
      {"base64", "Zg==Zm8=", "ffo"},           // padding ends a quantum; more may follow
      {"base64", "Zm9vY", "foo"},              // a lone character makes no byte
      // Whole quanta, then quanta cut by line ends, by a stray byte and by padding.
      {"base64", "Zm9vYmFy\r\nYmF6", "foobarbaz"},
      {"base64", "Zm9\r\nvYmFyYmF6", "foobarbaz"},
      {"base64", "Zm9vY*mFyYmF6", "foobarbaz"},
      {"base64", "Zm=9vYm", "f\xF6\xF6&"},
      {"base64", base64_every_byte(), every_byte()},
      {"7bit", "a=20b", "a=20b"},
      {"", "as is =C3", "as is =C3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + (": " + c.text));
    expect_decodes<mime_transfer_decoder>(c.encoding, c.text, c.decoded);
  }
}

TEST(MimeDecode, CharsetsWholeAndInPieces) {
  static const struct {
    const char* charset;
    std::string text;
    std::string utf8;
  } cases[] = {
      {"iso-8859-1", "Z\xFCrich", "Z\xC3\xBCrich"},
      {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"utf-16le", std::string("Z\0\xFC\0", 4), "Z\xC3\xBC"},
      {"shift_jis", "\x82\xA0", "\xE3\x81\x82"},
      // A byte the charset cannot hold stays as written; the rest is converted.
      {"utf-16le", std::string("Z\0\xFC", 3), "Z\xFC"},
      {"shift_jis", "\xA0\x82\xA0", "\xA0\xE3\x81\x82"},
      // Passed unchanged: UTF-8, ASCII (8-bit bytes too), none, unknown.
      {"utf-8", "Z\xC3\xBCrich \xFF", "Z\xC3\xBCrich \xFF"},
      {"us-ascii", "Z\xFCrich", "Z\xFCrich"},
      {"", "Z\xFCrich", "Z\xFCrich"},
      {"x-no-such", "Z\xFCrich", "Z\xFCrich"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    expect_decodes<mime_charset_decoder>(c.charset, c.text, c.utf8);
  }
  for (const char* known : {"UTF-8", "US-ASCII", "ISO-8859-1", "windows-1252", "KOI8-R"})
    EXPECT_TRUE(mime_charset_known(known)) << known;
  for (const std::string& unknown :
       {std::string("X-NO-SUCH"), std::string("UTF-9"), std::string("LATIN1\0x", 8)})
    EXPECT_FALSE(mime_charset_known(unknown)) << unknown;
}

// Everything the walk gives, and how many pieces.
std::string body_text(const std::string& msg, std::size_t* pieces = nullptr) {
  std::string all;
  std::size_t n = 0;
  mime_decoded_body(msg, mime_parse(msg), [&](std::string_view p) {
    all += p;
    ++n;
    return true;
  });
  if (pieces) *pieces = n;
  return all;
}

TEST(MimeDecode, BodyOfEveryPartInOrder) {
  const std::string msg =
      "Subject: x\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n"
      "\r\n"
      "preamble\r\n"
      "--b\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "VGhlIHNlY3JldHdvcmQgaXMgaGVyZS4NCg==\r\n"
      "--b\r\n"
      "Content-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n"
      "\r\n"
      "Gr=FC=DFe, soft=\r\nbreak\r\n"
      "--b\r\n"
      "Content-Type: application/octet-stream; charset=iso-8859-1\r\n"
      "\r\n"
      "raw \xFC\r\n"
      "--b\r\n"
      "Content-Type: message/rfc822\r\n"
      "\r\n"
      "Subject: =?utf-8?q?inner_=C3=A9?=\r\n"
      "\r\n"
      "inner body\r\n"
      "--b--\r\n";
  const std::string text = body_text(msg);
  const char* const in_order[] = {
      "preamble\r\n--b\r\n",
      "Content-Transfer-Encoding: base64\r\n",
      "The secretword is here.\r\n",
      "Content-Type: text/plain; charset=iso-8859-1\r\n",
      "Gr\xC3\xBC\xC3\x9F"
      "e, softbreak",
      "raw \xFC",  // only text parts are converted from their charset
      "Subject: inner \xC3\xA9\r\n",
      "inner body",
      "--b--",
  };
  std::size_t at = 0;
  for (const char* want : in_order) {
    const std::size_t found = text.find(want, at);
    ASSERT_NE(std::string::npos, found) << want << " after " << at << " in " << text;
    at = found;
  }
  EXPECT_EQ(std::string::npos, text.find("VGhl")) << "the base64 text itself is gone";
}

TEST(MimeDecode, BytesInNoCharsetGoToTheirOwnSink) {
  const std::string msg =
      "Content-Type: multipart/mixed; boundary=b\r\n"
      "\r\n"
      "--b\r\n"
      "\r\n"
      "default text\r\n"
      "--b\r\n"
      "Content-Type: image/png\r\n"
      "Content-Transfer-Encoding: base64\r\n"
      "\r\n"
      "UE5HIMOcIFNlY3JldFdvcmQ=\r\n"
      "--b\r\n"
      "Content-Type: message/delivery-status\r\n"
      "\r\n"
      "Status: 5.0.0\r\n"
      "--b\r\n"
      "Content-Type: Application/Octet-Stream\r\n"
      "\r\n"
      "raw\r\n"
      "--b--\r\n";
  // Everything in one stream, the bytes in no charset in brackets.
  std::string both;
  const mime_text_sink binary = [&](std::string_view p) {
    both += "[" + std::string(p) + "]";
    return true;
  };
  EXPECT_TRUE(mime_decoded_body(
      msg, mime_parse(msg),
      [&](std::string_view p) {
        both += p;
        return true;
      },
      &binary));
  std::string want = body_text(msg);
  for (const std::string bytes : {"PNG \xC3\x9C SecretWord", "raw"}) {
    const std::size_t at = want.find(bytes);
    ASSERT_NE(std::string::npos, at) << bytes;
    want.replace(at, bytes.size(), "[" + bytes + "]");
  }
  EXPECT_EQ(want, both);
}

TEST(MimeDecode, LargeBodiesComeInPiecesAndTheSinkCanStop) {
  std::string msg = "Content-Transfer-Encoding: base64\r\n\r\n";
  for (int i = 0; i < 20000; ++i) msg += "YWJjZGVmZ2hpamts\r\n";  // "abcdefghijkl"
  std::size_t pieces = 0;
  const std::string text = body_text(msg, &pieces);
  EXPECT_EQ(20000u * 12, text.size());
  EXPECT_GT(pieces, 3u) << "decoded in blocks, not whole";
  std::size_t seen = 0;
  EXPECT_FALSE(mime_decoded_body(msg, mime_parse(msg), [&](std::string_view) {
    ++seen;
    return false;
  }));
  EXPECT_EQ(1u, seen);
}

// The decoded text of a header with its index.
std::string header_text(const std::string& header, mime_header_index& index) {
  std::string text;
  EXPECT_TRUE(mime_decoded_header(header, index, [&](std::string_view p) {
    text += p;
    return true;
  }));
  return text;
}

TEST(MimeDecode, HeaderIndexReadsTheFirstMebibyteAsFields) {
  std::string header = "Subject: =?utf-8?q?caf=C3=A9?=\r\nTo: a@example.com,\r\n b@example.com\r\n";
  const std::string filler =
      "X-Filler: " + std::string(200, 'f') + "\r\n";  // fewer fields than indexed
  while (header.size() < MIME_INDEXED_HEADER + 1000) header += filler;
  header += "X-Late: lateword\r\n\r\n";
  mime_header_index index(header);
  ASSERT_GT(index.size(), 2u);
  EXPECT_EQ("Subject", index.name(0));
  EXPECT_EQ("caf\xC3\xA9", index.value(0));
  EXPECT_EQ("=?utf-8?q?caf=C3=A9?=", index.raw_value(0));
  EXPECT_EQ("a@example.com, b@example.com", index.value(1));
  for (std::size_t i = 0; i < index.size(); ++i) EXPECT_NE("X-Late", index.name(i));
  EXPECT_EQ(MIME_INDEXED_HEADER, index.indexed_end());
  const std::string text = header_text(header, index);
  EXPECT_TRUE(text.starts_with("Subject: caf\xC3\xA9\r\nTo: a@example.com, b@example.com\r\n"));
  EXPECT_TRUE(text.ends_with("X-Late: lateword\r\n\r\n")) << "the rest as written";

  // An index of the header's first bytes: the header's bytes after them as written.
  mime_header_index part(std::string_view(header).substr(0, 5000));
  EXPECT_EQ(5000u, part.indexed_end());
  const std::string from_part = header_text(header, part);
  EXPECT_TRUE(from_part.starts_with("Subject: caf\xC3\xA9\r\n"));
  EXPECT_EQ(header.substr(5000), from_part.substr(from_part.size() - (header.size() - 5000)));

  // A header of more fields than are indexed; the text given may go on into the body.
  std::string many;
  for (std::size_t i = 0; i < MIME_INDEXED_FIELDS + 3; ++i)
    many += "A: " + std::to_string(i) + "\r\n";
  const std::string with_body = many + "\r\nthe body\r\n";
  mime_header_index fields(with_body);
  EXPECT_EQ(MIME_INDEXED_FIELDS, fields.size());
  EXPECT_TRUE(header_text(many + "\r\n", fields)
                  .ends_with("A: " + std::to_string(MIME_INDEXED_FIELDS + 2) + "\r\n\r\n"));

  const std::string small = "Subject: s\r\n\r\nbody";
  mime_header_index one(small);
  EXPECT_EQ(1u, one.size());
  EXPECT_EQ("Subject: s\r\n\r\n", header_text(small.substr(0, 14), one));
}

}  // namespace
