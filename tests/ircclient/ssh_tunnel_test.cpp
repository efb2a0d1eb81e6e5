// The IRC client through our own SSH tunnel to a real sshd, reaching ngircd
// on the SSH server's side.
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "ircclient/ssh_opener.hpp"
#include "support/ngircd/ngircd.hpp"
#include "support/sshd/sshd.hpp"
#include "test_util.hpp"

namespace tq::ircclient::testing {
namespace {

namespace ts = tq::testsupport;
using namespace std::chrono_literals;

TEST(IRCSSHTunnel, RegistersThroughOurSSHClient) {
  auto irc = ts::Ngircd::Start({});
  ASSERT_TRUE(irc) << irc.error().Text();
  ts::TempDir keys;
  auto key = ts::GenerateKey(keys.Path(), "id_irc");
  ASSERT_TRUE(key);
  ts::SshdOptions o;
  o.authorizedKeys = {key->publicLine};
  auto sshd = ts::Sshd::Start(o);
  ASSERT_TRUE(sshd);

  int checks = 0;
  auto opener = SSHTunnelOpener([&](const std::string&, const std::string&, const sshclient::PublicKey& k) {
    ++checks;
    return k.blob.empty() ? Status(Fail("empty host key")) : Ok();
  });

  Events events;
  Config cfg;
  cfg.Server = "127.0.0.1";
  cfg.Port = (*irc)->Port();
  cfg.Nick = "tunnelled";
  cfg.ConnectTimeout = 15s;
  cfg.OnEvent = events.Handler();
  cfg.SSHTunnel = true;
  cfg.SSHHost = "127.0.0.1";
  cfg.SSHPort = sshd->Port();
  cfg.SSHUsername = ts::CurrentUser();
  cfg.SSHPrivateKey = *ReadFile(key->privatePath);
  cfg.SSHTunnelOpener = opener;
  auto client = Client::New(cfg);
  auto st = client->Connect();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(checks, 1);
  client->Close();

  // A refused host key ends the attempt with the check's words.
  auto refusing = SSHTunnelOpener([](const std::string&, const std::string&, const sshclient::PublicKey&) {
    return Status(Fail("host key mismatch"));
  });
  cfg.SSHTunnelOpener = refusing;
  auto c2 = Client::New(cfg);
  auto refused = c2->Connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("SSH connection failed: ", 0), 0u) << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("host key"), std::string::npos);

  // A key that does not parse keeps its own text.
  cfg.SSHTunnelOpener = opener;
  cfg.SSHPrivateKey = "garbage";
  auto c3 = Client::New(cfg);
  auto bad = c3->Connect();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("parsing SSH private key: ", 0), 0u) << bad.error().Text();
}

}  // namespace
}  // namespace tq::ircclient::testing
