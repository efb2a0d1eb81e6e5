/*
 * Converts two text notations into raw bytes: plain hex digits, and text with backslash escapes.
 * Both parsers share one digit decoder and return either the complete byte sequence or an error,
 * so a caller does not see a partial result.
 */
#include "core/format.hpp"
#include "core/strings.hpp"
#include "rawclient/client.hpp"

namespace tq::rawclient {
namespace {

// Returns -1 for anything that is not a hex digit. The parameter is a whole code point, so U+0141
// is not cut down to its low byte and mistaken for 'A'.
int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

}  // namespace

Result<Bytes> ParseHexString(std::string_view input) {
  std::string_view trimmed = TrimSpace(input);
  if (trimmed.empty()) return Fail("empty hex string");
  // Prefixes are removed wherever they occur, so "0x1F 0x2a" reads the same as "1F2a".
  std::string s = ReplaceAll(ReplaceAll(trimmed, "0x", ""), "0X", "");
  std::vector<int> digits;
  digits.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 0;
    char32_t r = DecodeRune(std::string_view(s).substr(i), n);
    i += n;
    if (IsUnicodeSpace(r)) continue;
    int v = HexValue(r);
    // A byte that is not UTF-8 is shown as the replacement character.
    if (v < 0) return Failf("invalid character in hex string: %q", r);
    digits.push_back(v);
  }
  if (digits.size() % 2 != 0) return Fail("hex string has odd number of digits");
  Bytes out;
  out.reserve(digits.size() / 2);
  // Digits pair up across white space: "4 1" gives 4 << 4 | 1 = 0x41.
  for (size_t k = 0; k < digits.size(); k += 2) out.push_back(uint8_t(digits[k] << 4 | digits[k + 1]));
  return out;
}

Result<Bytes> ParseEscaped(std::string_view s) {
  Bytes out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out.push_back(uint8_t(s[i]));
      continue;
    }
    if (i + 1 >= s.size()) return Failf("trailing backslash at position %d", i);
    char c = s[i + 1];
    switch (c) {
      case '0': out.push_back(0); ++i; continue;
      case 'n': out.push_back('\n'); ++i; continue;
      case 'r': out.push_back('\r'); ++i; continue;
      case 't': out.push_back('\t'); ++i; continue;
      case '\\': out.push_back('\\'); ++i; continue;
      case 'x':
      case 'X': {
        // The second digit sits at i + 3: "\x41" has size 4 and passes at i = 0, "\x4" has size 3
        // and fails.
        if (i + 3 >= s.size()) return Failf("incomplete \\x escape at position %d", i);
        int hi = HexValue(uint8_t(s[i + 2])), lo = HexValue(uint8_t(s[i + 3]));
        if (hi < 0 || lo < 0) return Failf("invalid \\x escape at position %d: %s", i, s.substr(i + 2, 2));
        out.push_back(uint8_t(hi << 4 | lo));
        i += 3;
        continue;
      }
      default: {
        size_t n = 0;
        // The whole character is decoded, not just its first byte, so the message can show it.
        char32_t r = DecodeRune(s.substr(i + 1), n);
        return Failf("unknown escape sequence \\%c at position %d", r, i);
      }
    }
  }
  return out;
}

}  // namespace tq::rawclient
