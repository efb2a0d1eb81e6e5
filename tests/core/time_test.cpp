/*
 * Checks that Time parses and prints RFC 3339 text, keeps fraction and offset, and converts to and
 * from JSON.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/time.hpp"

namespace tq {
namespace {

TEST(Time, ZeroInstantForm) {
  // A default Time is the first instant of year 1, not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339Nano(), "0001-01-01T00:00:00Z");
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(Time, FractionAndOffsetRoundTrip) {
  // The nano form drops trailing zeros, so .250 comes back as .25; the second form drops the
  // fraction altogether. Both keep the offset that was written.
  struct Case {
    std::string text, nano, second;
  } cases[] = {
      {"2024-02-29T23:59:59.5+02:00", "2024-02-29T23:59:59.5+02:00", "2024-02-29T23:59:59+02:00"},
      {"2023-07-01T00:00:00.123456789Z", "2023-07-01T00:00:00.123456789Z", "2023-07-01T00:00:00Z"},
      {"1969-12-31T23:59:59.250-05:30", "1969-12-31T23:59:59.25-05:30", "1969-12-31T23:59:59-05:30"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->RFC3339Nano(), c.nano);
    EXPECT_EQ(t->RFC3339(), c.second);
  }
  auto a = Time::Parse("2024-01-01T02:00:00+02:00"), b = Time::Parse("2024-01-01T00:00:00Z");
  // 02:00 at +02:00 is midnight UTC: equality compares instants, not text.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Unix(), 1704067200);
}

TEST(Time, RejectsMalformed) {
  // 2024 is a leap year, but 30 February still does not exist, and 2023 has no 29th.
  for (const char* bad : {"2024-02-30T00:00:00Z", "2023-02-29T00:00:00Z", "2024-01-01 00:00", "2024-01-01T00:00:00",
                          "2024-13-01T00:00:00Z", "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0200"})
    EXPECT_FALSE(Time::Parse(bad)) << bad;
}

TEST(Time, JsonForm) {
  // 120,000,000 ns is 0.12 s.
  Json j = Time::FromUnix(1700000000, 120000000, 0);
  EXPECT_EQ(j.get<std::string>(), "2023-11-14T22:13:20.12Z");
  EXPECT_THROW(Json("nope").get<Time>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace tq
