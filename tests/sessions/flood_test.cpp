// Peers that flood: raw traffic and IRC chat are read at the page's pace, a
// Telnet negotiation flood costs the page a bounded number of traces (the
// oldest dropped, with a count), and a session held back by the page still
// closes at once.
#include <thread>

#include "connfixture.hpp"
#include "core/format.hpp"
#include "sessions/event_pacer.hpp"
#include "sessions/irc.hpp"
#include "support/streampeer/script_server.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;
using ts::ScriptServer;

// Sends what `make` gives until it gives nothing or the connection ends; the
// connection is shut on the way out, so a send blocked on a held reader ends.
class Flooder {
 public:
  Flooder(ScriptServer& s, std::function<std::string(int)> make)
      : s_(s), t_([this, make = std::move(make)] {
          for (int i = 0;; ++i) {
            std::string chunk = make(i);
            if (chunk.empty() || !s_.Send(chunk)) return;
          }
        }) {}
  ~Flooder() {
    s_.Shutdown();
    t_.join();
  }

 private:
  ScriptServer& s_;
  std::thread t_;
};

class FloodTest : public ConnectorTest {
 protected:
  void SetUp() override {
    ircTimings = [](ircclient::Config& c) { c.ConnectedDelay = 50ms; };
    ConnectorTest::SetUp();
  }
  void TearDown() override {
    ConnectorTest::TearDown();
    ircTimings = nullptr;
  }
  models::Profile Profile(const std::string& protocol, int port) {
    models::Profile p;
    p.ID = "prof-" + protocol;
    p.DisplayName = protocol;
    p.Protocol = protocol;
    p.Host = "127.0.0.1";
    p.Port = port;
    p.ConnectTimeout = 10;
    if (protocol == "irc") {
      models::IRCConfig c;
      c.Nick = "tqflood";
      p.IRC = c;
    }
    return p;
  }
  void Ack(const std::string& id, int64_t n) { ui->Send("session:event:ack", Json{{"sessionID", id}, {"events", n}}); }
  // The estimated bytes of the session's events `name` from position `from` on.
  std::pair<int64_t, size_t> Ahead(const std::string& id, const std::string& name, size_t from) {
    auto evs = ui->Named(name, id);
    int64_t n = 0;
    for (size_t i = from; i < evs.size(); ++i) n += EstimateJSONSize(evs[i].payload);
    return {n, evs.size()};
  }
  // Lets the page fall behind and catch up a few times: each time the reader
  // stops within a window and one read of the acknowledged mark.
  void ExpectPaced(const std::string& id, const std::string& name, int64_t oneRead) {
    size_t acked = 0;
    for (int round = 0; round < 4; ++round) {
      ASSERT_TRUE(ts::Eventually([&] { return Ahead(id, name, acked).first > kEventWindowHigh; }, 30s))
          << "round " << round << ": " << Ahead(id, name, acked).first << " bytes ahead";
      auto [ahead, count] = Ahead(id, name, acked);
      EXPECT_LE(ahead, kEventWindowHigh + oneRead) << "round " << round;
      // All but the last few: below the low mark, so the reader goes on.
      const size_t take = count - acked - 4;
      Ack(id, int64_t(take));
      acked += take;
    }
  }
};

TEST_F(FloodTest, ARawFloodIsReadAtThePagesPaceAndClosesWhileHeld) {
  ScriptServer peer;
  auto id = m->Connect(Profile("raw", peer.Port()), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  Ack(*id, 1);  // the page acknowledges: from now on it sets the pace
  Flooder flood(peer, [](int) { return std::string(65536, 'z'); });
  ExpectPaced(*id, "session:raw:data", 8 << 10);
  // Held by a page that has stopped acknowledging: the close does not wait for it.
  ASSERT_TRUE(ts::Eventually([&] { return Ahead(*id, "session:raw:data", 0).second > 0; }));
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_TRUE(m->ListSessions().empty());
}

TEST_F(FloodTest, ARawFloodIsPacedFromItsFirstEventWhenThePageSaidSoAsItConnected) {
  // No acknowledgement before the flood: the transport knows from the page's
  // handshake that it will acknowledge.
  ui->pageAcks = true;
  ScriptServer peer;
  auto id = m->Connect(Profile("raw", peer.Port()), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  Flooder flood(peer, [](int) { return std::string(65536, 'z'); });
  ExpectPaced(*id, "session:raw:data", 8 << 10);
  ASSERT_TRUE(m->Disconnect(*id));
}

TEST_F(FloodTest, AnIRCFloodIsReadAtThePagesPace) {
  ScriptServer peer;
  auto id = m->Connect(Profile("irc", peer.Port()), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(peer.Accept());
  std::string reg;
  while (reg.find("USER ") == std::string::npos || !reg.ends_with("\r\n")) {
    std::string more = peer.Read(1);
    ASSERT_FALSE(more.empty()) << reg;
    reg += more;
  }
  ASSERT_TRUE(peer.Send(":irc.test 001 tqflood :Welcome\r\n:irc.test 376 tqflood :End of MOTD\r\n"));
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  Ack(*id, 1);
  Flooder flood(peer, [](int i) {
    std::string lines;
    for (int k = 0; k < 100; ++k) lines += Sprintf(":bot%d!b@h PRIVMSG tqflood :line %d of the flood\r\n", k, i);
    return lines;
  });
  ExpectPaced(*id, "session:irc:event", 1 << 10);
  // The registry answers while the reader is held.
  EXPECT_TRUE(m->GetSession(*id));
  ASSERT_TRUE(m->Disconnect(*id));
}

TEST_F(FloodTest, ATelnetNegotiationFloodIsAnsweredOnceAndItsTracesAreBounded) {
  ScriptServer peer;
  auto p = Profile("telnet", peer.Port());
  p.Telnet = models::TelnetConfig{};
  auto id = m->Connect(p, nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(peer.Accept());
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  Ack(*id, 1);
  const auto start = std::chrono::steady_clock::now();
  std::string flood;
  for (int i = 0; i < 10000; ++i) flood += "\xff\xfb\x05\xff\xfd\x06";  // WILL 5, DO 6, again and again
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer.Send(flood));
  // WILL 99 then WONT 99: its refusal marks the end of the answers.
  ASSERT_TRUE(peer.Send("\xff\xfb\x63\xff\xfc\x63"));
  std::string answers;
  while (!answers.ends_with("\xff\xfe\x63")) {
    std::string more = peer.Read(1, 120s);  // a slow (sanitised) build parses 80,000 requests first
    ASSERT_FALSE(more.empty()) << testing::PrintToString(answers);
    answers += more;
  }
  EXPECT_EQ(answers, "\xff\xfe\x05\xff\xfc\x06\xff\xfe\x63");
  // 80,000 requests, each with its trace: the page got a burst and the rate.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t sent = ui->Named("session:debug", *id).size();
  EXPECT_LE(double(sent), kDebugTextsPerSecond * (secs + 1) + 1) << sent << " traces in " << secs << " s";
  // The next ones tell how many went.
  ASSERT_TRUE(ts::Eventually(
      [&] {
        Ack(*id, 1);
        for (auto& e : ui->Named("session:debug", *id))
          if (e.payload.value("message", "").ends_with(" debug messages dropped")) return true;
        return false;
      },
      30s));
  ASSERT_TRUE(m->Disconnect(*id));
}

}  // namespace
}  // namespace tq::sessions
