// The scanner: construction from the table, the automaton, the scan and its
// post-processing.
#include <algorithm>
#include <cstring>
#include <deque>

#include "core/random.hpp"
#include "keelmaw/scrydle/context.hpp"
#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle {

namespace {

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  // Overflow needs two operands of the same sign, so the sign of b alone picks the limit to clamp
  // to.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// Simple case folding of the code points that can meet a row name: ASCII, and
// the two non-ASCII letters that fold onto ASCII ones (KELVIN SIGN, LONG S).
std::u32string Fold(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    size_t len = 1;
    // A lead byte whose sequence would run past the end, or a stray continuation byte, counts as
    // one code point, so the loop advances and stays inside s.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && i + 2 < s.size()) {
      cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      len = 3;
    } else if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
      len = 4;
    }
    if (cp >= 'A' && cp <= 'Z') cp += 32;
    if (cp == 0x212A) cp = 'k';
    if (cp == 0x017F) cp = 's';
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool EqualFold(const std::string& a, const std::string& b) { return Fold(a) == Fold(b); }

}  // namespace

// ---- automaton ---------------------------------------------------------------

ahoCorasick::ahoCorasick(std::vector<Bytes> patterns) : patterns_(std::move(patterns)) {
  gotoFn_.emplace_back();
  failFn_.push_back(0);
  outputFn_.emplace_back();
  auto next = [&](uint32_t s, uint8_t c) -> int64_t {
    for (auto& [b, t] : gotoFn_[s])
      if (b == c) return t;
    return -1;
  };
  // Builds a trie whose state number indexes all three vectors, so they grow together. "ab" and
  // "ac" share the state for "a" and give four states with the root.
  for (size_t idx = 0; idx < patterns_.size(); ++idx) {
    uint32_t s = 0;
    for (uint8_t c : patterns_[idx]) {
      int64_t t = next(s, c);
      if (t < 0) {
        t = static_cast<int64_t>(gotoFn_.size());
        gotoFn_.emplace_back();
        failFn_.push_back(0);
        outputFn_.emplace_back();
        // Indexed afresh, since the growth above may have moved the rows.
        gotoFn_[s].emplace_back(c, static_cast<uint32_t>(t));
      }
      s = static_cast<uint32_t>(t);
    }
    outputFn_[s].push_back(static_cast<int64_t>(idx));
  }
  std::vector<uint32_t> order;  // breadth-first order, root excluded
  order.reserve(gotoFn_.size());
  std::deque<uint32_t> queue;
  for (auto& [c, e] : gotoFn_[0]) queue.push_back(e);
  while (!queue.empty()) {
    uint32_t r = queue.front();
    queue.pop_front();
    order.push_back(r);
    for (auto& [c, e] : gotoFn_[r]) {
      queue.push_back(e);
      // Walks r's failure chain to a state with an edge on c. Breadth-first order has already
      // settled those shallower states. With "abc" and "bc", the state for "ab" fails to "b", so
      // "abc" fails to "bc".
      int64_t f = failFn_[r];
      while (next(static_cast<uint32_t>(f), c) < 0 && f != 0) f = failFn_[f];
      int64_t g = next(static_cast<uint32_t>(f), c);
      failFn_[e] = (g >= 0 && g != e) ? g : 0;
      // The failure state's list is already complete, so copying it here lets the search report
      // every suffix match without walking the chain: reaching "abc" yields "abc", then "bc".
      auto& fo = outputFn_[failFn_[e]];
      outputFn_[e].insert(outputFn_[e].end(), fo.begin(), fo.end());
    }
  }
  // Dense transitions: the goto function where it is defined, else the
  // transition of the failure state, which breadth-first order has filled.
  const size_t states = gotoFn_.size();
  delta_.assign(states * 256, 0);
  // The root row must be filled before the loop, because depth-one states copy it. Bytes without
  // an edge stay 0 and lead back to the root.
  for (auto& [c, e] : gotoFn_[0]) delta_[c] = e;
  for (uint32_t s : order) {
    uint32_t* row = &delta_[static_cast<size_t>(s) << 8];
    std::memcpy(row, &delta_[static_cast<size_t>(failFn_[s]) << 8], 256 * sizeof(uint32_t));
    for (auto& [c, e] : gotoFn_[s]) row[c] = e;
  }
  outStart_.resize(states);
  outCount_.resize(states);
  // Flattens the output lists into one array; a state's patterns are outCount_ entries from
  // outStart_.
  for (size_t s = 0; s < states; ++s) {
    outStart_[s] = static_cast<uint32_t>(outFlat_.size());
    outCount_[s] = static_cast<uint32_t>(outputFn_[s].size());
    for (int64_t i : outputFn_[s]) outFlat_.push_back(static_cast<uint32_t>(i));
  }
}

std::vector<ahoMatch> ahoCorasick::findOverlapping(ByteView buf, int64_t start) const {
  std::vector<ahoMatch> out;
  // The search enters at the root at start, so a match beginning earlier is not reported.
  forEachMatch(buf, start, [&](int64_t idx, int64_t st) {
    out.push_back({idx, st});
    return true;
  });
  return out;
}

std::unique_ptr<ahoCorasick> newAhoCorasick(std::vector<Bytes> patterns) {
  return std::make_unique<ahoCorasick>(std::move(patterns));
}

// ---- construction ------------------------------------------------------------

bool includeSig(const Signature& sig, const std::vector<std::string>& include,
                const std::vector<std::string>& exclude) {
  // A non-empty include list decides alone; exclude is then not consulted.
  if (!include.empty()) {
    for (auto& n : include)
      if (EqualFold(sig.Name, n)) return true;
    return false;
  }
  for (auto& n : exclude)
    if (EqualFold(sig.Name, n)) return false;
  return true;
}

void Scanner::compile() {
  // With no patterns ac_ stays null, which Scan tests before searching.
  if (!patterns_.empty()) ac_ = newAhoCorasick(patterns_);
}

Result<Scanner> NewWithOptions(ScannerOptions options) {
  Scanner sc;
  std::vector<Signature> rows = AllSignatures();
  for (auto& s : options.ExtraSignatures) rows.push_back(std::move(s));
  for (auto& row : rows) {
    if (!includeSig(row, options.Include, options.Exclude)) continue;
    sc.signatureCount_ += 1;
    sc.patternCount_ += static_cast<int64_t>(row.Magic.size());
    // Rows sharing a name overwrite each other, so the last one admitted wins; extra rows come
    // after the built-in ones.
    sc.extractorLookup_[row.Name] = row.Extractor;
    auto shared = std::make_shared<const Signature>(row);
    for (auto& magic : row.Magic) {
      // A short row is stored whole, with all its magics, so one push is enough. FullSearch sends
      // it through the automaton instead.
      if (row.Short && !options.FullSearch) {
        sc.shortSignatures_.push_back(row);
        break;
      }
      // Both vectors grow in step, so a pattern index from the automaton also finds its row.
      sc.patternSigTable_.push_back(shared);
      sc.patterns_.push_back(magic);
    }
  }
  sc.compile();
  return sc;
}

Scanner New() { return *NewWithOptions(ScannerOptions{}); }

std::vector<std::string> ListSignatures() {
  std::vector<std::string> names;
  for (auto& s : AllSignatures()) names.push_back(s.Name);
  return names;
}

std::string newUUID() { return tq::NewUUID(); }

// ---- scan ---------------------------------------------------------------------

namespace {
Result<SignatureResult> Validate(const Signature& sig, ByteView data, int64_t offset) {
  if (!sig.Parser) return Fail("no validator");
  // An exception becomes an ordinary rejection, so one validator cannot end the scan.
  try {
    return sig.Parser(data, offset);
  } catch (...) {
    return Fail("validator failed");
  }
}
}  // namespace

std::vector<SignatureResult> Scanner::Scan(ByteView data, ScanStats* stats, const ScanLimits& limits) const {
  // Must outlive both passes: validators reach it through ScanContext::For with this same view.
  ScanContext ctx(data);
  int64_t calls = 0;
  std::vector<SignatureResult> results;
  const int64_t n = static_cast<int64_t>(data.size());
  int64_t skip = std::max<int64_t>(0, limits.StartSkip);
  if (limits.Stopped != nullptr) *limits.Stopped = false;
  auto full = [&] {
    if (limits.MaxFinds <= 0 || static_cast<int64_t>(results.size()) < limits.MaxFinds) return false;
    // Set as soon as the limit is reached, even if no candidate was left.
    if (limits.Stopped != nullptr) *limits.Stopped = true;
    return true;
  };

  for (const Signature& sig : shortSignatures_) {
    for (const Bytes& magic : sig.Magic) {
      const int64_t off = sig.MagicOffset;
      if (off < skip) continue;
      // Subtracting off from n, once off is known to lie in 0..n, avoids the overflow that adding
      // the magic's length could cause.
      if (off < 0 || n < off || n - off < static_cast<int64_t>(magic.size())) continue;
      if (!std::equal(magic.begin(), magic.end(), data.begin() + off)) continue;
      ++calls;
      auto r = Validate(sig, data, off);
      if (!r) continue;
      r->ID = ctx.NewID();
      ctx.AddWork(static_cast<int64_t>(r->Description.size()));
      r->Name = sig.Name;
      r->AlwaysDisplay = sig.AlwaysDisplay;
      // A confident find of 512 bytes at 0 makes the automaton start at 512. Lesser finds leave
      // skip alone, so their bytes are still searched.
      if (r->Confidence >= ConfidenceHigh) skip = SatAdd(r->Offset, r->Size);
      results.push_back(std::move(*r));
      // One find per row; a later magic is tried only when the earlier ones gave none.
      break;
    }
  }

  if (ac_ && !full()) {
    ac_->forEachMatch(data, skip, [&](int64_t idx, int64_t start) {
      // forEachMatch took its start once, so a skip raised by a find during the search takes
      // effect here.
      if (start < skip) return true;
      if (idx < 0 || idx >= static_cast<int64_t>(patternSigTable_.size())) return true;
      const Signature& sig = *patternSigTable_[idx];
      ++calls;
      auto r = Validate(sig, data, start);
      int64_t end;
      // A find must end inside the buffer: offset 900 with size 200 in 1000 bytes ends at 1100 and
      // is refused.
      if (!r || __builtin_add_overflow(r->Offset, r->Size, &end) || end > n) {
        if (limits.Rejected != nullptr && start < limits.RejectBefore && limits.Rejected->size() < limits.MaxRejected)
          limits.Rejected->emplace_back(start, idx);
        return true;
      }
      r->ID = ctx.NewID();
      ctx.AddWork(static_cast<int64_t>(r->Description.size()));
      r->Name = sig.Name;
      r->AlwaysDisplay = sig.AlwaysDisplay;
      // Size 0 means the end is not known yet; postProcess fills it in, so nothing is skipped for
      // it.
      if (r->Confidence >= ConfidenceMedium && r->Size > 0) skip = end;
      results.push_back(std::move(*r));
      return !full();
    });
  }
  if (stats != nullptr) {
    stats->ValidatorCalls = calls;
    stats->Work = ctx.Work() + calls;
  }
  if (limits.BudgetLeft != nullptr) *limits.BudgetLeft = ctx.Available();
  return postProcess(data, std::move(results));
}

void Scanner::Rejudge(ByteView data, const std::vector<std::pair<int64_t, int64_t>>& candidates, int64_t budget,
                      const std::function<bool(Rejudged&)>& f, ScanStats* stats) const {
  // Positions are offsets into this data, so a caller whose view begins elsewhere must shift them
  // first.
  ScanContext ctx(data, std::max<int64_t>(0, budget));
  int64_t calls = 0;
  for (const auto& [pos, idx] : candidates) {
    if (idx < 0 || idx >= static_cast<int64_t>(patternSigTable_.size())) continue;
    const Signature& sig = *patternSigTable_[idx];
    ++calls;
    Rejudged r{pos, &sig, Validate(sig, data, pos)};
    if (!f(r)) break;
  }
  if (stats != nullptr) {
    // Adds to the totals, where Scan overwrites them, so one ScanStats can cover a scan and its
    // rejudging.
    stats->ValidatorCalls += calls;
    stats->Work += ctx.Work() + calls;
  }
}

std::vector<SignatureResult> Scanner::postProcess(ByteView data, std::vector<SignatureResult> results) const {
  if (results.empty()) return results;
  // In 128 bits, off + size below cannot overflow.
  const __int128 L = static_cast<__int128>(data.size());
  // Both passes below rely on ascending offsets.
  std::sort(results.begin(), results.end(),
            [](const SignatureResult& a, const SignatureResult& b) { return a.Offset < b.Offset; });
  size_t kept = 0;
  int64_t endBound = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    SignatureResult& r = results[i];
    if (kept > 0 && r.Offset == results[kept - 1].Offset) {
      // At one offset the higher confidence wins; a tie keeps the find already held.
      if (r.Confidence > results[kept - 1].Confidence) {
        if (r.Confidence >= ConfidenceMedium) endBound = SatAdd(r.Offset, r.Size);
        results[kept - 1] = std::move(r);
      }
      continue;
    }
    const __int128 off = r.Offset, size = r.Size;
    // Only finds of medium confidence or more move endBound. A medium find over 0..100 drops one
    // at 40, while a low one over the same range lets it stay.
    if (r.Offset >= endBound && size <= L - off && off + size >= 0) {
      if (r.Confidence >= ConfidenceMedium) endBound = SatAdd(r.Offset, r.Size);
      if (kept != i) results[kept] = std::move(r);
      ++kept;
    }
  }
  results.resize(kept);
  int64_t nextStart = static_cast<int64_t>(data.size());
  // Going backwards, an unsized find runs to the next find of at least medium confidence, or to
  // the buffer's end. With such a find at 600, an unsized one at 100 gets size 500; a low one
  // between them does not cut it short.
  for (size_t i = kept; i-- > 0;) {
    SignatureResult& r = results[i];
    if (r.Size == 0) r.Size = nextStart - r.Offset;
    if (r.Confidence >= ConfidenceMedium) nextStart = r.Offset;
  }
  return results;
}

}  // namespace tq::keelmaw::scrydle
