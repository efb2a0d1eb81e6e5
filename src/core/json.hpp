#pragma once
// JSON on nlohmann's ordered form, so objects keep the field order they were
// written in. Outside text may carry invalid UTF-8: dumping replaces it.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"

namespace tq {

using Json = nlohmann::ordered_json;

std::string DumpJSON(const Json& j, int indent = -1);
// As DumpJSON, with "<", ">" and "&" written as \u003c, \u003e, \u0026 so the
// text is safe to embed in HTML.
std::string DumpJSONHTMLSafe(const Json& j, int indent = -1);
// Linear in the text (an object of n members adds n log n to settle
// repeated keys, which keep their first place and take their last value, as
// nlohmann's own reader does). Depth is not checked here: see CheckJSONDepth.
Result<Json> ParseJSON(std::string_view text);
// The length of DumpJSON(j) without building the text; counting stops once
// it passes `stop_after`, and then some value above it is returned.
size_t DumpedJSONSize(const Json& j, size_t stop_after = SIZE_MAX);

// How deep a message from outside may nest arrays and objects. Copying,
// comparing and dumping a Json recurse once per level, so deeper text is
// refused before it is parsed; 512 leaves room for any tree the workbench
// sends out (and the page may send back), at a few hundred KiB of stack.
inline constexpr int kMaxJSONDepth = 512;
// Fails with "JSON nested deeper than %d levels" when text (which need not
// be valid JSON) opens more than max_depth arrays and objects at once;
// brackets inside strings do not count. One pass, no allocation.
Status CheckJSONDepth(std::string_view text, int max_depth = kMaxJSONDepth);

// Reads j[key] into out when the key is present and not null; a missing key
// leaves `out` as it was. Throws nlohmann's type_error on a mismatched type:
// callers catch it at their package edge.
template <class T>
void ReadField(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}
template <class T>
void ReadField(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  T v{};
  it->get_to(v);
  out = std::move(v);
}

// Lenient typed lookups for maps from the page: a missing or mistyped value
// gives the fallback.
std::string JsonString(const Json& j, const char* key, std::string fallback = {});
int64_t JsonInt(const Json& j, const char* key, int64_t fallback = 0);
bool JsonBool(const Json& j, const char* key, bool fallback = false);

void to_json(Json& j, const Time& t);
void from_json(const Json& j, Time& t);

}  // namespace tq
