/*
 * Turns Json trees into text and back, measures dumped text and reads single fields leniently.
 * ParseJSON feeds nlohmann's SAX events to LinearBuilder, which fills the root directly and keeps
 * a stack of the open containers. CheckJSONDepth is a separate scan of the raw text that ParseJSON
 * does not run, so a caller wanting the limit must call it first. The size counter runs the same
 * serializer as DumpJSON with matching settings, so the two must change together.
 */
#include "core/json.hpp"

#include "core/format.hpp"

#include <algorithm>
#include <vector>

namespace tq {

// A negative indent gives compact text. Without the replace handler, dump would throw on invalid
// UTF-8.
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
    // Each replaced character grows from one byte to six, so out may outgrow its reservation.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

namespace {

// Thrown only to break out of the serializer once the limit is passed; it signals no error.
struct CountingDone {};

// A serializer sink that counts the characters and discards them.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit CountingOutput(size_t stop_after) : stop_(stop_after) {}
  void write_character(char) override { add(1); }
  void write_characters(const char*, std::size_t n) override { add(n); }
  size_t count = 0;

 private:
  void add(size_t n) {
    count += n;
    // Checked after adding, so an aborted count is above the limit, while a text of exactly stop_
    // characters is counted in full.
    if (count > stop_) throw CountingDone{};
  }
  size_t stop_;
};

}  // namespace

size_t DumpedJSONSize(const Json& j, size_t stop_after) {
  auto out = std::make_shared<CountingOutput>(stop_after);
  try {
    nlohmann::detail::serializer<Json> s(out, ' ', nlohmann::detail::error_handler_t::replace);
    // Neither pretty-printed nor reduced to ASCII, as in DumpJSON with its default indent; other
    // settings would give a different length.
    s.dump(j, false, false, 0);
  } catch (const CountingDone&) {
  }
  return out->count;
}

namespace {

// Builds the tree as nlohmann's own reader does, except that an object's
// members are appended without looking for an earlier one of the same key
// (the ordered map's insert searches every key before it, so a wide object
// costs the square of its width). Repeated keys are settled once, when the
// object closes: the member stays at its first place and takes the last value.
class LinearBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit LinearBuilder(Json& root) : root_(root) {}

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override {
    stack_.push_back(put_ref(Json::object()));
    return true;
  }
  bool key(string_t& k) override {
    auto& members = *stack_.back()->get_ptr<Json::object_t*>();
    members.Json::object_t::Container::emplace_back(std::move(k), nullptr);
    // The value event that follows fills this slot.
    slot_ = &members.back().second;
    return true;
  }
  bool end_object() override {
    // By now the object's children are closed, so no pointer on the stack refers to members that
    // settling moves.
    settleRepeatedKeys(*stack_.back()->get_ptr<Json::object_t*>());
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    stack_.push_back(put_ref(Json::array()));
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Kept for ParseJSON to report; returning false stops the parser.
    error_ = e.what();
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  bool put(Json v) {
    put_ref(std::move(v));
    return true;
  }
  // Places a value as the root, at the end of the open array, or in the slot of the latest key,
  // and returns its final address so that a container can be pushed on the stack.
  Json* put_ref(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.get_ptr<Json::array_t*>()->push_back(std::move(v));
      return &top.get_ptr<Json::array_t*>()->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }

  // n log n: members sorted by key find their repeats side by side.
  static void settleRepeatedKeys(Json::object_t& object) {
    Json::object_t::Container& members = object;
    const size_t n = members.size();
    if (n < 2) return;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    // Stability keeps equal keys in text order, so a group's first index is the earliest member
    // and its last the latest. For {"a":1,"b":2,"a":3} the order is 0, 2, 1: member 0 takes the
    // value 3 and member 2 is dropped.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return members[a].first < members[b].first; });
    std::vector<bool> drop;
    for (size_t i = 0; i + 1 < n;) {
      size_t j = i + 1;
      while (j < n && members[order[j]].first == members[order[i]].first) ++j;
      if (j - i > 1) {
        // Allocated at the first repeat, so an empty drop later means there is nothing to rebuild.
        if (drop.empty()) drop.assign(n, false);
        members[order[i]].second = std::move(members[order[j - 1]].second);
        for (size_t k = i + 1; k < j; ++k) drop[order[k]] = true;
      }
      i = j;
    }
    if (drop.empty()) return;
    // Rebuilt rather than erased in place, because the keys are const and the pairs cannot be
    // assigned; keys are copied and values moved.
    Json::object_t::Container kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; ++i)
      if (!drop[i]) kept.emplace_back(members[i].first, std::move(members[i].second));
    members.swap(kept);
  }

  Json& root_;
  // These pointers survive vector growth because only the innermost container gains elements while
  // it is open.
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

Result<Json> ParseJSON(std::string_view text) {
  Json root;
  LinearBuilder builder(root);
  try {
    if (!Json::sax_parse(text.begin(), text.end(), &builder) || !builder.Error().empty())
      return Fail("invalid JSON: " + builder.Error());
  } catch (const std::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  }
  return root;
}

Status CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With max_depth 1, "[[1]]" fails at its second bracket; with 2 it passes.
      if (++depth > max_depth) return Failf("JSON nested deeper than %d levels", max_depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Stray closers at depth 0 are ignored, so they cannot offset later openers. Bracket kinds
      // are not matched against each other.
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
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return fallback;
}

// Numbers and strings are not converted: 1 or "true" gives the fallback.
bool JsonBool(const Json& j, const char* key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

void to_json(Json& j, const Time& t) { j = t.RFC3339Nano(); }

void from_json(const Json& j, Time& t) {
  // Null leaves t as it was, in line with ReadField.
  if (j.is_null()) return;
  // Uses nlohmann's exception types, so a bad time reaches callers the same way as other
  // mismatched fields.
  if (!j.is_string()) throw nlohmann::detail::type_error::create(302, "time must be an RFC 3339 string", &j);
  auto parsed = Time::Parse(j.get<std::string>());
  if (!parsed) throw nlohmann::detail::other_error::create(501, parsed.error().Text(), &j);
  t = *parsed;
}

}  // namespace tq
