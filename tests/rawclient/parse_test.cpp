/*
 * Checks the two parsers that turn typed text into bytes, ParseHexString and ParseEscaped, with
 * tables of inputs and expected outcomes. Each parser gives back either the bytes or an error, and
 * the exact error text is pinned down. They differ on empty input: it is an error for hex text but
 * a valid, empty result for escaped text.
 */
#include <gtest/gtest.h>

#include "rawclient/client.hpp"

namespace tq::rawclient {
namespace {

// Copies by range, so zero bytes stay in the string and count in comparisons.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(RawParseHex, AcceptedForms) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"48 65 6c 6c 6f", "Hello"},
      {"0x48 0x65 0x6C 0x6C 0x6F", "Hello"},
      {"48656C6C6F", "Hello"},
      {"  48\t65\n6c\r6c 6F  ", "Hello"},
      {"48\xE3\x80\x80" "65", "He"},  // an ideographic space is white space too
      {"0X480x65", "He"},
      {"0x", ""},
      {"ff00", std::string("\xff\x00", 2)},
  };
  for (const auto& c : cases) {
    auto got = ParseHexString(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(Text(*got), c.out) << c.in;
  }
}

TEST(RawParseHex, Errors) {
  // A bad character wins over an odd digit count: "12 4g" has three digits, yet the error names
  // 'g'. In the message a control byte shows as an escape and a byte that is not UTF-8 as U+FFFD.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", "empty hex string"},
      {" \t\n", "empty hex string"},
      {"123", "hex string has odd number of digits"},
      {"12:34", "invalid character in hex string: ':'"},
      {"12,34", "invalid character in hex string: ','"},
      {"zz", "invalid character in hex string: 'z'"},
      {"zz 12", "invalid character in hex string: 'z'"},  // never a zero byte in its place
      {"12 4g", "invalid character in hex string: 'g'"},
      {"4\xC3\xA9", "invalid character in hex string: '\xC3\xA9'"},
      {"41\x01", "invalid character in hex string: '\\x01'"},
      {"41\xFF", "invalid character in hex string: '\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) {
    auto got = ParseHexString(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.err) << testing::PrintToString(c.in);
  }
}

TEST(RawParseEscaped, BytesAndErrors) {
  // The expected "\0" "12" is split because "\012" would be a single octal escape in C++.
  struct Ok {
    std::string in, out;
  } oks[] = {
      {"a\\x41\\n", "aA\n"},
      {"\\0\\r\\t\\\\\\X7f\\xfF", std::string("\0\r\t\\\x7f\xff", 6)},
      {"\\012", std::string("\0" "12", 3)},  // no octal after \0
      {"\xC3\xA9\xFF", "\xC3\xA9\xFF"},
      {"", ""},
  };
  for (const auto& c : oks) {
    auto got = ParseEscaped(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(Text(*got), c.out) << c.in;
  }
  // Positions are byte offsets of the backslash. Fewer than two characters after \x is
  // "incomplete"; two that are not both hex digits are "invalid" and get quoted.
  struct Bad {
    std::string in, err;
  } bads[] = {
      {"abc\\", "trailing backslash at position 3"},
      {"\\q", "unknown escape sequence \\q at position 0"},
      {"ab\\\xC3\xA9", "unknown escape sequence \\\xC3\xA9 at position 2"},
      {"\\x4", "incomplete \\x escape at position 0"},
      {"ok\\x", "incomplete \\x escape at position 2"},
      {"\\xZZ", "invalid \\x escape at position 0: ZZ"},
      {"\\x4g", "invalid \\x escape at position 0: 4g"},
  };
  for (const auto& c : bads) {
    auto got = ParseEscaped(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().Text(), c.err);
  }
}

}  // namespace
}  // namespace tq::rawclient
