/*
 * Feeds the same texts to JsonReader and ParseJSON, first comparing whether each accepts them,
 * then the dumped values.
 */
#include "storage/jsonread.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace tq::storage {
namespace {

// The fast reader must give exactly what the regular parser gives, and fail
// exactly where it fails.
TEST(JsonReader, AgreesWithTheRegularParser) {
  std::vector<std::string> inputs = {
      "{}", "[]", "null", "true", "0", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775809",
      "1.5", "1e400", R"({"a":"\u00e9\ud83d\ude00\n","b":[1,-2,3.25,false,null,{"c":{}}]})", R"("x")",
      "{\"bad\":\"\xff\"}", "{", "[1,]", "{\"a\":1,}", "01", "\"\\x\"", "", " ", "{\"a\" 1}", "nul", R"({"a":1,"b":2,"a":{"x":3}})",
      std::string(3000, '[') + std::string(3000, ']'),
  };
  // Adds large, realistic objects to the short edge cases.
  for (const char* proto : {"ssh", "telnet", "raw", "github", "vnc", "irc"}) {
    inputs.push_back(DumpJSONHTMLSafe(Json(fixtures::FullProfile(proto, "x"))));
  }
  // One reader serves all inputs, so state left by a failed parse would spoil the next.
  JsonReader reader;
  for (const auto& in : inputs) {
    // Cut to 80 characters, as the nested-array input is 6000 long.
    SCOPED_TRACE(in.substr(0, 80));
    auto fast = reader.Parse(in);
    auto slow = ParseJSON(in);
    ASSERT_EQ(fast.has_value(), slow.has_value());
    if (fast) {
      EXPECT_EQ(DumpJSON(*fast), DumpJSON(*slow));
    }
  }
}

}  // namespace
}  // namespace tq::storage
