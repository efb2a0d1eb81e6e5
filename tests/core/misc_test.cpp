#include <gtest/gtest.h>

#include "core/checked.hpp"
#include "core/codec.hpp"
#include "core/duration.hpp"
#include "core/json.hpp"

namespace tq {
namespace {

using namespace std::chrono_literals;

TEST(Duration, GoForms) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {{0s, "0s"},          {30s, "30s"},       {60s, "1m0s"},          {90s, "1m30s"},
               {3600s, "1h0m0s"},   {1500ms, "1.5s"},   {250ms, "250ms"},       {1us, "1\xc2\xb5s"},
               {7ns, "7ns"},        {-2s, "-2s"},       {3723500ms, "1h2m3.5s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
  EXPECT_EQ(FormatList({"none", "publickey", "password"}), "[none publickey password]");
  EXPECT_EQ(FormatList({}), "[]");
}

TEST(Base32, RFC4648Vectors) {
  struct Case {
    std::string plain, enc;
  } cases[] = {{"", ""},           {"f", "MY======"},       {"fo", "MZXQ===="},         {"foo", "MZXW6==="},
               {"foob", "MZXW6YQ="}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI======"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base32Encode(AsBytes(c.plain)), c.enc);
    auto dec = Base32Decode(c.enc);
    ASSERT_TRUE(dec) << c.enc;
    EXPECT_EQ(AsText(*dec), c.plain);
  }
  EXPECT_TRUE(Base32Decode("MZXW6YQ"));  // padding optional
  EXPECT_FALSE(Base32Decode("MZXW6Y1="));
  EXPECT_FALSE(Base32Decode("mzxw6yq="));  // callers upper-case first where lower case is allowed
  EXPECT_FALSE(Base32Decode("M"));
}

TEST(Checked, OverflowIsReported) {
  EXPECT_FALSE(CheckedAdd<int64_t>(INT64_MAX, 1));
  EXPECT_EQ(*CheckedAdd<int64_t>(2, 3), 5);
  EXPECT_FALSE(CheckedMul<uint32_t>(1u << 20, 1u << 20));
  EXPECT_FALSE(RangeWithin(int64_t{1}, INT64_MAX, int64_t{100}));
  EXPECT_TRUE(RangeWithin(int64_t{10}, int64_t{90}, int64_t{100}));
  EXPECT_FALSE(RangeWithin(uint64_t{101}, uint64_t{0}, uint64_t{100}));
}

TEST(JsonDump, InvalidUTF8AndHTMLSafe) {
  Json j = {{"name", std::string("a\xff<b>&")}};
  EXPECT_EQ(DumpJSON(j), "{\"name\":\"a\xef\xbf\xbd<b>&\"}");
  EXPECT_EQ(DumpJSONHTMLSafe(j), "{\"name\":\"a\xef\xbf\xbd\\u003cb\\u003e\\u0026\"}");
  EXPECT_FALSE(ParseJSON("{\"a\":"));
}

}  // namespace
}  // namespace tq
