#pragma once
// Helpers shared by the analyses of this package.
#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keelmaw/analysis/analysis.hpp"

namespace tq::keelmaw::analysis::detail {

inline Status CheckSignal(const Signal& sig) {
  if (sig.stop_requested()) return Fail(Error::Kind(kCanceledKind, kCanceledText));
  return Ok();
}

// The end of [start, start+length) with a negative length meaning "to the
// document's end"; saturates instead of overflowing.
int64_t RangeEnd(const Document& doc, int64_t start, int64_t length);

// First 32 bytes as lower-case hex.
std::string Sample(std::span<const uint8_t> bytes);

// Compiles in Latin-1 mode; the error is the engine's own text.
Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern);

// Escapes every byte as a regular-expression literal that matches that byte.
std::string QuoteLiteral(std::span<const uint8_t> bytes);

// Leftmost non-overlapping matches of text (empty matches right after a
// match are skipped), at most limit; each as (position, length).
struct Match {
  size_t pos, len;
};
void FindAll(const re2::RE2& re, std::string_view text, size_t limit, std::vector<Match>& out);

// One step-walked search with a compiled pattern (shared by the rules).
Result<std::vector<SearchHit>> SearchCompiled(const Signal& sig, const Document& doc, int64_t start, int64_t length,
                                              const re2::RE2& re, int max);

}  // namespace tq::keelmaw::analysis::detail
