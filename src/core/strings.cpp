/*
 * Works on text as bytes or as UTF-8 runes, without any locale. DecodeRune is the base:
 * validation, repair, Unicode trimming and field splitting step through the text by the size it
 * reports, which is at least 1, so their loops end. The case, search, split and join helpers work
 * on plain bytes instead. The trimming functions return views into the caller's text, which must
 * outlive them, while the splitting and building ones return copies.
 */
#include "core/strings.hpp"

#include <charconv>

namespace tq {

// The lead byte picks the length and each continuation byte adds six bits: E2 82 AC gives 0x2 <<
// 12 | 0x02 << 6 | 0x2C, which is U+20AC. The size is set to 1 first and raised after the checks,
// so an error consumes one byte and decoding can resume at the next.
char32_t DecodeRune(std::string_view s, size_t& size) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  unsigned char c = p[0];
  size = 1;
  if (c < 0x80) return c;
  // The length test comes first, so a sequence cut off at the end of s fails without a read past
  // it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could start only overlong forms of ASCII, so they fall through to the error at the
  // end.
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kRuneError;
    size = 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return kRuneError;
    if (c == 0xE0 && p[1] < 0xA0) return kRuneError;  // overlong
    if (c == 0xED && p[1] > 0x9F) return kRuneError;  // surrogate
    size = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kRuneError;
    // After F0 a second byte below 90 would encode a value under 0x10000; after F4 one above 8F
    // would pass 0x10FFFF.
    if (c == 0xF0 && p[1] < 0x90) return kRuneError;
    if (c == 0xF4 && p[1] > 0x8F) return kRuneError;
    size = 4;
    return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
           (p[3] & 0x3F);
  }
  return kRuneError;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so U+FFFD is written in their
  // place.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

bool IsValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), n);
    // A U+FFFD really present in the text decodes with size 3, so the size tells it from an error.
    if (r == kRuneError && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), n);
    if (r == kRuneError && n == 1) {
      // One mark is written per rejected byte: a truncated E2 82 turns into two.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s.substr(start), n);
    // An invalid byte decodes to U+FFFD, which is not white space, so it stops the trimming.
    if (!IsUnicodeSpace(r)) break;
    start += n;
  }
  s = s.substr(start);
  // Walk forward remembering the end of the last non-space rune.
  size_t end = 0, i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), n);
    i += n;
    if (!IsUnicodeSpace(r)) end = i;
  }
  return s.substr(0, end);
}

std::string_view TrimASCIISpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// substr clamps the count to the length of s, so a prefix longer than s compares unequal.
bool HasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool HasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at pos again and again without advancing, so this case splits
  // into single bytes.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t pos = 0;
  while (true) {
    size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      // The remainder is added even when empty: "a,,b" on "," gives a, an empty string and b, and
      // an empty s gives one empty string.
      out.emplace_back(s.substr(pos));
      break;
    }
    out.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), n);
    if (IsUnicodeSpace(r)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  // Text that ends inside a field has no space to close it, so the last field is added here.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t next = s.find(from, pos);
    if (next == std::string_view::npos) break;
    out.append(s.substr(pos, next - pos));
    out.append(to);
    // The search resumes after the match in s, so text brought in by the replacement is not
    // searched again.
    pos = next + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

bool ParseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  if (s[0] == '+') s.remove_prefix(1);
  // from_chars accepts no leading '+', hence the removal above. On overflow it leaves out as it
  // was, but "12x" stores 12 before the end test fails, so out has meaning only when the result is
  // true.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string ShortText(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s is longer than max here, so s[cut] is readable. With max 2, the bytes 61 C3 A9 back off from
  // A9 to cut 1, keeping just the "a" before the ellipsis.
  size_t cut = max;
  // Back off continuation bytes so a UTF-8 character is never split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "\u2026";
}

}  // namespace tq
