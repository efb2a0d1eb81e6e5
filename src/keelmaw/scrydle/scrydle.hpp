#pragma once
// Signature scanner: finds where known files, file systems, compressed streams
// and key material begin inside a byte buffer.
//
// Contract:
// - Pure over bytes: no file or network I/O, no logging, no global state. A
//   Scanner is immutable after NewWithOptions, so any number of threads may call
//   Scan on one Scanner at once; each Scan owns its own scratch state.
// - Bounds: every validator reads only inside the buffer it is given, each walk
//   is bounded in steps, and the work of one Scan is linear in the buffer's
//   length (walk results are shared between candidates of one scan, and the
//   decompression that measures stream ends draws on one budget per scan).
// - Memory: the automaton is built once per Scanner; a Scan streams matches
//   instead of collecting them, so its memory grows with the finds only.
// - Validators never throw; a rejected candidate is dropped silently.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace tq::keelmaw::scrydle {

inline constexpr uint8_t ConfidenceLow = 0;
inline constexpr uint8_t ConfidenceMedium = 128;
inline constexpr uint8_t ConfidenceHigh = 250;

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct ExtractionResult {
  std::optional<int64_t> Size;
  bool Success = false;
  std::string ExtractorName;
  bool DoNotRecurse = false;
  std::string OutputDirectory;
};

using ExtractorType = int;
using InternalExtractorFunc = std::function<ExtractionResult(ByteView, int64_t, const std::string&)>;

// How an outside tool would extract a find. Carried with the table, never run.
struct Extractor {
  ExtractorType Type = 2;
  std::string Command;
  InternalExtractorFunc Function;
  std::string Extension;
  std::vector<std::string> Arguments;
  std::vector<int> ExitCodes;
  bool DoNotRecurse = false;
};

struct SignatureResult {
  int64_t Offset = 0;
  std::string ID;
  int64_t Size = 0;
  std::string Name;
  uint8_t Confidence = 0;
  std::string Description;
  bool AlwaysDisplay = false;
  bool ExtractionDeclined = false;
  std::optional<Extractor> PreferredExtractor;
};

// A validator: (whole buffer, position of the magic) -> find or rejection.
using SignatureParser = std::function<Result<SignatureResult>(ByteView data, int64_t offset)>;

struct Signature {
  std::string Name;
  bool Short = false;
  std::vector<Bytes> Magic;
  int64_t MagicOffset = 0;
  std::string Description;
  bool AlwaysDisplay = false;
  SignatureParser Parser;
  std::optional<scrydle::Extractor> Extractor;
};

struct ScannerOptions {
  std::vector<std::string> Include;
  std::vector<std::string> Exclude;
  bool FullSearch = false;
  std::vector<Signature> ExtraSignatures;
};

struct ahoMatch {
  int64_t PatternIndex = 0;
  int64_t Start = 0;
};

// Multi-pattern automaton over bytes with overlapping matches. The sparse goto,
// failure and output functions are the model; a dense transition table is
// derived from them once so the search costs one load per byte.
class ahoCorasick {
 public:
  explicit ahoCorasick(std::vector<Bytes> patterns);
  std::vector<ahoMatch> findOverlapping(ByteView buf, int64_t start) const;

  // Calls f(patternIndex, start) for every match in the order findOverlapping
  // returns them; f returns false to stop early.
  template <class F>
  void forEachMatch(ByteView buf, int64_t start, F&& f) const {
    if (start < 0) start = 0;
    uint32_t s = 0;
    const uint32_t* delta = delta_.data();
    const uint8_t* p = buf.data();
    const int64_t n = static_cast<int64_t>(buf.size());
    for (int64_t i = start; i < n; ++i) {
      s = delta[(static_cast<size_t>(s) << 8) | p[i]];
      const uint32_t cnt = outCount_[s];
      if (cnt == 0) continue;
      const uint32_t* o = &outFlat_[outStart_[s]];
      for (uint32_t k = 0; k < cnt; ++k) {
        const uint32_t idx = o[k];
        if (!f(static_cast<int64_t>(idx), i - static_cast<int64_t>(patterns_[idx].size()) + 1)) return;
      }
    }
  }

  size_t StateCount() const { return gotoFn_.size(); }
  const std::vector<Bytes>& Patterns() const { return patterns_; }
  // The output list of a state (tests look at the construction through it).
  const std::vector<int64_t>& Output(size_t state) const { return outputFn_[state]; }
  int64_t Failure(size_t state) const { return failFn_[state]; }

 private:
  std::vector<std::vector<std::pair<uint8_t, uint32_t>>> gotoFn_;
  std::vector<int64_t> failFn_;
  std::vector<std::vector<int64_t>> outputFn_;
  std::vector<Bytes> patterns_;
  std::vector<uint32_t> delta_;
  std::vector<uint32_t> outStart_, outCount_, outFlat_;
};
std::unique_ptr<ahoCorasick> newAhoCorasick(std::vector<Bytes> patterns);

// What one scan did, counted rather than timed (see ScanContext::Work).
struct ScanStats {
  int64_t ValidatorCalls = 0;
  int64_t Work = 0;
};

// Bounds a caller may put on one scan.
struct ScanLimits {
  // Stop validating once this many finds are held (0: no limit) and set
  // *Stopped; the finds held are post-processed as usual. This bounds the
  // memory of a scan over bytes full of magic by the answer it may give.
  int64_t MaxFinds = 0;
  bool* Stopped = nullptr;
  // Candidates starting before this position are not validated, anchored
  // rows included: the buffer starts inside a confident find that an earlier
  // buffer reported.
  int64_t StartSkip = 0;
  // When set: the candidates starting before RejectBefore whose validator
  // refused them or whose find ran past the buffer's end, as (position,
  // pattern index), at most MaxRejected of them, for a caller that judges
  // them again over more bytes (Rejudge). Every candidate validated counts
  // once against the scan's work, whether it was kept or not.
  std::vector<std::pair<int64_t, int64_t>>* Rejected = nullptr;
  int64_t RejectBefore = 0;
  size_t MaxRejected = 0;
  // Out: the decompression budget the scan left unspent.
  int64_t* BudgetLeft = nullptr;
};

// One candidate judged again by Rejudge, and what its validator answered.
struct Rejudged {
  int64_t Position = 0;
  const Signature* Sig = nullptr;
  Result<SignatureResult> Answer;
};

class Scanner {
 public:
  std::vector<SignatureResult> Scan(ByteView data) const { return Scan(data, nullptr); }
  // The same scan, also reporting its cost into *stats when stats is not null.
  std::vector<SignatureResult> Scan(ByteView data, ScanStats* stats) const { return Scan(data, stats, ScanLimits{}); }
  std::vector<SignatureResult> Scan(ByteView data, ScanStats* stats, const ScanLimits& limits) const;
  // Validates the candidates (position, pattern index, as a scan's Rejected
  // list holds them) over data, in order, under one scan context: walks and
  // searches are shared between them, and decompression draws on `budget`
  // bytes (the rest of the scan's). f gets each answer and returns false to
  // stop. Work is one validator call per candidate plus what they walk.
  void Rejudge(ByteView data, const std::vector<std::pair<int64_t, int64_t>>& candidates, int64_t budget,
               const std::function<bool(Rejudged&)>& f, ScanStats* stats = nullptr) const;
  int64_t SignatureCount() const { return signatureCount_; }
  int64_t PatternCount() const { return patternCount_; }

  // Exposed for the engine's tests.
  std::vector<SignatureResult> postProcess(ByteView data, std::vector<SignatureResult> results) const;
  const std::vector<Signature>& ShortSignatures() const { return shortSignatures_; }
  const std::vector<Bytes>& Patterns() const { return patterns_; }
  const ahoCorasick* Automaton() const { return ac_.get(); }

 private:
  friend Result<Scanner> NewWithOptions(ScannerOptions options);
  void compile();

  int64_t signatureCount_ = 0;
  int64_t patternCount_ = 0;
  std::vector<Signature> shortSignatures_;
  std::vector<Bytes> patterns_;
  std::vector<std::shared_ptr<const Signature>> patternSigTable_;  // by pattern index
  std::map<std::string, std::optional<Extractor>> extractorLookup_;
  std::shared_ptr<const ahoCorasick> ac_;
};

Result<Scanner> NewWithOptions(ScannerOptions options);
Scanner New();
std::vector<std::string> ListSignatures();
// The built-in table, built anew on every call.
std::vector<Signature> AllSignatures();

// Declarative structure reader.
using StructField = std::pair<std::string, std::string>;  // key, type
using StructDef = std::vector<StructField>;
Result<std::map<std::string, int64_t>> Parse(ByteView buf, const StructDef& fields, const std::string& byteOrder);
int64_t StructSize(const StructDef& fields);
Result<int64_t> typeSize(const std::string& type);

// "YYYY-MM-DD hh:mm:ss" in UTC.
std::string EpochToString(uint32_t seconds);
std::string newUUID();
bool includeSig(const Signature& sig, const std::vector<std::string>& include,
                const std::vector<std::string>& exclude);

}  // namespace tq::keelmaw::scrydle
