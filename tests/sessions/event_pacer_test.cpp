// Flow control of the peer-driven events: a reader held at the page's pace,
// and negotiation traces queued, bounded and dropped oldest first.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "sessions/event_pacer.hpp"
#include "support/fakeui.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// A payload whose estimate is about n bytes.
Json Sized(int64_t n) { return Json{{"sessionID", "s"}, {"data", std::string(size_t(std::max<int64_t>(n - 40, 0)), 'x')}}; }

struct Page {
  std::mutex mu;
  std::vector<std::string> texts;
  EventPacer::Emit emit = [this](std::string_view name, Json p) {
    EXPECT_EQ(name, "session:debug");
    EXPECT_EQ(p.value("sessionID", ""), "s");
    std::lock_guard lock(mu);
    texts.push_back(p.value("message", ""));
  };
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu);
    return texts;
  }
};

// Runs Hold() on a thread; done() once it has returned.
struct Holder {
  explicit Holder(EventPacer& p) : t([&p, this] { went = p.Hold() ? 1 : 2; }) {}
  ~Holder() { t.join(); }
  bool done() const { return went.load() != 0; }
  std::atomic<int> went{0};  // 1: acknowledged or closed, 2: stalled
  std::thread t;
};

TEST(EventPacer, AReaderIsHeldOnlyOnceThePageAcknowledgesAndOnlyPastTheWindow) {
  Page page;
  EventPacer p("s", {.high = 1000, .low = 400, .stall = 1h, .now = {}});
  for (int i = 0; i < 50; ++i) p.Sent(Sized(100));
  EXPECT_EQ(p.Unacked(), 0);  // no acknowledgement yet: nothing counted, never held
  EXPECT_TRUE(p.Hold());
  p.Acked(page.emit, 50);  // for events it never had counted
  EXPECT_EQ(p.Unacked(), 0);
  for (int i = 0; i < 10; ++i) p.Sent(Sized(100));
  const int64_t ten = p.Unacked();
  EXPECT_GT(ten, 800);
  EXPECT_LE(ten, 1000);
  EXPECT_TRUE(p.Hold());  // at the window, not over it
  p.Sent(Sized(200));     // over it now
  {
    Holder h(p);
    ASSERT_TRUE(Eventually([&] { return p.Holding() == 1; }));
    p.Acked(page.emit, 8);  // down to the low mark
    ASSERT_TRUE(Eventually([&] { return h.done(); })) << p.Unacked();
    EXPECT_EQ(h.went, 1);
  }
  p.Acked(page.emit, 1000);  // more than was sent (two pages): never below zero
  EXPECT_EQ(p.Unacked(), 0);
}

// Acknowledgements that leave the count above the low mark (or acknowledge
// nothing) do not let a held reader go: it waits out the stall.
TEST(EventPacer, AReaderHeldPastTheWindowWaitsForTheLowMark) {
  Page page;
  EventPacer p("s", {.high = 1000, .low = 400, .stall = 500ms, .now = {}});
  p.Acked(page.emit, 1);
  for (int i = 0; i < 12; ++i) p.Sent(Sized(100));
  ASSERT_GT(p.Unacked(), 1000);
  Holder h(p);
  ASSERT_TRUE(Eventually([&] { return p.Holding() == 1; }));
  p.Acked(page.emit, 3);  // below the window now, still above the low mark
  p.Acked(page.emit, 0);
  p.Acked(page.emit, -5);
  EXPECT_GT(p.Unacked(), 400);
  EXPECT_LE(p.Unacked(), 1000);
  ASSERT_TRUE(Eventually([&] { return h.done(); }));
  EXPECT_EQ(h.went, 2);  // the stall let it go, not those acknowledgements
  EXPECT_EQ(p.Unacked(), 0);
}

TEST(EventPacer, APageThatSaidItAcknowledgesSetsThePaceFromTheFirstEvent) {
  Page page;
  EventPacer p("s", {.high = 1000, .low = 400, .stall = 1h, .now = {}});
  p.ExpectAcks();
  for (int i = 0; i < 12; ++i) p.Sent(Sized(100));
  EXPECT_GT(p.Unacked(), 1000);  // counted before any acknowledgement
  Holder h(p);
  p.Acked(page.emit, 12);
  ASSERT_TRUE(Eventually([&] { return h.done(); }));
  EXPECT_EQ(h.went, 1);
}

TEST(EventPacer, CloseWakesTheReaderAndAStalledPageIsLeftBehind) {
  Page page;
  EventPacer p("s", {.high = 100, .low = 50, .stall = 1h, .now = {}});
  p.Acked(page.emit, 1);
  for (int i = 0; i < 5; ++i) p.Sent(Sized(100));
  {
    Holder h(p);
    p.Close();
    ASSERT_TRUE(Eventually([&] { return h.done(); }));
    EXPECT_EQ(h.went, 1);
  }
  p.Sent(Sized(100000));
  EXPECT_EQ(p.Unacked(), 0);  // closed: nothing is counted or held again
  EXPECT_TRUE(p.Hold());
  p.Debug(page.emit, "after close");
  EXPECT_TRUE(page.Texts().empty());

  EventPacer stall("s", {.high = 100, .low = 50, .stall = 20ms, .now = {}});
  stall.Acked(page.emit, 1);
  for (int i = 0; i < 5; ++i) stall.Sent(Sized(100));
  EXPECT_FALSE(stall.Hold());
  EXPECT_EQ(stall.Unacked(), 0);  // counted afresh
}

TEST(EventPacer, TextsWaitWhileThePageLagsAndTheOldestGoFirst) {
  Page page;
  EventPacer p("s", {.high = 1000, .low = 400, .stall = 1h, .maxTexts = 4, .maxTextBytes = 1 << 20,
                     .textsPerSecond = 1000000, .now = {}});
  p.Debug(page.emit, "before any acknowledgement");
  p.Acked(page.emit, 1);
  p.Sent(Sized(2000));  // the page is behind
  for (int i = 1; i <= 10; ++i) p.Debug(page.emit, "t" + std::to_string(i));
  EXPECT_EQ(page.Texts(), std::vector<std::string>{"before any acknowledgement"});
  EXPECT_EQ(p.QueuedTexts(), 4u);
  p.Acked(page.emit, 1);  // caught up: the count of the lost ones, then the newest four in order
  EXPECT_EQ(page.Texts(), (std::vector<std::string>{"before any acknowledgement", "6 debug messages dropped", "t7",
                                                    "t8", "t9", "t10"}));
  EXPECT_EQ(p.QueuedTexts(), 0u);

  // The queue's bytes are bounded too.
  EventPacer bytes("s", {.high = 1000, .low = 400, .stall = 1h, .maxTexts = 1000, .maxTextBytes = 100,
                         .textsPerSecond = 1000000, .now = {}});
  bytes.Acked(page.emit, 1);
  bytes.Sent(Sized(2000));
  for (int i = 0; i < 50; ++i) bytes.Debug(page.emit, std::string(30, 'a' + i % 26));
  EXPECT_LE(bytes.QueuedTexts(), 4u);
}

TEST(EventPacer, TextsBeyondTheRateWaitForTheNextOne) {
  Page page;
  auto t = std::chrono::steady_clock::now();
  EventPacer p("s", {.high = 1 << 20, .low = 1 << 18, .stall = 1h, .maxTexts = 8, .maxTextBytes = 1 << 20,
                     .textsPerSecond = 5, .now = [&t] { return t; }});
  for (int i = 0; i < 100; ++i) p.Debug(page.emit, "flood");
  // A burst of five goes; the rest is queued (the newest eight) and counted.
  EXPECT_EQ(page.Texts().size(), 5u);
  EXPECT_EQ(p.QueuedTexts(), 8u);
  t += 100ms;
  p.Acked(page.emit, 1);  // not yet a whole text's worth
  EXPECT_EQ(page.Texts().size(), 5u);
  t += 300ms;  // two texts' worth: the count of the lost ones, then the oldest kept
  p.Acked(page.emit, 1);
  EXPECT_EQ(page.Texts(), (std::vector<std::string>{"flood", "flood", "flood", "flood", "flood",
                                                    "87 debug messages dropped", "flood"}));
  t += 10s;  // a full bucket again
  p.Debug(page.emit, "last");
  EXPECT_EQ(page.Texts().size(), 12u);
  EXPECT_EQ(page.Texts().back(), "flood");
  EXPECT_EQ(p.QueuedTexts(), 3u);
}

TEST(EventPacer, EstimatesFollowTheText) {
  EXPECT_EQ(EstimateJSONSize(Json(nullptr)), 16);
  const int64_t small = EstimateJSONSize(Json{{"event", {{"text", "hi"}}}});
  const int64_t big = EstimateJSONSize(Json{{"event", {{"text", std::string(10000, 'x')}}}});
  EXPECT_GE(big - small, 9990);
  Json users = Json::array();
  for (int i = 0; i < 1000; ++i) users.push_back("nick" + std::to_string(i));
  EXPECT_GE(EstimateJSONSize(Json{{"users", users}}), 7000);
}

}  // namespace
}  // namespace tq::sessions
