// Arbitrary bytes as the text of one column of the database, read back the
// way the store reads its rows. The first byte picks the column:
//   0: a settings block (every protocol's), the tag list and the preferences
//      record, through the fast JSON reader, which must agree with the
//      regular parser whenever both accept the text;
//   1: a sealed secret, opened under a fixed field key;
//   2: a time stamp;
//   3: a clear secret sealed and opened again, which must give it back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "models/models.hpp"
#include "storage/fieldcrypt.hpp"
#include "storage/jsonread.hpp"
#include "storage/rows.hpp"

namespace {

using namespace tq::storage;

class FixedKey : public FieldKeyProvider {
 public:
  tq::Result<std::optional<FieldKey>> LoadFieldKey() override {
    FieldKey k{};
    for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i * 7 + 1);
    return std::optional<FieldKey>(k);
  }
  tq::Status SaveFieldKey(const FieldKey&) override { return tq::Fail("fixed"); }
};

FieldCipher& Cipher() {
  static auto* cipher = new FieldCipher({std::make_shared<FixedKey>()});
  return *cipher;
}

template <class T>
void Block(JsonReader& json, std::string_view text) {
  T block = rows::DecodeBlock<T>(json, text);
  (void)tq::DumpJSON(tq::Json(block));
}

void Columns(std::string_view text) {
  static JsonReader json;
  auto fast = json.Parse(text);
  auto regular = tq::ParseJSON(text);
  if (fast && regular && *fast != *regular) std::abort();  // the two readers disagree
  Block<tq::models::SSHConfig>(json, text);
  Block<tq::models::TelnetConfig>(json, text);
  Block<tq::models::RAWConfig>(json, text);
  Block<tq::models::GitHubConfig>(json, text);
  Block<tq::models::VNCConfig>(json, text);
  Block<tq::models::IRCConfig>(json, text);
  (void)rows::DecodeTags(json, text);
  if (regular && (regular->is_object() || regular->is_null())) {
    auto prefs = tq::models::FromJSON<tq::models::AppPreferences>(*regular);
    if (prefs) (void)tq::DumpJSON(tq::Json(*prefs));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string context = "profile:0f9e3c1a-2b4d-4e6f-8a0b-1c2d3e4f5a6b:totpSecret";
  switch (data[0] % 4) {
    case 0:
      Columns(text);
      break;
    case 1:
      (void)Cipher().Open(text, context);
      break;
    case 2:
      (void)rows::ParseTimeOrZero(text).RFC3339();
      break;
    default: {
      auto sealed = Cipher().Seal(text, context, [] { return tq::Result<std::vector<tq::storage::SealedValue>>(); });
      if (!sealed) break;
      auto back = Cipher().Open(*sealed, context);
      if (!back || *back != text) std::abort();  // a sealed value must open to itself
      break;
    }
  }
  return 0;
}
