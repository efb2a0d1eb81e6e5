/*
 * Runs Telnet sessions against a telnet server and RAW sessions against a scripted peer, and
 * checks the output, recording, history and errors of each. A test connects a profile built for
 * the protocol, waits on the fake UI for the state, then types and reads through the session id.
 * The two kinds report received data differently: Telnet as terminal output that a recording
 * keeps, RAW as data events with a direction and a history of their own.
 */
#include <sys/stat.h>

#include "connfixture.hpp"
#include "core/format.hpp"
#include "support/streampeer/script_server.hpp"
#include "support/telnetd/telnetd.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;

// Leaves the protocol's own block unset, so a test that passes the profile on unchanged also
// covers a connect without it.
models::Profile StreamProfile(const std::string& protocol, int port) {
  models::Profile p;
  p.ID = "prof-" + protocol;
  p.DisplayName = protocol;
  p.Protocol = protocol;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.ConnectTimeout = 10;
  return p;
}

TEST_F(ConnectorTest, TelnetTerminalRecordsItsOutputAndRunsTheScript) {
  if (auto why = ts::TelnetServer::Missing(); !why.empty()) GTEST_SKIP() << why;
  ts::TelnetServer server;
  ASSERT_TRUE(server.Start());
  auto p = StreamProfile("telnet", server.Port());
  models::TelnetConfig t;
  t.NegotiationDebug = true;
  // Waiting for the shell's prompt first keeps the command from being typed before the shell is
  // ready.
  t.LoginScripts = std::vector<models::LoginScriptStep>{{"wait", "tq$ ", 5}, {"send", "echo scripted-$((1+1))", 0}};
  p.Telnet = t;
  ASSERT_TRUE(m->ResizeSession("nope", 1, 1).error().Text().find("not found") != std::string::npos);
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_TRUE(WaitOutput(*id, "scripted-2")) << Output(*id);
  EXPECT_FALSE(ui->Named("session:debug", *id).empty());  // option negotiation

  ASSERT_TRUE(m->StartRecording(*id, 80, 24));
  ASSERT_TRUE(Type(*id, "echo rec-$((3+4))\n"));
  EXPECT_TRUE(WaitOutput(*id, "rec-7"));
  ASSERT_TRUE(m->StopRecording(*id));
  auto rec = m->GetRecording(*id);
  ASSERT_TRUE(rec) << rec.error().Text();
  std::string out;
  for (auto& e : rec->second)
    if (e.Type == "o") out += e.Data;
  EXPECT_NE(out.find("rec-7"), std::string::npos) << out;

  EXPECT_TRUE(m->SendBreak(*id));
  EXPECT_EQ(m->SaveSessionCapture(*id, dir / "cap.json").error().Text(),
            Sprintf("sessions: session %q is not a RAW connection", *id));
  EXPECT_EQ(m->PingSession(*id).error().Text(), Sprintf("sessions: session %q is not an SSH connection", *id));

  ASSERT_TRUE(Type(*id, "exit\n"));
  EXPECT_TRUE(ui->WaitFor("session:closed", *id));
  EXPECT_EQ(m->GetSession(*id)->State, "disconnected");
}

TEST_F(ConnectorTest, TelnetWithoutItsBlockAndAFailedDial) {
  if (auto why = ts::TelnetServer::Missing(); !why.empty()) GTEST_SKIP() << why;
  ts::TelnetServer server;
  ASSERT_TRUE(server.Start());
  auto id = m->Connect(StreamProfile("telnet", server.Port()), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(Type(*id, "echo plain-$((5*5))\n"));
  EXPECT_TRUE(WaitOutput(*id, "plain-25"));
  ASSERT_TRUE(m->Disconnect(*id));

  const int port = ts::FreePort();  // nobody listens there
  auto bad = m->Connect(StreamProfile("telnet", port), nullptr);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(ui->WaitForState(*bad, "error"));
  // rfind with position 0 tests for a prefix, so the address and the reason may follow.
  EXPECT_EQ(m->GetSession(*bad)->Error.rfind("Telnet connection to", 0), 0u) << m->GetSession(*bad)->Error;
}

TEST_F(ConnectorTest, RawBytesBothWaysAndThePeerClosing) {
  const int threads = ts::CountThreads();
  // Held in an optional so that reset() can destroy the peer in mid-test, which ends the
  // connection from its side. The peer reference must not be used after that.
  std::optional<ts::ScriptServer> server(std::in_place);
  auto& peer = *server;
  auto id = m->Connect(StreamProfile("raw", peer.Port()), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  ASSERT_TRUE(m->StartRecording(*id, 80, 24));
  // The length is given because the text holds a zero byte, at which a plain C string would end
  // after "ping".
  const std::string sent("ping\x00\xff", 6);
  ASSERT_TRUE(Type(*id, sent));
  EXPECT_EQ(peer.Read(6), sent);
  ASSERT_TRUE(peer.Send("pong"));
  ASSERT_TRUE(ui->WaitUntil([&](const std::vector<ts::FakeUI::Event>& evs) {
    for (auto& e : evs)
      if (e.name == "session:raw:data" && e.payload.value("direction", "") == "recv") return true;
    return false;
  }));
  auto raw = ui->Named("session:raw:data", *id);
  ASSERT_GE(raw.size(), 2u);
  EXPECT_EQ(raw[0].payload.value("direction", ""), "send");
  auto b = Base64Decode(raw[0].payload.value("data", ""));
  ASSERT_TRUE(b);
  EXPECT_EQ(std::string(b->begin(), b->end()), sent);
  // The bound is in milliseconds; a timestamp in seconds would be far below it.
  EXPECT_GT(raw[0].payload.value("timestamp", int64_t(0)), int64_t(1600000000000));
  EXPECT_TRUE(ui->Named("session:data", *id).empty());
  ASSERT_TRUE(m->StopRecording(*id));
  auto rec = m->GetRecording(*id);
  ASSERT_TRUE(rec);
  for (auto& e : rec->second) EXPECT_NE(e.Type, "o");  // raw output is never recorded

  ASSERT_TRUE(m->WriteSessionHex(*id, "41 42"));
  ASSERT_TRUE(m->WriteSessionEscaped(*id, "\\x43\\n"));
  ASSERT_TRUE(m->WriteSessionText(*id, "D"));
  // Hex 41 42 gives AB, the escaped \x43\n gives C and a line end, and the text gives D: five
  // bytes in all.
  EXPECT_EQ(peer.Read(5), "ABC\nD");
  auto history = m->GetSessionHistory(*id);
  ASSERT_TRUE(history);
  // The entries so far are the ping, the pong, AB, C with its line end, and D. There may be more,
  // since the peer's bytes can arrive in several pieces.
  ASSERT_GE(history->size(), 5u);
  EXPECT_EQ((*history)[0].Direction, "send");
  ASSERT_TRUE(m->SaveSessionCapture(*id, dir / "cap.json"));
  struct stat sb{};
  ASSERT_EQ(::stat((dir / "cap.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_NE(ts::ReadFileText(dir / "cap.json").find("\"recv\""), std::string::npos);
  ASSERT_TRUE(m->ClearSessionHistory(*id));
  EXPECT_TRUE(m->GetSessionHistory(*id)->empty());
  EXPECT_EQ(m->SendBreak(*id).error().Text(), Sprintf("sessions: session %q is not a Telnet connection", *id));

  server.reset();
  EXPECT_TRUE(ui->WaitFor("session:closed", *id));
  // A session closed by its peer stays known until it is disconnected.
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountThreads() <= threads; }, ts::kDeadline)) << ts::CountThreads();
}

}  // namespace
}  // namespace tq::sessions
