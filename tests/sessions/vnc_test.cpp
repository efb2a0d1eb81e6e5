/*
 * Connects VNC sessions directly, through an SSH tunnel and to a server that stays silent, and
 * checks the websocket address handed to the UI and the error texts. A bad profile or a dead
 * server does not make Connect itself fail: it still returns an id, and the failure appears as the
 * session's error state. The tests therefore wait for that state before they read the message.
 */
#include "connfixture.hpp"
#include "core/format.hpp"
#include "support/streampeer/script_server.hpp"
#include "support/vnc/xvnc.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;

models::Profile VNCProfile(int port) {
  models::Profile p;
  p.ID = "prof-vnc";
  p.DisplayName = "desk";
  p.Protocol = "vnc";
  p.Host = "127.0.0.1";
  p.Port = 1;  // not used: the block's port counts
  models::VNCConfig v;
  v.VNCPort = port;
  p.VNC = v;
  return p;
}

TEST_F(ConnectorTest, VNCDirectAndThroughAnSSHTunnelThatAsksForTheHostKey) {
  if (auto why = ts::XvncServer::Missing(); !why.empty()) GTEST_SKIP() << why;
  ts::XvncServer xvnc;
  ASSERT_TRUE(xvnc.Start());
  auto id = m->Connect(VNCProfile(xvnc.Port()), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected")) << m->GetSession(*id)->Error;
  // The address must be announced before the connected state, so a UI that reacts to connected
  // already has it.
  EXPECT_EQ(Sequence(*id, {"session:state", "session:vnc:ready"}),
            (std::vector<std::string>{"state:connecting", "session:vnc:ready", "state:connected"}));
  auto ready = ui->Named("session:vnc:ready", *id);
  ASSERT_EQ(ready.size(), 1u);
  const std::string url = ready[0].payload.value("wsURL", "");
  EXPECT_EQ(url.rfind("ws://127.0.0.1:", 0), 0u) << url;
  EXPECT_EQ(*m->GetVNCWebSocketURL(*id), url);
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_EQ(m->GetVNCWebSocketURL(*id).error().Text(), Sprintf("sessions: session %q not found", *id));

  auto keys = ts::GenerateKey(dir.Path(), "id_vnc");
  ASSERT_TRUE(keys);
  ts::SshdOptions o;
  o.authorizedKeys = {keys->publicLine};
  auto sshd = ts::Sshd::Start(o);
  ASSERT_NE(sshd, nullptr);
  auto p = VNCProfile(xvnc.Port());
  p.VNC->SSHTunnel = true;
  p.VNC->SSHHost = "127.0.0.1";
  p.VNC->SSHPort = sshd->Port();
  p.VNC->SSHUsername = ts::TestLogin();
  p.VNC->SSHAuthMethod = "publickey";
  p.VNC->SSHPrivateKey = keys->privatePath;
  // The profile names a key file but sets no passphrase, so the prompt function is asked for one;
  // an empty answer stands for none.
  std::vector<std::string> asked;
  auto tunneled = m->Connect(p, [&](const std::string& message) -> Result<std::string> {
    asked.push_back(message);
    return std::string();  // the key has no passphrase
  });
  ASSERT_TRUE(tunneled);
  ASSERT_TRUE(ui->WaitForState(*tunneled, "connected")) << m->GetSession(*tunneled)->Error << sshd->Log();
  EXPECT_EQ(hostKeyPrompts.load(), 1);  // "ask", whatever the profile says elsewhere
  EXPECT_EQ(asked, (std::vector<std::string>{"Enter vnc-ssh-passphrase:"}));
  EXPECT_EQ(m->PingSession(*tunneled).error().Text(),
            Sprintf("sessions: session %q is not an SSH connection", *tunneled));

  // A folder in place of the key file must be named as the cause.
  p.VNC->SSHPrivateKey = dir.Path();
  auto bad = m->Connect(p, nullptr);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(ui->WaitForState(*bad, "error"));
  EXPECT_EQ(m->GetSession(*bad)->Error, "SSH key path is a directory");
  // The protocol is still "vnc" while its block is gone.
  p.VNC.reset();
  auto none = m->Connect(p, nullptr);
  ASSERT_TRUE(none);
  ASSERT_TRUE(ui->WaitForState(*none, "error"));
  EXPECT_EQ(m->GetSession(*none)->Error, "VNC configuration missing");
}

TEST_F(ConnectorTest, AVNCServerThatNeverGreetsEndsInTheProfilesConnectTimeout) {
  ts::ScriptServer silent;  // accepts and says nothing
  auto p = VNCProfile(silent.Port());
  // One second here against the 30 the test is ready to wait: the "1s" in the expected message
  // shows that the profile's value was used.
  p.ConnectTimeout = 1;
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(silent.Accept());
  ASSERT_TRUE(ui->WaitForState(*id, "error", 30s));
  EXPECT_EQ(m->GetSession(*id)->Error, "VNC connection failed: no greeting from the VNC server within 1s");
  EXPECT_TRUE(ui->Named("session:vnc:ready", *id).empty());
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "error"}));
}

}  // namespace
}  // namespace tq::sessions
