/*
 * Checks which page origins may use the relay: loopback web pages, an absent origin, and the
 * entries of a configurable list. The first test passes its own list, while the second reads and
 * replaces the shared one, so it has to put the default back at its end.
 */
#include <gtest/gtest.h>

#include "vncclient/client.hpp"

namespace tq::vncclient {
namespace {

TEST(VNCOrigin, LoopbackPagesAndOurOwnPageOnly) {
  const std::vector<std::string> page = {"quorl://app"};
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"", true},
      {"http://localhost:34115", true},
      {"http://LOCALHOST", true},
      {"https://127.0.0.1", true},
      {"http://127.9.8.7:80", true},
      {"http://[::1]:8080", true},
      {"quorl://app", true},
      {"QUORL://APP", true},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.evil", false},
      {"https://[::2]", false},
      {"file://", false},
      {"file:///etc", false},
      {"null", false},
      {"quorl://other", false},
      {"ws://127.0.0.1", false},
      {"http://exa mple.com", false},
      {"http://127.0.0.1:99999999999999999999x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AllowProxyOrigin(c.origin, page), c.ok) << c.origin;
}

TEST(VNCOrigin, ThePageOriginListIsTheShellsToSet) {
  EXPECT_EQ(PageOrigins(), std::vector<std::string>{"quorl://app"});
  EXPECT_FALSE(AllowProxyOrigin("tqapp://main", PageOrigins()));
  SetPageOrigins({"tqapp://main", "quorl://"});
  auto list = PageOrigins();
  EXPECT_TRUE(AllowProxyOrigin("tqapp://main", list));
  EXPECT_FALSE(AllowProxyOrigin("tqapp://other", list));
  EXPECT_TRUE(AllowProxyOrigin("quorl://anything", list));  // a bare scheme accepts any host
  // Loopback needs no entry in the list, whereas the page's own origin does.
  EXPECT_TRUE(AllowProxyOrigin("http://127.0.0.1:5000", {}));
  EXPECT_FALSE(AllowProxyOrigin("quorl://app", {}));
  SetPageOrigins({"quorl://app"});
}

}  // namespace
}  // namespace tq::vncclient
