#include "core/json.hpp"

#include "core/format.hpp"

namespace tq {

std::string DumpJSON(const Json& j, int indent) {
  return j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string DumpJSONHTMLSafe(const Json& j, int indent) {
  std::string raw = DumpJSON(j, indent);
  std::string out;
  out.reserve(raw.size());
  // Inside JSON text these characters only occur within strings, where the
  // escaped form means the same.
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

std::string JsonString(const Json& j, const char* key, std::string fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

int64_t JsonInt(const Json& j, const char* key, int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return fallback;
}

bool JsonBool(const Json& j, const char* key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

void to_json(Json& j, const Time& t) { j = t.RFC3339Nano(); }

void from_json(const Json& j, Time& t) {
  if (j.is_null()) return;
  if (!j.is_string()) throw nlohmann::detail::type_error::create(302, "time must be an RFC 3339 string", &j);
  auto parsed = Time::Parse(j.get<std::string>());
  if (!parsed) throw nlohmann::detail::other_error::create(501, parsed.error().Text(), &j);
  t = *parsed;
}

}  // namespace tq
