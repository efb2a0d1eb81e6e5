#pragma once
// The workbench's analyses over a Document: byte and pattern search,
// multi-search, strings and indicators, carving, the rules language, key
// artefacts, diff, entropy, hashes, timestamps and the overview.
//
// Contract:
// - Every analysis reads the document only through Range and ForEachChunk,
//   each read under the document's read lock for that read alone, so an edit
//   made between two reads shows in the later ones. Nothing here keeps a
//   reference to the document after the call.
// - No analysis holds the whole range: searches hold one 1 MiB step plus a
//   small look-ahead, strings a 64 KiB chunk or a 1 MiB step, diff two steps.
//   Only ScanKeys holds the document (at most 64 MiB).
// - Answers are bounded by what they report, not by the input's shape:
//   string runs are cut at kMaxStringRun, indicators at kIOCMax*, diff lists
//   at kMaxDiff*, entropy at kMaxEntropySamples, multi-search and rules at
//   their query, rule and hit limits; each cut answer says "truncated". The
//   lists of the searches, strings, carving and timestamps are as long as
//   the caller's max (the workbench caps it). Rules read the range once
//   for all their strings.
// - The operations named ...Context take a std::stop_token first; when it
//   fires they stop at their next test and return an error carrying the kind
//   kCanceledKind and no result.
// - Every operation is safe to run from several threads at once; the
//   indicator table is built once and read-only afterwards.
// - Bytes from the file are hostile: validators check every length and
//   offset, every walk has a step budget, and repeated magic cannot make a
//   carve quadratic (walks and window scans share work within one run; a
//   walk that ran out of its budget is shared too, up to where it stopped).
// - Pattern matching is RE2 in Latin-1 mode: one byte is one character, so
//   patterns match raw bytes and \xHH is the byte HH.
// - The patterns of one rules run (regex, hex and nocase strings) and of one
//   multi-search walk each step together: at most kMaxPatternSets sets of at
//   most kMaxSetPatterns patterns and kPatternSetMem bytes each (engine
//   program and cache) say which patterns match in the step's window, and
//   only those are matched alone there, one matcher at a time (the engine's
//   default budget, freed after the window). A pattern that no set can take
//   is matched alone in every window: slower, never a different answer.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "keelmaw/document/document.hpp"

namespace re2 {
class RE2;
}

namespace tq::keelmaw::analysis {

using document::Document;
using Signal = std::stop_token;

// The text and kind of the error an analysis returns once its signal fired.
inline constexpr const char* kCanceledText = "context canceled";
inline constexpr const char* kCanceledKind = "canceled";

// ---- search ---------------------------------------------------------------

inline constexpr size_t kMaxSetPatterns = 4096;
inline constexpr size_t kMaxPatternSets = 4;
inline constexpr int64_t kPatternSetMem = int64_t(32) << 20;

inline constexpr int64_t kStepSize = 1 << 20;
inline constexpr int kDefaultSearchMax = 10000;

struct SearchHit {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Sample;  // first 32 bytes as lower-case hex
  bool operator==(const SearchHit&) const = default;
};
void to_json(Json& j, const SearchHit& h);

Result<std::vector<SearchHit>> SearchBytesContext(Signal sig, const Document& doc, int64_t start, int64_t length,
                                                  std::span<const uint8_t> needle, int max);
Result<std::vector<SearchHit>> SearchBytes(const Document& doc, int64_t start, int64_t length,
                                           std::span<const uint8_t> needle, int max);
Result<std::vector<SearchHit>> SearchRegexContext(Signal sig, const Document& doc, int64_t start, int64_t length,
                                                  std::string_view pattern, int max);
Result<std::vector<SearchHit>> SearchRegex(const Document& doc, int64_t start, int64_t length,
                                           std::string_view pattern, int max);

struct MultiSearchQuery {
  std::string Mode;  // "text", "hex" or "regex"
  std::string Query;
  bool operator==(const MultiSearchQuery&) const = default;
};
Result<std::vector<MultiSearchQuery>> ParseMultiSearchSpec(std::string_view spec);
// Decodes a multi-search hex query (separators and one 0x dropped, odd
// lengths padded in front).
Result<Bytes> DecodeHexQuery(std::string_view query);

struct MultiSearchFind {
  SearchHit Hit;
  std::string Mode, Query, Name;
};
void to_json(Json& j, const MultiSearchFind& f);
struct MultiSearchQueryResult {
  std::string Mode, Query;
  std::vector<MultiSearchFind> Hits;
};
// A multi-search takes at most kMaxMultiSearchQueries queries, and the
// finds of all its queries together stay within kMaxMultiSearchHits (later
// queries get what is left; "truncated" says some query was cut).
inline constexpr int kMaxMultiSearchQueries = 1000;
inline constexpr int64_t kMaxMultiSearchHits = 50000;
struct MultiSearchResult {
  std::vector<MultiSearchQueryResult> Queries;
  std::vector<MultiSearchFind> All;
  bool Truncated = false;
};
// "queries" (mode, query, count, hits), "all", "total".
void to_json(Json& j, const MultiSearchResult& r);
Result<MultiSearchResult> MultiSearch(const Document& doc, int64_t start, int64_t length, std::string_view spec,
                                      int max);

// ---- strings and indicators -----------------------------------------------

struct StringItem {
  int64_t Offset = 0;
  int64_t Length = 0;    // bytes: two per character for UTF-16
  std::string Encoding;  // "ascii", "utf16le", "utf16be"
  std::string Value;
  bool operator==(const StringItem&) const = default;
};
void to_json(Json& j, const StringItem& s);

// A run longer than this many characters is reported as consecutive items
// of at most this many, so no run in progress holds more.
inline constexpr int64_t kMaxStringRun = int64_t(1) << 20;

// Every item is held until the end: memory grows with max (the workbench
// walks with ForEachStringContext and bounds what it keeps).
Result<std::vector<StringItem>> ExtractStringsContext(Signal sig, const Document& doc, int64_t start,
                                                      int64_t length, int min,
                                                      const std::vector<std::string>& encodings, int max);
// The same walk, handing each item to fn as it is found; fn answers false to
// end the walk there (no error).
Status ForEachStringContext(Signal sig, const Document& doc, int64_t start, int64_t length, int min,
                            const std::vector<std::string>& encodings, int max,
                            const std::function<bool(StringItem&&)>& fn);
Result<std::vector<StringItem>> ExtractStrings(const Document& doc, int64_t start, int64_t length, int min,
                                               const std::vector<std::string>& encodings, int max);

struct IOCItem {
  std::string Category;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Value;
  bool operator==(const IOCItem&) const = default;
};
void to_json(Json& j, const IOCItem& i);

struct IOCCategory {
  std::string Name;
  std::string Pattern;  // RE2 syntax, as stored
};
// The fifteen categories in table order.
const std::vector<IOCCategory>& IOCTable();

// What the indicator scan keeps per category: its first kIOCMaxPerKind items
// and kIOCMaxKindBytes of their values, each value cut to kIOCMaxValue bytes
// (offset and length stay those of the whole match). Strings are matched as
// they are found and not held. The totals count every match; "truncated"
// says that some list or value was cut.
inline constexpr int kIOCMaxPerKind = 5000;
inline constexpr int64_t kIOCMaxKindBytes = int64_t(256) << 10;
inline constexpr int64_t kIOCMaxValue = 4096;

struct IOCResult {
  std::map<std::string, std::vector<IOCItem>> ByCategory;  // every category, empty lists included
  std::vector<IOCItem> All;
  std::map<std::string, int64_t> Totals;  // every category, 0 included: matches found, kept or not
  int64_t TotalStrings = 0;
  bool Truncated = false;
};
// "byCategory", "all", "totals", "totalStrings", "truncated".
void to_json(Json& j, const IOCResult& r);
Result<IOCResult> ExtractIOCsContext(Signal sig, const Document& doc, int64_t start, int64_t length, int min);
Result<IOCResult> ExtractIOCs(const Document& doc, int64_t start, int64_t length, int min);

// ---- carving --------------------------------------------------------------

struct CarveFind {
  std::string Kind;
  std::string Extension;
  int64_t Offset = 0;
  int64_t Length = 0;
  double Confidence = 0;
  std::string Status;  // "valid" or "magic-only"
  int SigIndex = 0;
  bool operator==(const CarveFind&) const = default;
};
void to_json(Json& j, const CarveFind& f);

struct CarveSignature {
  std::string Kind;
  Bytes Magic;
  int64_t MagicOffset = 0;
  std::string Extension;
  bool MagicOnly = false;  // reported as "magic-only" when the validator refuses
};
// The 25 rows in table order (sigIndex is the position).
std::vector<CarveSignature> CarveSignatures();

Result<std::vector<CarveFind>> CarveContext(Signal sig, const Document& doc, int64_t start, int64_t length, int max);
Result<std::vector<CarveFind>> Carve(const Document& doc, int64_t start, int64_t length, int max);

// ---- rules ----------------------------------------------------------------

struct RuleString {
  std::string ID;     // with its leading "$"
  std::string Kind;   // "ascii", "hex", "regex"
  std::string Value;  // as written, delimiters included
  Bytes raw;          // text strings: the bytes between the quotes
  std::string pattern;                // hex and regex strings: the compiled pattern's source
  std::shared_ptr<const re2::RE2> regex;
  bool nocase = false, ascii = false, wide = false, fullword = false;
};
struct Rule {
  std::string Name;
  std::vector<std::string> Tags;
  std::vector<RuleString> Strings;
  std::string Condition;
};
struct RuleHit {
  std::string ID;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Sample;
  bool operator==(const RuleHit&) const = default;
};
struct RuleResult {
  std::string Name;
  std::vector<std::string> Tags;
  bool Matched = false;
  std::vector<RuleHit> Hits;  // "hits" is null when empty
};
void to_json(Json& j, const RuleResult& r);

// On an error the rules parsed before the failing block come back with it.
struct ParsedRules {
  std::vector<Rule> Rules;
  std::optional<Error> Err;
};
ParsedRules ParseRulesPartial(std::string_view source);
Result<std::vector<Rule>> ParseRules(std::string_view source);
// A run takes at most kMaxRules rules with kMaxRuleStrings strings in all,
// and keeps at most kMaxRuleHits hits over all strings (each string's
// search gets what is left; *truncated says some search was cut).
inline constexpr size_t kMaxRules = 1000;
inline constexpr size_t kMaxRuleStrings = 4096;
inline constexpr int64_t kMaxRuleHits = 100000;
Result<std::vector<RuleResult>> RunRulesContext(Signal sig, const Document& doc, int64_t start, int64_t length,
                                                const std::vector<Rule>& rules, int max, bool* truncated = nullptr);
Result<std::vector<RuleResult>> RunRules(const Document& doc, int64_t start, int64_t length,
                                         const std::vector<Rule>& rules, int max);
// The condition's value for a rule given which identifiers have hits.
bool EvalRuleCondition(const Rule& rule, const std::map<std::string, std::vector<RuleHit>>& hits);
// The hex-string conversion: "??" any byte, hex pairs their byte, other pairs literal.
std::string RegexFromHexPattern(std::string_view hex);

// ---- key artefacts --------------------------------------------------------

inline constexpr int64_t kKeysMaxBytes = int64_t(64) << 20;

struct KeyArtefact {
  std::string Kind;
  std::string Format;  // "pem", "ssh", "p12", "der"
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Summary;
  std::string Note;
  // "%s %s @0x%x %s", trimmed.
  std::string String() const;
  bool operator==(const KeyArtefact&) const = default;
};
void to_json(Json& j, const KeyArtefact& k);

Result<std::vector<KeyArtefact>> ScanKeys(const Document& doc);
// The scan over bytes already in memory (ScanKeys reads the document once).
std::vector<KeyArtefact> ScanKeyBytes(std::span<const uint8_t> data);

// ---- diff, entropy, hashes, timestamps, overview --------------------------

struct DiffRegion {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Kind;  // "edit", "remove", "add"
  bool operator==(const DiffRegion&) const = default;
};
struct DiffBlock {
  int64_t Offset = 0, Length = 0, ChangedBytes = 0, EditBytes = 0, AddBytes = 0, RemoveBytes = 0;
  double Similarity = 0;
  bool operator==(const DiffBlock&) const = default;
};
inline constexpr int64_t kDiffBlockSize = 4096;
// The diff keeps its first kMaxDiffRegions regions and kMaxDiffBlocks
// blocks; the counts and the byte sums cover every one, and "truncated"
// says a list was cut.
inline constexpr int64_t kMaxDiffRegions = 100000;
inline constexpr int64_t kMaxDiffBlocks = 65536;
struct DiffResult {
  std::vector<DiffRegion> Regions;
  std::vector<DiffBlock> Blocks;
  int64_t EditBytes = 0, AddBytes = 0, RemoveBytes = 0, ASize = 0, BSize = 0;
  int64_t RegionCount = 0, BlockCount = 0;
  bool Truncated = false;
};
void to_json(Json& j, const DiffRegion& r);
void to_json(Json& j, const DiffBlock& b);
void to_json(Json& j, const DiffResult& r);
Result<DiffResult> DiffContext(Signal sig, const Document& a, const Document& b, int64_t start, int64_t length);
Result<DiffResult> Diff(const Document& a, const Document& b, int64_t start, int64_t length);

// The entropy keeps at most kMaxEntropySamples samples and counts at most
// kMaxEntropyWork bytes for windows above 1 MiB; it stops at either with
// "truncated" (the samples cover the start of the range).
inline constexpr int64_t kMaxEntropySamples = 100000;
inline constexpr int64_t kMaxEntropyWork = int64_t(4) << 30;
struct EntropyResult {
  int64_t WindowSize = 0, Step = 0;
  std::vector<double> Samples;
  std::vector<int64_t> Offsets;
  double Mean = 0, Min = 0, Max = 0;
  int64_t HighCount = 0;
  bool Truncated = false;
};
void to_json(Json& j, const EntropyResult& r);
Result<EntropyResult> EntropyContext(Signal sig, const Document& doc, int64_t start, int64_t length, int64_t window,
                                     int64_t step);
Result<EntropyResult> Entropy(const Document& doc, int64_t start, int64_t length, int64_t window, int64_t step);
// Shannon entropy in bits per byte (0 for no bytes).
double ShannonEntropy(std::span<const uint8_t> bytes);

struct HashResult {
  int64_t Length = 0;
  std::string CRC32, MD5, SHA1, SHA256, SHA512;
};
void to_json(Json& j, const HashResult& r);
Result<HashResult> Hashes(const Document& doc, int64_t start, int64_t length);

struct TimestampHit {
  std::string Kind;  // "unix_le", "unix_be", "filetime_le", "webkit_le", "ole_le"
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string ISO;
  int64_t Unix = 0;
  bool operator==(const TimestampHit&) const = default;
};
struct TimestampResult {
  std::vector<TimestampHit> Hits;
  std::map<std::string, int64_t> Counts;  // kinds without hits are absent
  bool Truncated = false;                 // the scan stopped at max
};
void to_json(Json& j, const TimestampHit& h);
void to_json(Json& j, const TimestampResult& r);
Result<TimestampResult> ScanTimestamps(const Document& doc, int64_t start, int64_t length, int max);

inline constexpr int64_t kOverviewEntropyBytes = int64_t(8) << 20;
inline constexpr int64_t kOverviewStringsBytes = int64_t(16) << 20;
inline constexpr int64_t kOverviewCarveBytes = int64_t(64) << 20;
// "name", "size", "hashes", "entropy", "strings", "iocs", "carve", "limits".
Result<Json> Overview(const Document& doc);

}  // namespace tq::keelmaw::analysis
