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

namespace {

struct CountingDone {};

class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit CountingOutput(size_t stop_after) : stop_(stop_after) {}
  void write_character(char) override { add(1); }
  void write_characters(const char*, std::size_t n) override { add(n); }
  size_t count = 0;

 private:
  void add(size_t n) {
    count += n;
    if (count > stop_) throw CountingDone{};
  }
  size_t stop_;
};

}  // namespace

size_t DumpedJSONSize(const Json& j, size_t stop_after) {
  auto out = std::make_shared<CountingOutput>(stop_after);
  try {
    nlohmann::detail::serializer<Json> s(out, ' ', nlohmann::detail::error_handler_t::replace);
    s.dump(j, false, false, 0);
  } catch (const CountingDone&) {
  }
  return out->count;
}

Result<Json> ParseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
}

Status CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return Failf("JSON nested deeper than %d levels", max_depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return Ok();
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
