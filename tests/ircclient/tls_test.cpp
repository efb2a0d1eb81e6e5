// TLS details that need a server set up in ways ngircd is not: only an old
// protocol version, or a certificate chosen by the name the client asks for.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/strings.hpp"
#include "support/ngircd/ngircd.hpp"
#include "test_util.hpp"

namespace tq::ircclient::testing {
namespace {

using testsupport::TLSServer;
using testsupport::TLSServerOptions;

class TLSCases : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tq-irc-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = testsupport::MakeTestPKI(dir_);
    ASSERT_TRUE(st) << st.error().Text();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::unique_ptr<TLSServer> Start(TLSServerOptions opts) {
    auto s = TLSServer::Start(opts);
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return nullptr;
    }
    return std::move(*s);
  }
  // Connects to the HTTPS-speaking server: after a handshake that succeeds
  // it waits for the end of an HTTP request that never comes.
  Status Connect(const std::string& server, int port) {
    Config cfg;
    cfg.Server = server;
    cfg.Port = port;
    cfg.Nick = "alice";
    cfg.UseTLS = true;
    cfg.TLSCAFile = dir_ + "/ca.crt";
    cfg.ConnectTimeout = 2s;
    return Client::New(cfg)->Connect();
  }
  std::string dir_;
};

TEST_F(TLSCases, RefusesServersBelowTLS12) {
  TLSServerOptions opts;
  opts.CertFile = dir_ + "/server.crt";
  opts.KeyFile = dir_ + "/server.key";
  opts.OnlyTLS11 = true;
  auto old = Start(opts);
  ASSERT_TRUE(old);
  auto st = Connect("localhost", old->Port());
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().Text(), "IRC TLS handshake failed: ")) << st.error().Text();
  EXPECT_TRUE(Contains(st.error().Text(), "protocol")) << st.error().Text();

  opts.OnlyTLS11 = false;
  auto current = Start(opts);
  ASSERT_TRUE(current);
  auto ok = Connect("localhost", current->Port());
  ASSERT_FALSE(ok);  // not an IRC server, but the handshake went through
  EXPECT_EQ(ok.error().Text(), "IRC connection timed out after 2s");
}

TEST_F(TLSCases, SendsServerNameForHostsOnly) {
  // Without SNI the server presents a certificate from a root we do not trust.
  TLSServerOptions opts;
  opts.CertFile = dir_ + "/otherserver.crt";
  opts.KeyFile = dir_ + "/otherserver.key";
  opts.SNIName = "localhost";
  opts.SNICertFile = dir_ + "/server.crt";
  opts.SNIKeyFile = dir_ + "/server.key";
  auto server = Start(opts);
  ASSERT_TRUE(server);
  auto byName = Connect("localhost", server->Port());
  ASSERT_FALSE(byName);
  EXPECT_EQ(byName.error().Text(), "IRC connection timed out after 2s");

  // An IP address is never sent as a server name.
  auto byAddress = Connect("127.0.0.1", server->Port());
  ASSERT_FALSE(byAddress);
  EXPECT_EQ(byAddress.error().Text(),
            "IRC TLS handshake failed: certificate verify failed: unable to get local issuer certificate");
}

}  // namespace
}  // namespace tq::ircclient::testing
