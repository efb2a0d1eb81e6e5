#include "storage/jsonread.hpp"

#include <simdjson.h>

#include <tuple>
#include <utility>
#include <vector>

namespace tq::storage {
namespace {

// simdjson limits nesting (1024 levels), which bounds this recursion.
void Convert(simdjson::dom::element e, Json& out) {
  using Type = simdjson::dom::element_type;
  switch (e.type()) {
    case Type::OBJECT: {
      out = Json::object();
      auto obj = simdjson::dom::object(e);
      // The ordered map is a vector underneath; filling it directly skips
      // its per-insert bookkeeping. A repeated key keeps its first place and
      // takes the last value, as the regular parser does.
      auto& members =
          static_cast<std::vector<std::pair<const std::string, Json>>&>(out.get_ref<Json::object_t&>());
      members.reserve(obj.size());
      for (auto [key, value] : obj) {
        Json* slot = nullptr;
        for (auto& m : members) {
          if (m.first == key) {
            slot = &m.second;
            break;
          }
        }
        if (slot == nullptr) {
          members.emplace_back(std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
          slot = &members.back().second;
        }
        Convert(value, *slot);
      }
      break;
    }
    case Type::ARRAY: {
      out = Json::array();
      auto arr = simdjson::dom::array(e);
      auto& items = out.get_ref<Json::array_t&>();
      items.reserve(arr.size());
      for (auto value : arr) {
        items.emplace_back();
        Convert(value, items.back());
      }
      break;
    }
    case Type::STRING:
      out = std::string(std::string_view(e));
      break;
    case Type::INT64:
      out = int64_t(e);
      break;
    case Type::UINT64:
      out = uint64_t(e);
      break;
    case Type::DOUBLE:
      out = double(e);
      break;
    case Type::BOOL:
      out = bool(e);
      break;
    case Type::NULL_VALUE:
      out = nullptr;
      break;
  }
}

}  // namespace

struct JsonReader::Impl {
  simdjson::dom::parser parser;
};

JsonReader::JsonReader() : impl_(std::make_unique<Impl>()) {}
JsonReader::~JsonReader() = default;

Result<Json> JsonReader::Parse(std::string_view text) {
  try {
    simdjson::dom::element root;
    if (impl_->parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
      Json out;
      Convert(root, out);
      return out;
    }
  } catch (const std::exception&) {
    // fall through to the regular parser
  }
  return ParseJSON(text);
}

}  // namespace tq::storage
