/*
 * Connects IRC sessions through the session manager to an ngircd server the test starts, then
 * checks which rooms are joined and remembered, and how quitting and failed connects end. The
 * fixture shortens the client's delay after connecting and builds a profile whose server password
 * comes from the callback passed to Connect. Connecting goes on after Connect returns, so the
 * tests wait for a state or event before they read rooms, errors or the stored room list.
 */
#include "connfixture.hpp"
#include "core/format.hpp"
#include "sessions/irc.hpp"
#include "support/ngircd/ngircd.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;

class IRCSessionTest : public ConnectorTest {
 protected:
  void SetUp() override {
    // Installed before the base set-up and cleared only after the base tear-down, so the short
    // delay holds for the whole life of the fixture.
    ircTimings = [](ircclient::Config& c) { c.ConnectedDelay = 50ms; };
    ConnectorTest::SetUp();
  }
  void TearDown() override {
    ConnectorTest::TearDown();
    ircTimings = nullptr;
  }
  models::Profile Profile(int port) {
    models::Profile p;
    p.ID = "prof-irc";
    p.DisplayName = "chat";
    p.Protocol = "irc";
    p.Host = "127.0.0.1";
    p.Port = port;
    p.ConnectTimeout = 10;
    models::IRCConfig c;
    c.Nick = "tqalice";
    c.RealName = "Alice";
    c.ServerPasswordRequired = true;
    c.ServerPasswordMode = models::kSecretAskEveryTime;
    // The second entry is the first in other case with spaces around it; the two must end up as
    // one room.
    c.AutoJoinRooms = std::vector<std::string>{"#alpha", " #ALPHA "};
    c.AutoReconnect = true;
    p.IRC = c;
    return p;
  }
  std::vector<std::string> Rooms(const std::string& id) {
    std::vector<std::string> out;
    if (auto r = m->IRCRooms(id))
      for (auto& room : *r) out.push_back(room.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(IRCSessionTest, JoinsMergedRoomsRemembersThemAndAQuitDoesNotReconnect) {
  auto server = ts::Ngircd::Start({.Password = "srv-pw"});
  ASSERT_TRUE(server) << server.error().Text();
  // Four names meet here, two from the profile and two stored. Ignoring case and spaces they leave
  // #alpha, in the profile's spelling, and #beta.
  ASSERT_TRUE(store->SaveIRCLastRooms("prof-irc", {"#beta", "#Alpha"}));
  std::vector<std::string> asked;
  auto id = m->Connect(Profile((*server)->Port()), [&](const std::string& message) -> Result<std::string> {
    asked.push_back(message);
    return std::string("srv-pw");
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected")) << (*server)->Log();
  EXPECT_EQ(asked, (std::vector<std::string>{"Enter irc-server-password:"}));
  EXPECT_TRUE(ts::WaitUntil([&] { return Rooms(*id) == std::vector<std::string>{"#alpha", "#beta"}; }, ts::kDeadline))
      << testing::PrintToString(Rooms(*id));
  EXPECT_TRUE(ui->WaitFor("session:irc:event", *id));

  ASSERT_TRUE(m->IRCJoin(*id, "#gamma"));
  EXPECT_TRUE(ts::WaitUntil(
      [&] {
        auto last = store->GetIRCLastRooms("prof-irc");
        return last && std::find(last->begin(), last->end(), "#gamma") != last->end();
      },
      ts::kDeadline));
  auto users = m->IRCUsers(*id, "#gamma");
  ASSERT_TRUE(users);
  EXPECT_EQ(m->SendBreak(*id).error().Text(), Sprintf("sessions: session %q is not a Telnet connection", *id));

  ASSERT_TRUE(m->IRCHandleInput(*id, "#gamma", "/quit"));
  ASSERT_TRUE(ui->WaitFor("session:closed", *id));
  // AutoReconnect is on in the profile, so a reconnect after /quit would show up as a further
  // connecting state.
  ASSERT_TRUE(ui->WaitStateCount(*id, 3));
  EXPECT_EQ(ui->States(*id), (std::vector<std::string>{"connecting", "connected", "disconnected"}));
}

TEST_F(IRCSessionTest, MissingBlockAndARefusedPassword) {
  auto p = Profile(1);
  p.IRC.reset();
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "error"));
  EXPECT_EQ(m->GetSession(*id)->Error, "IRC configuration missing");

  auto cancelled = m->Connect(Profile(1), [](const std::string&) -> Result<std::string> { return Fail("prompt cancelled"); });
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(ui->WaitForState(*cancelled, "error"));
  EXPECT_EQ(m->GetSession(*cancelled)->Error, "IRC server password: prompt cancelled");
}

}  // namespace
}  // namespace tq::sessions
