#pragma once
// Helpers shared by the row mappings of the store (internal to storage).
#include <sqlite3.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "models/models.hpp"
#include "storage/jsonread.hpp"

namespace tq::storage::rows {

// RFC 3339 to the whole second in the time's own zone.
inline std::string FormatTime(const Time& t) { return t.RFC3339(); }
// The zero time when the text does not parse.
Time ParseTimeOrZero(std::string_view text);

// Compact JSON array, "null" for an absent list.
std::string EncodeTags(const models::List<std::string>& tags);
// Always a present list: null, bad JSON or a non-array give an empty one.
std::vector<std::string> DecodeTags(JsonReader& json, std::string_view text);

// Unicode lower-casing, rune by rune.
std::string UnicodeLower(std::string_view text);

// Decodes one settings block leniently: unknown members are ignored, a
// member of the wrong type stays at its zero value while the others are
// read, and text that is not a JSON object gives a block of zero values.
template <class T>
T DecodeBlock(JsonReader& json, std::string_view text) {
  T v{};
  auto parsed = json.Parse(text);
  if (!parsed || !parsed->is_object()) return v;
  try {
    from_json(*parsed, v);
    return v;
  } catch (const std::exception&) {
  }
  v = T{};
  for (const auto& [key, value] : parsed->items()) {
    Json one = Json::object();
    one[key] = value;
    try {
      T probe{};
      from_json(one, probe);  // only a member that reads cleanly is taken
      from_json(one, v);
    } catch (const std::exception&) {
    }
  }
  return v;
}

// A transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {}
  ~Tx();
  Status Begin();
  Status Commit();

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace tq::storage::rows
