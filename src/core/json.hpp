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
Result<Json> ParseJSON(std::string_view text);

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
