/*
 * Covers small core helpers: durations, Base32, overflow-checked arithmetic, JSON dumping and
 * parsing, text shortening and the log line. Most checks compare fixed inputs with exact results,
 * while the JSON ones also use the library's own parser and DumpJSON as references. The
 * wide-object test measures thread CPU time, and the log test changes the process's time zone and
 * puts it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "core/checked.hpp"
#include "core/codec.hpp"
#include "core/duration.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "support/cputime.hpp"

namespace tq {
namespace {

using namespace std::chrono_literals;

// Zero units are kept below the largest one, as in 1h0m0s, and fractions lose trailing zeros:
// 3723500 ms is 3600 + 120 + 3.5 s, so 1h2m3.5s.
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

// Five bytes make eight characters. One byte needs two characters and six padding signs, and six
// bytes start a second group of eight.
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
  // The alphabet is A to Z and 2 to 7, so the digit 1 is refused.
  EXPECT_FALSE(Base32Decode("MZXW6Y1="));
  EXPECT_FALSE(Base32Decode("mzxw6yq="));  // callers upper-case first where lower case is allowed
  // One character carries five bits, too few for a byte.
  EXPECT_FALSE(Base32Decode("M"));
}

TEST(Checked, OverflowIsReported) {
  EXPECT_FALSE(CheckedAdd<int64_t>(INT64_MAX, 1));
  EXPECT_EQ(*CheckedAdd<int64_t>(2, 3), 5);
  // 2^20 times 2^20 is 2^40, past the 32 bits of the type.
  EXPECT_FALSE(CheckedMul<uint32_t>(1u << 20, 1u << 20));
  // 1 + INT64_MAX would overflow, so the range is refused rather than wrapped to a small end.
  EXPECT_FALSE(RangeWithin(int64_t{1}, INT64_MAX, int64_t{100}));
  // Ending exactly at the size is allowed: 10 + 90 = 100.
  EXPECT_TRUE(RangeWithin(int64_t{10}, int64_t{90}, int64_t{100}));
  // A start past the end is refused even for an empty range.
  EXPECT_FALSE(RangeWithin(uint64_t{101}, uint64_t{0}, uint64_t{100}));
}

TEST(JsonDump, InvalidUTF8AndHTMLSafe) {
  Json j = {{"name", std::string("a\xff<b>&")}};
  EXPECT_EQ(DumpJSON(j), "{\"name\":\"a\xef\xbf\xbd<b>&\"}");
  EXPECT_EQ(DumpJSONHTMLSafe(j), "{\"name\":\"a\xef\xbf\xbd\\u003cb\\u003e\\u0026\"}");
  EXPECT_FALSE(ParseJSON("{\"a\":"));
}

TEST(JSON, DepthIsCheckedOnTheTextAndSizeCountedWithoutDumping) {
  EXPECT_TRUE(CheckJSONDepth("[[[]]]", 3));
  EXPECT_FALSE(CheckJSONDepth("[[[[]]]]", 3));
  // Brackets inside strings, escaped quotes included, do not count.
  EXPECT_TRUE(CheckJSONDepth(R"(["[[[[\"[[[[", {"a": "{{{{"}])", 2));
  // The text never closes its brackets, yet the answer is about depth: the scan stops before
  // incomplete JSON matters.
  EXPECT_EQ(CheckJSONDepth(std::string(100000, '[')).error().Text(), "JSON nested deeper than 512 levels");
  Json j = Json::parse(R"({"a":[1,2,{"b":"x\u00e9"}],"c":null})");
  EXPECT_EQ(DumpedJSONSize(j), DumpJSON(j).size());
  Json bad = Json{{"v", std::string("a\xff")}};  // invalid UTF-8 is replaced, as in DumpJSON
  EXPECT_EQ(DumpedJSONSize(bad), DumpJSON(bad).size());
  // With a limit the count may stop early: it goes past 5, which is enough to say "too big", but
  // does not reach the full size.
  EXPECT_GT(DumpedJSONSize(j, 5), 5u);
  EXPECT_LT(DumpedJSONSize(j, 5), DumpJSON(j).size());
}

TEST(JSON, ParseKeepsOrderAndSettlesRepeatedKeysAsTheLibraryDoes) {
  const char* cases[] = {
      R"({"z":1,"a":2,"m":{"y":[1,{"q":null,"b":true}],"c":"x"}})",
      R"({"a":1,"b":2,"a":3})",            // first place, last value
      R"({"k":1,"k":{"n":1},"j":0,"k":[2]})",
      R"([{"b":1,"a":2,"b":3},{},[],"s",1.5,-2,18446744073709551615])",
      R"({})",
      R"("plain")",
  };
  for (const char* text : cases) {
    auto got = ParseJSON(text);
    ASSERT_TRUE(got) << text;
    // Comparing dumps checks key order too, which comparing values might not show.
    EXPECT_EQ(DumpJSON(*got), DumpJSON(Json::parse(text))) << text;
  }
  for (const char* bad : {"{\"a\":", "{\"a\" 1}", "[1,]", "", "{\"a\":1}x"}) {
    auto got = ParseJSON(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_TRUE(got.error().Text().starts_with("invalid JSON: ")) << got.error().Text();
  }
}

// A wide object must not cost the square of its width. CPU time is the only
// measure here, so the bound is loose: linear reading gives a ratio near 4
// between the two sizes, a search per key about 16.
TEST(JSON, WideObjectParsesInLinearTime) {
  // Builds an object of distinct keys; text(2) is {"k0":0,"k1":1}.
  auto text = [](int keys) {
    std::string s = "{";
    for (int i = 0; i < keys; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return s + "}";
  };
  auto seconds = [](const std::string& s, int rounds) {
    // Keeps the fastest round, because disturbance can only add time.
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
      const double t0 = tq::testsupport::ThreadCPUSeconds();
      auto j = ParseJSON(s);
      const double d = tq::testsupport::ThreadCPUSeconds() - t0;
      EXPECT_TRUE(j);
      best = std::min(best, d);
    }
    return best;
  };
  const std::string small = text(25000), large = text(100000);
  const double a = seconds(small, 3), b = seconds(large, 2);
  // Ten lies between the two ratios named above, and 0.05 s absorbs noise when the small run takes
  // almost no time.
  EXPECT_LT(b, 10 * a + 0.05) << "25k keys " << a << " s, 100k keys " << b << " s";
  auto j = ParseJSON(large);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->size(), 100000u);
  EXPECT_EQ(j->begin().key(), "k0");
  EXPECT_EQ((*j)["k99999"], 99999);
}

TEST(Strings, ShortTextCutsAtACharacter) {
  EXPECT_EQ(ShortText("abc", 3), "abc");
  EXPECT_EQ(ShortText("abcd", 3), "abc\u2026");
  // The text is four bytes long and byte 3 falls inside the last character, so the cut moves back
  // to 2.
  EXPECT_EQ(ShortText("ab\u00e9", 3), "ab\u2026");  // the two bytes of é are not split
  // Without a limit argument 64 bytes are kept, and the ellipsis adds three.
  EXPECT_EQ(ShortText(std::string(1 << 20, 'k')).size(), 64u + 3);
}

}  // namespace
}  // namespace tq

// Every part logs in one shape: the local date and time, the text, one newline,
// written to standard error in one piece.
TEST(LogLine, StampsTheTextInLocalTimeOnStandardError) {
  const char* old = std::getenv("TZ");
  // Copied because setenv() may invalidate the pointer that getenv() returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // 1970 has 365 days, so the date is 1 January 1971, and 3661 seconds are 1 h, 1 min and 1 s.
  EXPECT_EQ(tq::StampedLine("started", 86400 * 365 + 3661), "1971/01/01 01:01:01 started\n");
  EXPECT_EQ(tq::StampedLine("", 0), "1970/01/01 00:00:00 \n");
  testing::internal::CaptureStderr();
  tq::LogLine("warning: 100% \"done\"");
  std::string err = testing::internal::GetCapturedStderr();
  // The zone is restored before the last check, so later tests see the environment they started
  // with.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  // regex_match() needs the whole capture to fit, so a second line or a missing newline fails. The
  // percent sign shows that the text is not taken as a format.
  EXPECT_TRUE(std::regex_match(err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} warning: 100% "done"\n)"))) << err;
}
