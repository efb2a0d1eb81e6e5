#pragma once
// Text helpers with Go's semantics where the system's rules depend on them
// (Unicode white space for trimming, UTF-8 decoding with U+FFFD on error).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tq {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one rune at s[0]; `size` is the number of bytes consumed (1 for an
// invalid byte, which yields kRuneError). s must not be empty.
char32_t DecodeRune(std::string_view s, size_t& size);
void AppendRune(std::string& out, char32_t r);
bool IsValidUTF8(std::string_view s);
// Replaces every invalid byte sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);

bool IsUnicodeSpace(char32_t r);
std::string_view TrimSpace(std::string_view s);
// Trims only the six ASCII white-space bytes (byte-oriented text).
std::string_view TrimASCIISpace(std::string_view s);
std::string ToLower(std::string_view s);  // ASCII only
std::string ToUpper(std::string_view s);  // ASCII only
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
bool Contains(std::string_view s, std::string_view sub);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Fields(std::string_view s);  // split on runs of white space
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Outside text echoed in an error: its first max bytes (cut at a character
// boundary) followed by "…" when it is longer, so a huge value never
// travels back whole inside a message.
std::string ShortText(std::string_view s, size_t max = 64);

// Parses a base-10 signed integer that must span the whole text.
bool ParseInt64(std::string_view s, int64_t& out);

}  // namespace tq
