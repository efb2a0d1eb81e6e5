#pragma once
// PDF triage: stream filters and predictors, the cross-reference chain,
// object streams, an object scan over the raw bytes and the features that
// deserve a second look (scripts, embedded files, actions, forms, metadata).
//
// Contract
// - Threads: every function is pure over its arguments; the compiled patterns
//   are built once on first use and only read afterwards, so concurrent calls
//   are safe. Parse reads the Document through Size and Range only (each call
//   takes the document's own read lock) and keeps no reference to it.
// - Ownership: results are values; nothing points into the caller's buffers.
// - Bounds, for hostile files:
//   * every filter's output is capped at 64 MiB (kMaxDecoded) and a predictor
//     refuses more than 64 MiB of input or rows above 2^29 bits, before any
//     allocation;
//   * Parse refuses files above 128 MiB (kMaxParseFile), the only size it ever
//     holds in memory whole, and all stream decoding of one Parse together
//     stops at kParseDecodeBudget bytes of output (object streams past it are
//     skipped, a cross-reference stream past it fails its section);
//   * the /Prev walk visits each offset once, stops after kMaxXRefSections
//     sections and kMaxXRefEntries entries with a note, and object streams
//     hold at most 1048576 objects;
//   * the object list holds at most kMaxObjects objects and kMaxObjectText
//     bytes of object text; a file beyond either is listed up to that point;
//   * Parse's answer lists at most kMaxListedObjects objects,
//     kMaxListedXRef cross-reference entries and kMaxListedSuspicious
//     suspicious features, with "truncated" set and the full counts under
//     "objectCount", "xrefCount" and "suspiciousCount".
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "keelmaw/document/document.hpp"

namespace tq::keelmaw::pdf {

inline constexpr int64_t kMaxDecoded = int64_t(64) << 20;
inline constexpr int64_t kMaxPredictorRowBits = int64_t(1) << 29;
inline constexpr int64_t kMaxObjStmObjects = 1048576;
inline constexpr int64_t kMaxParseFile = int64_t(128) << 20;
inline constexpr int64_t kParseDecodeBudget = int64_t(1) << 30;
inline constexpr int kMaxXRefSections = 1024;
inline constexpr size_t kMaxXRefEntries = 1048576;
inline constexpr size_t kMaxObjects = 262144;
inline constexpr int64_t kMaxObjectText = int64_t(64) << 20;
inline constexpr size_t kMaxListedObjects = 50000;
inline constexpr size_t kMaxListedXRef = 100000;
inline constexpr size_t kMaxListedSuspicious = 10000;

// ---- filters and predictors ----

// Decodes data with one standard filter, by its full or abbreviated name.
Result<Bytes> ApplyFilter(std::string_view name, std::span<const uint8_t> data);
// Undoes a TIFF (2) or PNG (10-15) predictor; below 2 the data comes back as is.
Result<Bytes> ApplyPredictor(std::span<const uint8_t> data, int64_t predictor, int64_t columns, int64_t colors,
                             int64_t bits_per_component);

// ---- cross-reference chain and object streams ----

struct XRefEntry {
  int Type = 0;  // 0 free, 1 at a byte offset, 2 inside an object stream
  int64_t ObjNum = 0;
  int64_t Gen = 0;
  int64_t Offset = 0;
  int64_t ObjStmNum = 0;
  int64_t Index = 0;
  bool operator==(const XRefEntry&) const = default;
};

struct XRefResult {
  std::vector<XRefEntry> Entries;  // no defined order
  std::string Mode;                // "table", "stream", "hybrid" or empty
  Status Err;                      // with the entries gathered before it
};

// Walks from the last "startxref" back through /Prev. `data` is the whole file
// image read from `doc`; the document itself is not read.
XRefResult ParseXRef(const document::Document& doc, std::span<const uint8_t> data);

// The objects of an object stream: raw stream data and its dictionary text.
Result<std::map<int64_t, std::string>> DecodeObjStm(std::span<const uint8_t> raw, std::string_view dict);

// ---- object scan, surface and Parse ----

struct Object {
  int64_t Num = 0;
  int64_t Gen = 0;
  int64_t Offset = 0;
  std::string Dict;
  bool HasStream = false;
  int64_t StreamOff = 0;
  int64_t StreamLen = 0;
  std::vector<std::string> Filters;
  std::string Type;
  std::string Subtype;
  std::string Source;  // "direct" or "objstm"
  int64_t Container = 0;
};

struct SuspiciousHit {
  std::string Kind;
  int64_t ObjNum = 0;
  int64_t Gen = 0;
  int64_t Offset = 0;
  std::string Detail;
};

std::vector<SuspiciousHit> Surface(const std::vector<Object>& objects);
bool HasLinearisation(std::span<const uint8_t> data);

// The whole analysis of the "pdf" tool: a map with "version", "size",
// "encrypted", "linearised", "trailer", "objects", "xref", "xrefMode",
// "xrefNote" and "suspicious".
Result<Json> Parse(const document::Document& doc);

namespace detail {

// Dictionary readers over dictionary text; keys are given with their slash.
int64_t parseDictInt(std::string_view dict, std::string_view key);
std::vector<int64_t> parseDictIntArray(std::string_view dict, std::string_view key);
std::vector<std::string> parseDictNameList(std::string_view dict, std::string_view key);
struct DecodeParms {
  int64_t Predictor = 1, Columns = 1, Colors = 1, BitsPerComponent = 8;
};
DecodeParms parseDecodeParms(std::string_view dict);

std::vector<std::string> detectFilters(std::string_view dict);
bool containsName(std::string_view text, std::string_view name);
std::string firstLine(std::string_view text, size_t limit);

// A decode budget shared by every stream decode of one Parse.
struct DecodeBudget {
  int64_t left = kParseDecodeBudget;
};
// Filters then predictor, as the cross-reference and object-stream readers do.
// The budget, when given, is charged with every filter's output.
Result<Bytes> DecodeStream(std::span<const uint8_t> raw, std::string_view dict, DecodeBudget* budget,
                           std::string* failed_filter);

XRefResult ParseXRefBudget(std::span<const uint8_t> data, DecodeBudget* budget);
Result<std::map<int64_t, std::string>> DecodeObjStmBudget(std::span<const uint8_t> raw, std::string_view dict,
                                                          DecodeBudget* budget, int64_t* text_budget);

std::vector<Object> scanIndirectObjects(std::span<const uint8_t> data, int64_t* text_budget);

}  // namespace detail

}  // namespace tq::keelmaw::pdf
