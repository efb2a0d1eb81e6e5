/*
 * Pins the exact text of Quote, Sprintf and Errorf, which follow Go's formatting rules, and the
 * parts and host checks of URL parsing. Errorf builds on the same verbs but can also keep an error
 * as its cause.
 */
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "core/url.hpp"

namespace tq {
namespace {

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("unsupported protocol %q", std::string("ftp")), "unsupported protocol \"ftp\"");
  EXPECT_EQ(Sprintf("line %d: %s", 3, "bad"), "line 3: bad");
  EXPECT_EQ(Sprintf("%#x %x %02x %X", 255, 255u, uint8_t(7), 171), "0xff ff 07 AB");
  EXPECT_EQ(Sprintf("%v %v %v", true, -12, 1.5), "true -12 1.5");
  // The width includes the sign, so -3 in five places is -0003.
  EXPECT_EQ(Sprintf("%5d|%-4s|%05d", 42, "ab", -3), "   42|ab  |-0003");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // A verb without an argument shows up in the text instead of failing.
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  std::vector<uint8_t> bytes{0xde, 0xad};
  EXPECT_EQ(Sprintf("%x", bytes), "dead");
  EXPECT_EQ(Sprintf("%x", std::string("AB")), "4142");
  EXPECT_EQ(Sprintf("db 0x%02x", 0x9a), "db 0x9a");
}

TEST(Errorf, WrapKeepsCause) {
  Error root = Error::Kind("not-found", "storage: profile \"x\" not found");
  Error outer = Errorf("failed to create profile: %w", root);
  EXPECT_EQ(outer.Text(), "failed to create profile: storage: profile \"x\" not found");
  ASSERT_NE(outer.Cause(), nullptr);
  // The outer error has no kind of its own here; the match comes through the cause that %w kept.
  EXPECT_TRUE(outer.Is("not-found"));
  EXPECT_FALSE(Errorf("plain %v", root).Is("not-found"));  // %v does not wrap
}

TEST(URL, PartsAndLoopback) {
  auto u = ParseURL("http://user:pw@[::1]:8080/api/v3?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_TRUE(u->hasUser);
  // Hostname() drops the brackets that an IPv6 address needs in a URL.
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  EXPECT_EQ(u->path, "/api/v3");
  EXPECT_FALSE(ParseURL("http://host:abc/"));
  EXPECT_FALSE(ParseURL("http://host/%zz"));
  EXPECT_TRUE(IsLoopbackHost("LOCALHOST"));
  EXPECT_TRUE(IsLoopbackHost("127.9.9.9"));
  EXPECT_TRUE(IsLoopbackHost("::1"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("localhost.example"));
}

}  // namespace
}  // namespace tq
