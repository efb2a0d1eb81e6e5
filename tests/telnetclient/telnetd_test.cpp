// The client against the real inetutils telnetd.
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "support/streampeer/collector.hpp"
#include "support/telnetd/telnetd.hpp"
#include "telnetclient/client.hpp"

namespace tq::telnetclient {
namespace {

TEST(TelnetRealServer, LoginTerminalTypeAndWindowSize) {
  // Without the server programs the test is skipped, with the reason shown, and does not fail.
  if (auto why = testsupport::TelnetServer::Missing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::TelnetServer server;
  ASSERT_TRUE(server.Start()) << "telnetd under socat did not start in " << server.Dir();

  models::Profile p;
  p.Host = "127.0.0.1";
  p.Port = server.Port();
  p.Telnet = models::TelnetConfig{};
  // The callbacks hold their own shared reference, so the collector outlives this function if the
  // reader still reports after it.
  auto collector = std::make_shared<testsupport::Collector>();
  auto& got = *collector;
  auto c = Client::NewClient(p);
  c->SetCallbacks([g = collector](std::span<const uint8_t> b) { g->AddData(tq::AsText(b)); },
                  [g = collector](const Error& e) { g->AddError(e.Text()); }, [g = collector] { g->AddClose(); },
                  [g = collector](const std::string& t) { g->AddText(t); });
  ASSERT_TRUE(c->Connect());

  // The shell only starts once the negotiation has been answered.
  ASSERT_TRUE(got.WaitForData("tq$ ")) << got.Data();
  // Checked against a real peer: option 24 is accepted and answered with the type, option 37 is
  // refused.
  auto texts = got.Texts();
  for (const char* want : {"received DO 24", "sending WILL 24", "sending terminal type: xterm-256color",
                           "received WILL 37", "sending DONT 37"})
    EXPECT_NE(std::find(texts.begin(), texts.end(), want), texts.end()) << want;

  // We send the type upper-cased; telnetd lower-cases it for the shell.
  ASSERT_TRUE(c->Write("echo \"T=$TERM\"\n"));
  // The terminal echoes the typed command too, but that echo holds T=$TERM, so only the shell's
  // output can match.
  EXPECT_TRUE(got.WaitForData("T=xterm-256color")) << got.Data();

  ASSERT_TRUE(c->Resize(132, 43));
  ASSERT_TRUE(c->Write("echo \"S=$(stty size)\"\n"));
  // stty prints rows before columns, so 132 by 43 comes back as 43 132. The resize was sent first
  // on the same stream.
  EXPECT_TRUE(got.WaitForData("S=43 132")) << got.Data();

  ASSERT_TRUE(c->Write("exit\n"));
  // Leaving the shell ends the session from the server's side, which must be reported as one
  // close.
  EXPECT_TRUE(got.WaitFor([&] { return got.ClosesLocked() == 1; })) << got.Data();
  EXPECT_FALSE(c->IsConnected());
}

}  // namespace
}  // namespace tq::telnetclient
