#pragma once
// Shared by the pdf sources: byte helpers and the compiled patterns.
#include <re2/re2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tq::keelmaw::pdf::detail {

// The blanks that trimming and splitting drop.
inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
inline bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string_view trimBlanks(std::string_view s);

// A decimal number with an optional sign; out of range saturates.
int64_t parseSaturating(std::string_view s);
// A decimal number with an optional sign; nullopt when it is not one or overflows.
std::optional<int64_t> parseStrict(std::string_view s);

// Patterns work on bytes (Latin-1), so any byte of a file is one character.
std::unique_ptr<RE2> compilePattern(std::string_view pattern);

// Group 1 of the first match of `re` in text, or empty.
std::string_view firstGroup(const RE2& re, std::string_view text);

// Where a stream's data ends, given where it starts and where its
// "endstream" keyword was found. A direct /Length wins when only blanks lie
// between the end it gives and the keyword: compressed data may itself end in
// a CR or LF byte, which trimming the line end would cut off.
size_t streamDataEnd(std::string_view data, std::string_view dict, size_t start, size_t endstream);

}  // namespace tq::keelmaw::pdf::detail
