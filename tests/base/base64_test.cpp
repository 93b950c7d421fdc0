// base64_test.cpp - the Base64 encoder against the standard's alphabet and padding.
#include "base64.h"

#include <gtest/gtest.h>

namespace {

// Lets a missing result show up as a plain mismatch instead of dereferencing an empty optional.
std::string to_string(const std::optional<std::string>& s) {
  return s ? *s : "<null>";
}

TEST(Base64, EncodesLikeTheStandard) {
  static const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff", "/w=="},          // high bytes are unsigned octets
      {"\xfb\xff\xbf", "+/+/"},  // the last two letters of the alphabet
      {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.out, to_string(base64enc(c.in)));
  }
}

TEST(Base64, NullGivesNothingAndEmptyGivesEmptyText) {
  EXPECT_FALSE(base64enc(nullptr).has_value());
  auto e = base64enc("");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ("", *e);
}

TEST(Base64, LongInputStaysOnOneLine) {
  // Every started group of three bytes gives four characters: 100 bytes make 34 groups, hence 136.
  // The 57-byte case fills exactly the 76 characters at which MIME encoders break lines.
  static const struct {
    std::size_t in;
    std::size_t out;
  } cases[] = {{57, 76}, {100, 136}, {3000, 4000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto out = base64enc(std::string(c.in, 'x').c_str());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(c.out, out->size());
    EXPECT_EQ(std::string::npos, out->find_first_of("\r\n"));
  }
}

// The second argument is a right shift, after which the low six bits are kept: 0x040000 shifted by
// 18 is 1. The last case has bits set only above those six, so it fails without the mask.
TEST(Base64, Get6BitsFrom) {
  EXPECT_EQ(0x3fu, get6bitsfrom(0xffffffu, 18));
  EXPECT_EQ(0x01u, get6bitsfrom(0x040000u, 18));
  EXPECT_EQ(0x2au, get6bitsfrom(0x2au << 6, 6));
  EXPECT_EQ(0x00u, get6bitsfrom(0xffffffc0u, 0));
}

}  // namespace
