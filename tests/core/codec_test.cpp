/*
 * Checks the Base64 and hex codecs, random UUIDs and the UTF-8 aware string helpers against fixed
 * inputs, malformed ones included.
 */
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"

namespace tq {
namespace {

TEST(Base64, FourFormsRoundTrip) {
  // The length is given because the third byte is NUL, which would otherwise end the string after
  // two bytes.
  const std::string data("\xfb\xff\x00hello?>", 10);
  struct Case {
    B64 form;
    std::string want;
  } cases[] = {
      {B64::Std, "+/8AaGVsbG8/Pg=="},
      {B64::URL, "-_8AaGVsbG8_Pg=="},
      {B64::RawStd, "+/8AaGVsbG8/Pg"},
      {B64::RawURL, "-_8AaGVsbG8_Pg"},
  };
  for (const auto& c : cases) {
    std::string enc = Base64Encode(std::string_view(data.data(), 10), c.form);
    EXPECT_EQ(enc, c.want);
    auto dec = Base64Decode(enc, c.form);
    ASSERT_TRUE(dec);
    EXPECT_EQ(AsText(*dec), std::string_view(data.data(), 10));
  }
}

TEST(Base64, RejectsMalformed) {
  for (std::string bad : {"abc", "ab=c", "a===", "ab!d", "ab="}) EXPECT_FALSE(Base64Decode(bad)) << bad;
  EXPECT_FALSE(Base64Decode("-_8A", B64::Std));
  EXPECT_FALSE(Base64Decode("+/8A", B64::URL));
  // Q is 010000 and R is 010001: the first eight bits make 0x41 and 0001 is left over, where QQ==
  // leaves 0000.
  EXPECT_FALSE(Base64Decode("QR==", B64::Std));  // non-zero trailing bits
  EXPECT_TRUE(Base64Decode("", B64::Std));
}

TEST(Hex, Codec) {
  EXPECT_EQ(HexEncode(std::string_view("\x01\xab")), "01ab");
  EXPECT_EQ(*HexDecode("01AB"), (Bytes{1, 0xab}));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(UUID, Version4Form) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(IsUUID(a));
  EXPECT_NE(a, b);
  // Counting hyphens, character 14 holds the version and character 19 the variant, whose top bits
  // 10 allow 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(Strings, TrimSpaceIsUnicodeAware) {
  EXPECT_EQ(TrimSpace(" \t\xc2\xa0x y\xe3\x80\x80\n"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  // The invalid byte becomes U+FFFD, three bytes in UTF-8.
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace tq
