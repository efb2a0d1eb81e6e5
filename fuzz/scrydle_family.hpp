// Shared body of the per-family validator fuzz targets: every magic of the
// family's rows found in the input is validated twice, alone and inside one
// scan context shared by all candidates, and the two answers must agree (the
// context only saves work, it never changes an answer).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "keelmaw/scrydle/context.hpp"
#include "keelmaw/scrydle/scrydle.hpp"

namespace scrydle_fuzz {

using namespace tq::keelmaw::scrydle;
using tq::Result;

inline void Same(const Result<SignatureResult>& a, const Result<SignatureResult>& b, const std::string& row) {
  bool ok = a.has_value() == b.has_value();
  if (ok && a) ok = a->Offset == b->Offset && a->Size == b->Size && a->Confidence == b->Confidence &&
                    a->Description == b->Description && a->ExtractionDeclined == b->ExtractionDeclined;
  if (ok && !a) ok = a.error().Text() == b.error().Text();
  if (!ok) {
    std::fprintf(stderr, "%s: answers differ with and without a scan context\n", row.c_str());
    std::abort();
  }
}

inline int Run(const uint8_t* data, size_t size, const std::vector<std::string>& rows) {
  ByteView buf(data, size);
  static const std::vector<Signature> table = AllSignatures();
  std::vector<std::pair<const Signature*, int64_t>> candidates;
  for (auto& sig : table) {
    bool mine = false;
    for (auto& r : rows) mine |= sig.Name == r;
    if (!mine) continue;
    for (auto& m : sig.Magic) {
      int found = 0;
      for (size_t i = 0; i + m.size() <= size && found < 16; ++i)
        if (std::equal(m.begin(), m.end(), data + i)) {
          candidates.emplace_back(&sig, static_cast<int64_t>(i));
          ++found;
        }
    }
    // Also the places an anchored row is tried, and the edges of the buffer.
    candidates.emplace_back(&sig, sig.MagicOffset);
    candidates.emplace_back(&sig, 0);
    candidates.emplace_back(&sig, static_cast<int64_t>(size));
  }
  std::vector<Result<SignatureResult>> alone;
  for (auto& [sig, off] : candidates) alone.push_back(sig->Parser(buf, off));
  {
    ScanContext ctx(buf);
    for (size_t i = 0; i < candidates.size(); ++i)
      Same(alone[i], candidates[i].first->Parser(buf, candidates[i].second), candidates[i].first->Name);
  }
  return 0;
}

}  // namespace scrydle_fuzz
