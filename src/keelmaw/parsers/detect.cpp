// Format detection: one read of the first bytes, then the format table in
// order. The chosen parser's answer is final; no other parser is tried.
#include <algorithm>

#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {

namespace {
constexpr int64_t kHeadBytes = 265;
}

Detection DetectAndParse(const Document& doc) {
  auto head = doc.Range(0, std::min(doc.Size(), kHeadBytes));
  if (!head) return Detection{"", std::nullopt, std::move(head.error())};
  const std::span<const uint8_t> h(*head);
  for (const ParserEntry& e : Parsers()) {
    if (h.size() < e.Needed || !e.Matches(h, doc.Size())) continue;
    ParseResult r = e.Parse(doc);
    return Detection{std::string(e.Name), std::move(r.Root), std::move(r.Err)};
  }
  return Detection{"", std::nullopt, Error("no parser matched")};
}

}  // namespace tq::keelmaw::parsers
