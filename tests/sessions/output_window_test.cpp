// Flow control of terminal output: the window on its own, and a local shell
// held at the page's pace.
#include <atomic>
#include <thread>

#include "core/codec.hpp"
#include "fixture.hpp"
#include "sessions/output_window.hpp"
#include "support/deadline.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;

// Runs Sent(n) on a thread; done() once it has returned.
struct Sender {
  Sender(OutputWindow& w, int64_t n) : t([&w, n, this] { went = w.Sent(n) ? 1 : 2; }) {}
  ~Sender() { t.join(); }
  bool done() const { return went.load() != 0; }
  std::atomic<int> went{0};  // 1: acknowledged or closed, 2: stalled
  std::thread t;
};

bool Eventually(const std::function<bool()>& f, std::chrono::milliseconds within = tq::testsupport::kDeadline) {
  auto end = std::chrono::steady_clock::now() + within;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(OutputWindow, WaitsOnlyOnceThePageAcknowledges) {
  OutputWindow w(100, 40, 1h);
  EXPECT_TRUE(w.Sent(1000));  // no acknowledgement yet: never held
  w.Acked(1000);
  EXPECT_EQ(w.Unacked(), 0);
  EXPECT_TRUE(w.Sent(100));  // at the mark, not over it
  {
    Sender s(w, 1);
    ASSERT_TRUE(Eventually([&] { return w.Waiting() == 1; }));
    w.Acked(61);  // down to the low mark
    ASSERT_TRUE(Eventually([&] { return s.done(); })) << w.Unacked();
    EXPECT_EQ(s.went, 1);
  }
  w.Acked(1 << 20);  // more than was sent (two pages): never below zero
  EXPECT_EQ(w.Unacked(), 0);
}

// Acknowledgements that leave the count above the low mark (or acknowledge
// nothing) do not let a held reader go: it waits out the stall.
TEST(OutputWindow, AHeldReaderWaitsForTheLowMark) {
  OutputWindow w(100, 40, 500ms);
  w.Acked(1);
  EXPECT_TRUE(w.Sent(100));
  Sender s(w, 1);
  ASSERT_TRUE(Eventually([&] { return w.Waiting() == 1; }));
  w.Acked(30);  // 71 left: at the mark, still above the low mark
  w.Acked(0);
  w.Acked(-50);
  EXPECT_EQ(w.Unacked(), 71);
  ASSERT_TRUE(Eventually([&] { return s.done(); }));
  EXPECT_EQ(s.went, 2);  // the stall let it go, not those acknowledgements
  EXPECT_EQ(w.Unacked(), 0);
}

TEST(OutputWindow, CloseWakesAndAStalledPageIsLeftBehind) {
  OutputWindow w(10, 5, 1h);
  w.Acked(1);
  {
    Sender s(w, 50);
    w.Close();
    ASSERT_TRUE(Eventually([&] { return s.done(); }));
    EXPECT_EQ(s.went, 1);
  }
  EXPECT_TRUE(w.Sent(1000));  // closed: never waits again

  OutputWindow stall(10, 5, 20ms);
  stall.Acked(1);
  EXPECT_FALSE(stall.Sent(50));
  EXPECT_EQ(stall.Unacked(), 0);  // counted afresh
  EXPECT_TRUE(stall.Sent(10));
}

class OutputPaceTest : public RegistryTest {
 protected:
  // Bytes of output the page has been sent for the session so far.
  int64_t Emitted(const std::string& id) {
    int64_t n = 0;
    for (auto& e : ui->Named("session:data", id)) {
      const auto& b64 = e.payload["data"].get_ref<const std::string&>();
      n += int64_t(b64.size() / 4 * 3) - (b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0);
    }
    return n;
  }
  bool Seen(const std::string& id, const std::string& text) {
    for (auto& e : ui->Named("session:data", id)) {
      auto b = Base64Decode(e.payload["data"].get<std::string>());
      if (b && AsText(*b).find(text) != std::string_view::npos) return true;
    }
    return false;
  }
  void Ack(const std::string& id, int64_t n) {
    Json a = Json::object();
    a["sessionID"] = id;
    a["bytes"] = n;
    ui->Send("session:data:ack", a);
  }
};

TEST_F(OutputPaceTest, AFastShellRunsAtThePagesPace) {
  auto id = m->ConnectLocal("/bin/sh");
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  // Output is counted as it is emitted, so the acknowledging loop below
  // costs nothing per poll: a page slower than the window's stall would let
  // the shell go on, which is not what this test is about.
  struct Count {
    std::atomic<int64_t> emitted{0};
    std::atomic<bool> end{false};
  };
  auto count = std::make_shared<Count>();
  const std::string sid = *id;
  ui->SetResponder([count, sid](const std::string& name, const Json& e) {
    if (name != "session:data" || e.value("sessionID", "") != sid) return;
    auto b = Base64Decode(e["data"].get<std::string>());
    if (!b) return;
    count->emitted += int64_t(b->size());
    if (AsText(*b).find("E42D") != std::string_view::npos) count->end = true;
  });
  int64_t acked = 1;
  Ack(*id, 1);
  const int64_t total = 24 << 20;
  ASSERT_TRUE(m->WriteToSession(*id, AsBytes("head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x; echo E$((6*7))D\n")));
  int rounds = 0;
  while (!count->end) {
    // The shell runs ahead of the page by at most the window and one block.
    ASSERT_TRUE(Eventually([&] { return count->emitted >= acked + kOutputWindowHigh || count->end; }))
        << "emitted " << count->emitted << ", acknowledged " << acked;
    const int64_t ahead = count->emitted - acked;
    EXPECT_LE(ahead, kOutputWindowHigh + (256 << 10));
    Ack(*id, ahead - kOutputWindowLow / 2);
    acked += ahead - kOutputWindowLow / 2;
    ++rounds;
  }
  ui->SetResponder(nullptr);
  EXPECT_GE(rounds, 2);
  EXPECT_GE(count->emitted, total);
  ASSERT_TRUE(m->Disconnect(*id));
}

// Only a well-formed acknowledgement of the session's own output counts.
TEST_F(OutputPaceTest, MalformedOrForeignAcknowledgementsChangeNothing) {
  auto id = m->Connect(Profile("ssh", "one"), nullptr);
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  auto client = conn->Made().at(0);  // the only attempt so far: this session's
  auto other = m->Connect(Profile("ssh", "two"), nullptr);
  ASSERT_TRUE(other);
  ASSERT_TRUE(ui->WaitForState(*other, "connected"));
  auto win = m->outputOf(*id);
  ASSERT_TRUE(win);
  const std::string block(1000, 'x');
  client->output(AsBytes(block));
  ASSERT_EQ(win->Unacked(), 1000);
  const std::vector<Json> malformed = {
      Json("nonsense"),
      Json{{"sessionID", *id}, {"bytes", "lots"}},
      Json{{"sessionID", *id}, {"bytes", 2.5}},
      Json{{"sessionID", *id}},
      Json{{"bytes", 500}},
      Json{{"sessionID", 7}, {"bytes", 500}},
      Json{{"sessionID", "nobody"}, {"bytes", 1 << 30}},
      Json{{"sessionID", *other}, {"bytes", 500}},
  };
  for (const auto& a : malformed) {
    ui->Send("session:data:ack", a);
    EXPECT_EQ(win->Unacked(), 1000) << a.dump();
  }
  ui->SendItems("session:data:ack", {});
  EXPECT_EQ(win->Unacked(), 1000);
  Ack(*id, 400);
  EXPECT_EQ(win->Unacked(), 600);
}

TEST_F(OutputPaceTest, DisconnectLetsAHeldShellGo) {
  auto id = m->ConnectLocal("/bin/sh");
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected"));
  Ack(*id, 1);
  ASSERT_TRUE(m->WriteToSession(*id, AsBytes("head -c 30000000 /dev/zero | tr '\\0' y\n")));
  ASSERT_TRUE(Eventually([&] { return Emitted(*id) > kOutputWindowHigh; }));
  // The reader is held; closing must not wait for the page.
  ASSERT_TRUE(m->Disconnect(*id));
  EXPECT_TRUE(m->ListSessions().empty());
}

}  // namespace
}  // namespace tq::sessions
