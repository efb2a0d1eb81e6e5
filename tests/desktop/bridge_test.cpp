/*
 * Drives the path between a page's JSON messages and the program's Backend. ParsePageMessage sorts
 * text into calls, events and dialog answers; Bridge runs calls on worker threads, keeps the order
 * of one session's calls and delivers events to subscribers. PageOutbox bounds what waits on the
 * way back to a page. The fake backends block on a condition variable until Release(), so the
 * tests can look at queues and counters while work is held. Replies arrive on other threads and
 * are gathered in Replies, which the tests wait on before checking.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "core/format.hpp"
#include "desktop/assets.hpp"
#include "desktop/bridge.hpp"
#include "support/deadline.hpp"
#include "support/fakeui.hpp"

namespace tq::desktop {
namespace {

using namespace std::chrono_literals;

TEST(PageMessage, ParsesEachForm) {
  auto call = ParsePageMessage(R"({"id":3,"method":"CreateProfile","args":[{"a":1},"x"]})");
  ASSERT_TRUE(call);
  // std::get throws if the message was parsed as another form, which fails the test.
  auto& c = std::get<PageCall>(*call);
  EXPECT_EQ(c.id, 3);
  EXPECT_EQ(c.method, "CreateProfile");
  EXPECT_EQ(c.args, Json::parse(R"([{"a":1},"x"])"));

  auto noArgs = ParsePageMessage(R"({"id":0,"method":"ListProfiles"})");
  ASSERT_TRUE(noArgs);
  // A call without "args" still gets an array, so backends can index arguments in one way.
  EXPECT_TRUE(std::get<PageCall>(*noArgs).args.is_array());

  auto one = ParsePageMessage(R"({"event":"session:secret:response","data":{"requestID":"r"}})");
  ASSERT_TRUE(one);
  auto& e = std::get<PageEvent>(*one);
  EXPECT_EQ(e.name, "session:secret:response");
  // "data" alone becomes a list of one item.
  ASSERT_EQ(e.items.size(), 1u);
  EXPECT_EQ(e.items[0]["requestID"], "r");

  auto several = ParsePageMessage(R"({"event":"x","data":1,"items":[1,2,3]})");
  ASSERT_TRUE(several);
  // With both present, "items" wins and "data" is ignored: three items, not four or one.
  EXPECT_EQ(std::get<PageEvent>(*several).items.size(), 3u);

  auto none = ParsePageMessage(R"({"event":"x"})");
  ASSERT_TRUE(none);
  // An event without data is valid and carries an empty list.
  EXPECT_TRUE(std::get<PageEvent>(*none).items.empty());

  auto answer = ParsePageMessage(R"({"dialog":9,"answer":"/tmp/a"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<PageDialogAnswer>(*answer).id, 9);
  EXPECT_EQ(std::get<PageDialogAnswer>(*answer).answer, "/tmp/a");
}

TEST(PageMessage, RefusesMalformedInput) {
  // Call IDs must be whole, not negative and within int64; 18446744073709551615 fits only an
  // unsigned 64-bit number. Names must be non-empty strings, and "args" and "items" must be
  // arrays.
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      "{}",
      R"({"id":1})",
      R"({"method":"X","args":[]})",
      R"({"id":-1,"method":"X"})",
      R"({"id":1.5,"method":"X"})",
      R"({"id":"1","method":"X"})",
      R"({"id":18446744073709551615,"method":"X"})",
      R"({"id":1,"method":""})",
      R"({"id":1,"method":7})",
      R"({"id":1,"method":"X","args":{"a":1}})",
      R"({"event":""})",
      R"({"event":3})",
      R"({"event":"x","items":{}})",
      R"({"dialog":"a"})",
  };
  for (const char* text : bad) EXPECT_FALSE(ParsePageMessage(text)) << text;
  EXPECT_FALSE(ParsePageMessage(std::string(kMaxPageMessage + 1, ' ')));
}

TEST(PageMessage, AnswersKeepTheirForms) {
  // Keys keep their order, b before a, rather than being sorted.
  EXPECT_EQ(ResultMessage(4, Json::parse(R"({"b":1,"a":2})")), R"({"id":4,"result":{"b":1,"a":2}})");
  // An empty result is written as null, so the page can tell an answer from a message without one.
  EXPECT_EQ(ResultMessage(4, Json()), R"({"id":4,"result":null})");
  EXPECT_EQ(ErrorMessage(5, "storage: profile \"x\" not found"), R"({"id":5,"error":"storage: profile \"x\" not found"})");
  EXPECT_EQ(EventMessage("session:data", Json{{"sessionID", "s"}}), R"({"event":"session:data","data":{"sessionID":"s"}})");
  // Outside text with invalid UTF-8 is replaced, never thrown on.
  EXPECT_NO_THROW(EventMessage("e", Json(std::string("\xff\xfe"))));
}

TEST(BrowserURL, OnlyHttpAndHttps) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://example.com/path?q=1", true},
      {"http://127.0.0.1:8080", true},
      {"HTTPS://Example.com", true},
      {"https://user@example.com/", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"quorl://app/index.html", false},
      {"ftp://example.com", false},
      {"https:example.com", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:80/", false},
      {"https://exa mple.com", false},
      {"https://example.com/\n", false},
      {"mailto:a@example.com", false},
      {"", false},
      {"/relative", false},
      {"-https://example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(CheckBrowserURL(c.url)), c.ok) << c.url;
}

TEST(Assets, ServesTheEmbeddedPageAndNothingElse) {
  const Asset* index = FindAsset("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "/index.html");
  EXPECT_EQ(index->mimeType, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<title>Tessivane Quorl</title>"), std::string_view::npos);
  // The query and fragment are cut off before the lookup, and the same pointer shows that it is
  // the same entry.
  EXPECT_EQ(FindAsset("/index.html?x=1#y"), index);

  const Asset* app = FindAsset("/src/js/app.js");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->mimeType, "text/javascript; charset=utf-8");
  ASSERT_NE(FindAsset("/src/css/tokens.css"), nullptr);
  EXPECT_EQ(FindAsset("/src/css/tokens.css")->mimeType, "text/css; charset=utf-8");
  EXPECT_NE(FindAsset(kRuntimePath), nullptr);
  for (const char* lib : {"/src/js/lib/xterm.min.js", "/src/js/lib/novnc.min.js", "/src/css/lib/xterm.css"})
    EXPECT_NE(FindAsset(lib), nullptr) << lib << " (run scripts/setup-frontend)";

  // Paths are matched as they stand: no "..", double slash or backslash is resolved, and the
  // leading slash is required.
  for (const char* path : {"/src/js/../../etc/passwd", "/src//js/app.js", "src/js/app.js", "/src\\js\\app.js",
                           "/nothing.js"})
    EXPECT_EQ(FindAsset(path), nullptr) << path;
  EXPECT_EQ(MimeTypeFor("a.unknown"), "application/octet-stream");
}

// A target whose calls block until released, to show that calls do not wait
// for each other and that events keep their order.
class Gate final : public Backend {
 public:
  // Any other method returns its arguments. Fail and Throw stand for the two ways a call can go
  // wrong, an error result and an exception.
  Result<Json> Call(std::string_view method, const Json& args) override {
    if (method == "Block") {
      std::unique_lock lock(mu);
      ++blocked;
      cv.notify_all();
      // The predicate makes the order harmless: a call that arrives after Release() does not wait.
      cv.wait(lock, [&] { return released; });
      return Json("unblocked");
    }
    if (method == "Fail") return Fail("failed to do it: because");
    if (method == "Throw") throw std::runtime_error("boom");
    return args;
  }
  // The page may call just these names, so a member function such as Shutdown stays out of its
  // reach.
  std::vector<std::string> Methods() const override { return {"Block", "Echo", "Fail", "Throw"}; }
  Status Startup(std::shared_ptr<uicontext::Context>) override { return Ok(); }
  void DomReady() override {}
  void Shutdown() override {}
  void EmitOpenAbout() override {}
  void RequestQuit() override {}

  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool released = false;
};

// Collects replies in order of arrival, which need not be the order of the calls. fn() captures
// this, so the object has to outlive the calls that hold its reply function.
struct Replies {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Json> got;
  Bridge::Reply fn() {
    return [this](std::string m) {
      std::lock_guard lock(mu);
      got.push_back(Json::parse(m));
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    // Waits for at least n replies in total, counting earlier ones; false means that the deadline
    // passed.
    return cv.wait_for(lock, tq::testsupport::kDeadline, [&] { return got.size() >= n; });
  }
};

TEST(Bridge, CallsRunOffTheCallerAndDoNotWaitForEachOther) {
  auto gate = std::make_shared<Gate>();
  Bridge bridge(gate);
  Replies replies;
  ASSERT_TRUE(bridge.Handle(R"({"id":1,"method":"Block","args":[]})", replies.fn()));
  ASSERT_TRUE(bridge.Handle(R"({"id":2,"method":"Echo","args":["secret"]})", replies.fn()));
  // Call 1 is still blocked here. If calls ran one after another, no reply would come and this
  // would time out.
  ASSERT_TRUE(replies.waitFor(1));
  {
    std::lock_guard lock(replies.mu);
    // The first reply belongs to the second call.
    EXPECT_EQ(replies.got[0], Json::parse(R"({"id":2,"result":["secret"]})"));
  }
  gate->Release();
  ASSERT_TRUE(replies.waitFor(2));
  std::lock_guard lock(replies.mu);
  EXPECT_EQ(replies.got[1], Json::parse(R"({"id":1,"result":"unblocked"})"));
}

TEST(Bridge, FailuresAndRefusalsAnswerTheCall) {
  auto gate = std::make_shared<Gate>();
  Bridge bridge(gate);
  Replies replies;
  bridge.Handle(R"({"id":1,"method":"Fail"})", replies.fn());
  bridge.Handle(R"({"id":2,"method":"Throw"})", replies.fn());
  bridge.Handle(R"({"id":3,"method":"Shutdown"})", replies.fn());
  // The message is refused, but its ID can be read, so the page gets an error as well as the
  // caller.
  auto bad = bridge.Handle(R"({"id":4,"method":"Echo","args":"not a list"})", replies.fn());
  EXPECT_FALSE(bad);
  // No ID can be read from this, so no reply is sent; that is why four replies are awaited, not
  // five.
  EXPECT_FALSE(bridge.Handle("garbage", replies.fn()));
  ASSERT_TRUE(replies.waitFor(4));
  // Keyed by ID because the calls run side by side and may answer in any order.
  std::map<int64_t, std::string> errors;
  {
    std::lock_guard lock(replies.mu);
    for (auto& r : replies.got) errors[r["id"].get<int64_t>()] = r["error"].get<std::string>();
  }
  EXPECT_EQ(errors[1], "failed to do it: because");
  EXPECT_EQ(errors[2], "Throw failed: boom");
  EXPECT_EQ(errors[3], "service method not available: Shutdown");
  EXPECT_NE(errors[4].find("\"args\""), std::string::npos);
  EXPECT_FALSE(bridge.IsPageMethod("Shutdown"));
  EXPECT_EQ(bridge.PageMethods(), (std::vector<std::string>{"Block", "Echo", "Fail", "Throw"}));

  // From here on a new call is answered with an error and does not reach the backend.
  bridge.Refuse();
  bridge.Handle(R"({"id":5,"method":"Echo"})", replies.fn());
  ASSERT_TRUE(replies.waitFor(5));
  std::lock_guard lock(replies.mu);
  EXPECT_EQ(replies.got[4]["error"], "the program is shutting down");
}

TEST(Bridge, PageEventsReachSubscribersInOrder) {
  auto gate = std::make_shared<Gate>();
  Bridge bridge(gate);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> seen;
  // The subscriber runs on another thread, hence mu around seen.
  auto stop = bridge.Events().On("session:secret:response", [&](const std::vector<Json>& items) {
    std::lock_guard lock(mu);
    seen.push_back(items.at(0).get<int>());
    cv.notify_all();
  });
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(bridge.Handle(Sprintf(R"({"event":"session:secret:response","data":%d})", i), [](std::string) {}));
  // An event of another name must not reach this subscriber.
  bridge.Handle(R"({"event":"other","data":1})", [](std::string) {});
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, tq::testsupport::kDeadline, [&] { return seen.size() == 200; }));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(seen[i], i);
  // The subscriber takes mu too, so it is let go before stop() is called.
  lock.unlock();
  stop();
}

// Copying a parsed message recurses once per level: a message nested
// 100,000 deep (any method, even an unknown one) is refused before it is
// parsed, and still gets its answer when its id can be read.
TEST(PageMessage, DeepNestingIsRefusedBeforeParsing) {
  // Puts depth pairs of brackets inside "args"; nested(1) has "args":[[]].
  auto nested = [](int depth) {
    return R"({"id":7,"method":"NoSuchMethod","args":[)" + std::string(size_t(depth), '[') +
           std::string(size_t(depth), ']') + "]}";
  };
  auto deep = ParsePageMessage(nested(100000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Text(), "page message: JSON nested deeper than 512 levels");
  // Two levels plus kMaxJSONDepth - 3 is one level under the bound, so this still parses.
  EXPECT_TRUE(ParsePageMessage(nested(kMaxJSONDepth - 3)));  // the object and "args" are two levels

  auto gate = std::make_shared<Gate>();
  Bridge bridge(gate);
  Replies replies;
  EXPECT_FALSE(bridge.Handle(nested(100000), replies.fn()));
  ASSERT_TRUE(replies.waitFor(1));
  std::lock_guard lock(replies.mu);
  EXPECT_EQ(replies.got[0]["id"], 7);
  EXPECT_EQ(replies.got[0]["error"], "page message: JSON nested deeper than 512 levels");
}

// A target with per-session writes that log what they got, slow calls that
// run beside them, and a write that blocks its session until released.
class Sessions final : public Backend {
 public:
  // HoldSession blocks its session, Slow only takes time, and Write and Resize log their number
  // under the session named by the first argument.
  Result<Json> Call(std::string_view method, const Json& args) override {
    if (method == "Slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(args.at(0).get<int>()));
      return Json("slow");
    }
    if (method == "HoldSession") {
      std::unique_lock lock(mu);
      // Counted before the wait, so a test can tell that the call has started and not merely been
      // queued.
      ++held;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return Json("held");
    }
    if (method == "Write" || method == "Resize") {
      if (!args.at(0).is_string()) return Fail("Write: argument 1 must be a string");
      // A little jitter, as a real write has: enough to overtake an unordered neighbour.
      thread_local unsigned seed = 1;
      // Unsigned arithmetic wraps without harm. From seed 1 the first value is 1103527590, and
      // shifted right by 16 that is 16838, a pause of 38 microseconds.
      seed = seed * 1103515245 + 12345;
      // Sleeps before taking mu, since a pause under the lock would make the calls queue up and
      // hide a wrong order.
      std::this_thread::sleep_for(std::chrono::microseconds((seed >> 16) % 200));
      std::lock_guard lock(mu);
      log[args[0].get<std::string>()].push_back(args.at(1).get<int>());
      return Json(nullptr);
    }
    return args;
  }
  std::vector<std::string> Methods() const override { return {"Echo", "HoldSession", "Resize", "Slow", "Write"}; }
  // "Unknown" is missing from Methods(), to check that such a name is not treated as ordered.
  std::vector<std::string> OrderedMethods() const override { return {"HoldSession", "Resize", "Write", "Unknown"}; }
  // Unsorted and with a duplicate on purpose; the bridge is expected to give back a sorted list
  // without repeats.
  std::vector<std::string> PacedEvents() const override { return {"b:paced", "a:paced", "b:paced"}; }
  Status Startup(std::shared_ptr<uicontext::Context>) override { return Ok(); }
  void DomReady() override {}
  void Shutdown() override {}
  void EmitOpenAbout() override {}
  void RequestQuit() override {}

  // released stays true, so HoldSession calls still in the queue pass straight through.
  void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<int>> log;
  int held = 0;
  bool released = false;
};

TEST(Bridge, CallsOfOneSessionRunInTheOrderSent) {
  auto target = std::make_shared<Sessions>();
  Bridge bridge(target);
  EXPECT_TRUE(bridge.IsOrdered("Write"));
  EXPECT_FALSE(bridge.IsOrdered("Slow"));
  EXPECT_FALSE(bridge.IsOrdered("Unknown"));  // not a page method

  Replies replies;
  constexpr int kSessions = 4;
  constexpr int kWrites = 1500;
  int64_t id = 0;
  size_t slow = 0;
  // Sends 4 x 1500 = 6000 ordered calls, interleaved so that the sessions compete for threads.
  for (int i = 0; i < kWrites; ++i) {
    for (int s = 0; s < kSessions; ++s) {
      // Resizes and writes of a session share its order.
      const char* method = i % 7 == 3 ? "Resize" : "Write";
      // The number i is the call's place in its session, so a correct log reads 0, 1, 2 and so on.
      ASSERT_TRUE(bridge.Handle(Sprintf(R"({"id":%d,"method":"%s","args":["s%d",%d]})", ++id, method, s, i),
                                replies.fn(), 1 + s));
    }
    // Adds 30 unordered calls of 20 ms; they must neither hold up the sessions nor be held up by
    // them.
    if (i % 50 == 0) {
      ASSERT_TRUE(bridge.Handle(Sprintf(R"({"id":%d,"method":"Slow","args":[20]})", ++id), replies.fn()));
      ++slow;
    }
  }
  ASSERT_TRUE(replies.waitFor(size_t(kSessions * kWrites) + slow));
  std::lock_guard lock(target->mu);
  ASSERT_EQ(target->log.size(), size_t(kSessions));
  for (auto& [session, got] : target->log) {
    ASSERT_EQ(got.size(), size_t(kWrites)) << session;
    // Resize and Write share one log, so this also fails if each method kept an order of its own.
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(got[i], i) << session << " received out of order";
  }
  for (auto& r : replies.got) EXPECT_FALSE(r.contains("error")) << r.dump();
}

TEST(Bridge, ASessionThatWaitsHoldsBackOnlyItself) {
  auto target = std::make_shared<Sessions>();
  Bridge bridge(target);
  Replies replies;
  ASSERT_TRUE(bridge.Handle(R"({"id":1,"method":"HoldSession","args":["a",0]})", replies.fn()));
  {
    std::unique_lock lock(target->mu);
    // Waits until the first call is running, so that the next call of session "a" has to queue
    // behind it.
    ASSERT_TRUE(target->cv.wait_for(lock, 10s, [&] { return target->held == 1; }));
  }
  ASSERT_TRUE(bridge.Handle(R"({"id":2,"method":"Write","args":["a",1]})", replies.fn()));
  ASSERT_TRUE(bridge.Handle(R"({"id":3,"method":"Write","args":["b",1]})", replies.fn()));
  // Echo is not an ordered method, so "a" as its first argument does not put it into that
  // session's queue.
  ASSERT_TRUE(bridge.Handle(R"({"id":4,"method":"Echo","args":["a"]})", replies.fn()));
  // A first argument that is no session ID is answered without a place in any order.
  ASSERT_TRUE(bridge.Handle(R"({"id":5,"method":"Write","args":[7,1]})", replies.fn()));
  ASSERT_TRUE(replies.waitFor(3));
  {
    std::lock_guard lock(replies.mu);
    std::set<int64_t> answered;
    for (auto& r : replies.got) answered.insert(r["id"].get<int64_t>());
    // Call 2 is absent: it waits behind HoldSession, while session "b" and the unordered calls go
    // on.
    EXPECT_EQ(answered, (std::set<int64_t>{3, 4, 5}));
  }
  {
    std::lock_guard lock(target->mu);
    EXPECT_EQ(target->log.count("a"), 0u) << "a write overtook the call before it";
  }

  // The waiting session's queue is bounded; what does not fit is refused at once.
  for (size_t i = 0; i < kMaxQueuedSessionCalls + 10; ++i)
    bridge.Handle(Sprintf(R"({"id":%d,"method":"Write","args":["a",%d]})", 100 + i, 2 + i), replies.fn());
  // Call 2 already takes one place, so of kMaxQueuedSessionCalls + 10 more calls, 11 do not fit.
  // The other 3 replies are those checked above.
  ASSERT_TRUE(replies.waitFor(3 + 11));
  {
    std::lock_guard lock(replies.mu);
    size_t refused = 0;
    for (auto& r : replies.got)
      if (r.value("error", "") == "too many calls in progress") ++refused;
    EXPECT_EQ(refused, 11u);
  }

  target->Release();
  // The five first calls and the whole batch are answered exactly once, refused or served.
  ASSERT_TRUE(replies.waitFor(5 + kMaxQueuedSessionCalls + 10));
  std::lock_guard lock(target->mu);
  auto& a = target->log["a"];
  // HoldSession logs nothing. What remains is call 2 and the kMaxQueuedSessionCalls - 1 calls that
  // found a place.
  ASSERT_EQ(a.size(), kMaxQueuedSessionCalls);
  // Call 2 wrote 1 and the batch goes on from 2, so place i holds i + 1. The refused calls were
  // the last ones sent and leave no gap.
  for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], int(i + 1));
}

TEST(Bridge, TheCallingPageIsKnownDuringItsCall) {
  struct Who final : Backend {
    // Answers with the page number that is visible on the worker thread while the call runs.
    Result<Json> Call(std::string_view, const Json&) override { return Json(CurrentPage()); }
    std::vector<std::string> Methods() const override { return {"Who"}; }
    Status Startup(std::shared_ptr<uicontext::Context>) override { return Ok(); }
    void DomReady() override {}
    void Shutdown() override {}
    void EmitOpenAbout() override {}
    void RequestQuit() override {}
  };
  Bridge bridge(std::make_shared<Who>());
  Replies replies;
  bridge.Handle(R"({"id":1,"method":"Who"})", replies.fn(), 7);
  // Without a page argument the call belongs to page 0.
  bridge.Handle(R"({"id":2,"method":"Who"})", replies.fn());
  ASSERT_TRUE(replies.waitFor(2));
  std::lock_guard lock(replies.mu);
  std::map<int64_t, uint64_t> who;
  for (auto& r : replies.got) who[r["id"].get<int64_t>()] = r["result"].get<uint64_t>();
  EXPECT_EQ(who[1], 7u);
  EXPECT_EQ(who[2], 0u);
  // The test's own thread is not inside a call, so it sees 0 even though calls have named a page.
  EXPECT_EQ(CurrentPage(), 0u);
}

// Counts error replies whose text starts with prefix; an empty prefix counts every error.
int64_t countErrors(Replies& replies, std::string_view prefix) {
  std::lock_guard lock(replies.mu);
  int64_t n = 0;
  for (auto& r : replies.got)
    if (r.contains("error") && r["error"].get<std::string>().starts_with(prefix)) ++n;
  return n;
}

TEST(Bridge, CallsOfAllSessionsShareOneBound) {
  struct Case {
    const char* what;
    size_t bytes;  // each call's message
    size_t calls;
    size_t accepted;
  };
  // One bound is reached long before the other in each case: 1 MiB calls use up the bytes, so
  // kMaxHeldBytes >> 20 of them fit, while calls of the minimum weight run into the count.
  const Case cases[] = {
      {"1 MiB calls, bounded by bytes", size_t(1) << 20, 1500, kMaxHeldBytes >> 20},
      {"small calls, bounded by count", kMinMessageWeight, kMaxHeldCalls + 100, kMaxHeldCalls},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto target = std::make_shared<Sessions>();
    Bridge bridge(target);
    Replies replies;
    for (size_t i = 0; i < c.calls; ++i) {
      PageCall call;
      call.id = int64_t(i);
      call.method = "HoldSession";
      // Spreads the calls over 300 sessions, five each for 1500 calls, so that the shared bound is
      // what stops them and not one session's queue.
      call.args = Json::array({Sprintf("session-%d", i % 300)});
      // The size is set by hand, which lets a call weigh 1 MiB without a message that long.
      // Dispatch() takes the call already parsed.
      call.size = c.bytes;
      bridge.Dispatch(std::move(call), replies.fn());
      // Checked after each call, so going over the bound for a moment between two calls would show
      // as well.
      ASSERT_LE(bridge.Held()->Held(), kMaxHeldBytes);
      ASSERT_LE(bridge.HeldCalls(), kMaxHeldCalls);
    }
    // Accepted calls are blocked or queued behind a blocked one, so these replies can only be
    // refusals.
    ASSERT_TRUE(replies.waitFor(c.calls - c.accepted));
    EXPECT_EQ(countErrors(replies, "too many calls in progress"), int64_t(c.calls - c.accepted));
    EXPECT_EQ(bridge.HeldCalls(), c.accepted);
    // A call is charged at least kMinMessageWeight, however short its message.
    EXPECT_EQ(bridge.Held()->Held(), c.accepted * std::max(c.bytes, kMinMessageWeight));

    // Each call gives back what it held as it ends.
    target->Release();
    ASSERT_TRUE(replies.waitFor(c.calls));
    // The number of errors has not grown: each accepted call ended with a result.
    EXPECT_EQ(countErrors(replies, ""), int64_t(c.calls - c.accepted));
    // A reply may be seen just before its call gives back its share, so this waits instead of
    // checking at once.
    ASSERT_TRUE(tq::testsupport::Eventually([&] { return bridge.HeldCalls() == 0; }))
        << bridge.HeldCalls() << " calls still held";
    EXPECT_EQ(bridge.Held()->Held(), 0u);
  }
}

// Starts the first `allowed` threads, then fails as the system does at its limit.
struct ScarceThreads {
  std::atomic<int> allowed;
  explicit ScarceThreads(int n) : allowed(n) {}
  ThreadStarter starter() {
    return [this](std::function<void()> f) {
      // fetch_sub() returns the value before the subtraction: starting at 3, three callers see 3,
      // 2 and 1 and get a thread, and the next sees 0 and fails.
      if (allowed.fetch_sub(1) <= 0) throw std::system_error(EAGAIN, std::generic_category());
      std::thread(std::move(f)).detach();
    };
  }
};

TEST(Bridge, AThreadThatCannotBeHadFailsOnlyItsCall) {
  auto target = std::make_shared<Sessions>();
  // Declared before the bridge, so it is destroyed after it; the starter keeps a plain pointer to
  // this object.
  auto threads = std::make_shared<ScarceThreads>(3);
  Bridge bridge(target, threads->starter());
  Replies replies;
  // Each call names its own session, so none can wait for another's worker: 3 get a thread and 197
  // do not.
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i)
    bridge.Handle(Sprintf(R"({"id":%d,"method":"HoldSession","args":["s%d",0]})", i, i), replies.fn());
  {
    std::unique_lock lock(target->mu);
    ASSERT_TRUE(target->cv.wait_for(lock, tq::testsupport::kDeadline, [&] { return target->held == 3; }));
  }
  ASSERT_TRUE(replies.waitFor(kBurst - 3));
  // Taken from the same kind of exception, because the system's wording differs between platforms.
  const std::string reason = std::system_error(EAGAIN, std::generic_category()).what();
  EXPECT_EQ(countErrors(replies, "cannot start a worker for the call: " + reason), kBurst - 3);

  // A page event that finds no thread is reported to its page, not lost.
  Replies notices;
  // Handle() still succeeds, since the message itself was valid; the loss is told through the
  // reply function.
  ASSERT_TRUE(bridge.Handle(R"({"event":"session:event:ack","data":{}})", notices.fn()));
  ASSERT_TRUE(notices.waitFor(1));
  {
    std::lock_guard lock(notices.mu);
    EXPECT_EQ(notices.got[0], Json::parse(R"({"dropped":{"pageEvents":1}})"));
  }

  // The three that run end normally, nothing is held, and with threads to be
  // had again the next call is served.
  target->Release();
  ASSERT_TRUE(replies.waitFor(kBurst));
  ASSERT_TRUE(tq::testsupport::Eventually([&] { return bridge.HeldCalls() == 0; }));
  EXPECT_EQ(bridge.Held()->Held(), 0u);
  // Sets the count outright: the failed attempts have taken it far below zero, so adding to it
  // would not be enough.
  threads->allowed = 100;
  ASSERT_TRUE(bridge.Handle(R"({"id":1000,"method":"Echo","args":["x"]})", replies.fn()));
  ASSERT_TRUE(replies.waitFor(kBurst + 1));
  std::lock_guard lock(replies.mu);
  // The other 200 replies were already in, so the last one must be this call's.
  EXPECT_EQ(replies.got.back(), Json::parse(R"({"id":1000,"result":["x"]})"));
}

TEST(Bridge, PageEventsPastTheBoundAreReportedToTheirPage) {
  auto target = std::make_shared<Sessions>();
  Bridge bridge(target);
  // The event thread is held by a subscriber until the flood is in.
  std::promise<void> go;
  // A shared future can be waited on again by each later event; once it is set, the wait returns
  // at once.
  auto gate = go.get_future().share();
  std::atomic<int> delivered{0};
  auto off = bridge.Events().On("page:flood", [&](const std::vector<Json>&) {
    // The first event stops here and holds up the delivery of those behind it.
    gate.wait();
    ++delivered;
  });
  Replies notices;
  constexpr size_t kSent = kMaxQueuedEvents + 50;
  // An event past the bound does not make Handle() fail; it is counted for the notice.
  for (size_t i = 0; i < kSent; ++i) ASSERT_TRUE(bridge.Handle(R"({"event":"page:flood","data":1})", notices.fn()));
  go.set_value();
  ASSERT_TRUE(notices.waitFor(1));
  // Bytes held by queued events are given back as they are delivered, so zero means that the queue
  // has drained and delivered is final.
  ASSERT_TRUE(tq::testsupport::Eventually([&] { return bridge.Held()->Held() == 0; }));
  std::lock_guard lock(notices.mu);
  // The drops are gathered into one notice, not one for each lost event.
  ASSERT_EQ(notices.got.size(), 1u);
  const int64_t dropped = notices.got[0]["dropped"]["pageEvents"].get<int64_t>();
  // Everything sent was either delivered or counted as dropped.
  EXPECT_EQ(delivered + dropped, int64_t(kSent));
  // At most one event is with the subscriber while kMaxQueuedEvents wait. Of the 50 extra, 49 are
  // lost if the thread had already taken one, and 50 if the queue filled first.
  EXPECT_GE(dropped, 49);
  off();
}

TEST(Bridge, TheHandshakeIsKeptAsItIsRead) {
  auto target = std::make_shared<Sessions>();
  Bridge bridge(target);
  // The backend lists b, a, b; the bridge gives each name once, in sorted order.
  EXPECT_EQ(bridge.PacedEvents(), (std::vector<std::string>{"a:paced", "b:paced"}));
  Replies replies;
  EXPECT_FALSE(bridge.PageAcknowledges());
  ASSERT_TRUE(bridge.Handle(R"({"hello":{}})", replies.fn()));
  // A greeting without "acks" is valid but promises nothing.
  EXPECT_FALSE(bridge.PageAcknowledges());
  // "hello" has to be an object; a bare true is refused and leaves the state alone.
  EXPECT_FALSE(bridge.Handle(R"({"hello":true})", replies.fn()));
  ASSERT_TRUE(bridge.Handle(R"({"hello":{"acks":true}})", replies.fn()));
  EXPECT_TRUE(bridge.PageAcknowledges());
  // A later page that says nothing of it does not undo it.
  ASSERT_TRUE(bridge.Handle(R"({"hello":{"acks":false}})", replies.fn()));
  EXPECT_TRUE(bridge.PageAcknowledges());
}

TEST(PageOutbox, KeepsItsBoundsAndSaysWhatItDropped) {
  // The total is shared between the pages and is larger than one page's limit, so that each bound
  // can be reached on its own.
  auto total = std::make_shared<HeldBytes>(1000);
  constexpr size_t kLimit = 400;
  // This message is 127 bytes long, so three make 381 and a fourth, at 508, would pass the limit
  // of 400.
  const std::string event = EventMessage("session:raw:data", Json{{"data", std::string(80, 'x')}});
  // At 321 bytes the answer fits an empty page but not one that still holds an event.
  const std::string answer = ResultMessage(42, Json(std::string(300, 'y')));
  {
    PageOutbox page(total, kLimit);
    size_t held = 0, kept = 0;
    int64_t dropped = 0;
    for (int i = 0; i < 20; ++i) {
      // Admit() returns the text to send and charges its size, or returns nothing and counts a
      // drop.
      if (auto m = page.Admit(event, PageOutbox::Kind::Event)) {
        held += m->size();
        ++kept;
      } else {
        ++dropped;
      }
    }
    EXPECT_LE(page.Held(), kLimit);
    EXPECT_EQ(page.Held(), held);
    // The same bytes are charged twice, to the page and to the shared total.
    EXPECT_EQ(total->Held(), held);
    EXPECT_EQ(page.Dropped(), dropped);
    EXPECT_EQ(kept + size_t(dropped), 20u);
    // No room yet for the notice; the answer that does not fit becomes its call's error.
    EXPECT_FALSE(page.DroppedNotice());
    // An answer is not dropped like an event, because its call would wait for ever. A short error
    // with the same ID takes its place, even though the page is full.
    auto a = page.Admit(answer, PageOutbox::Kind::Answer);
    ASSERT_TRUE(a);
    auto j = Json::parse(*a);
    EXPECT_EQ(j["id"], 42);
    EXPECT_TRUE(j["error"].get<std::string>().starts_with("the answer did not fit the page's queue")) << *a;
    // The sender reports what the page has taken in; without this the bytes would stay charged.
    page.Taken(a->size());

    // Once the page has taken in what it held, it hears of the drops, once.
    page.Taken(held);
    auto notice = page.DroppedNotice();
    ASSERT_TRUE(notice);
    EXPECT_EQ(Json::parse(*notice), Json::parse(Sprintf(R"({"dropped":{"events":%d}})", dropped)));
    // The first notice has reported the drops, so there is nothing left to say.
    EXPECT_FALSE(page.DroppedNotice());
    // The notice is charged like any other message and must be given back too.
    page.Taken(notice->size());
    // An empty page takes one message over its own bound, and then answers whole.
    EXPECT_TRUE(page.Admit(std::string(kLimit + 10, 'z'), PageOutbox::Kind::Event));
    page.Taken(kLimit + 10);
    // Gets the answer back unchanged, since the page is empty again; its 321 bytes stay held from
    // here on.
    EXPECT_EQ(page.Admit(answer, PageOutbox::Kind::Answer), answer);
    // Pages share the total: an empty third one finds no room left.
    PageOutbox other(total, kLimit);
    // 321 + 350 = 671, which is within the total of 1000.
    EXPECT_TRUE(other.Admit(std::string(350, 'o'), PageOutbox::Kind::Event));
    PageOutbox third(total, kLimit);
    // 671 + 350 = 1021 passes the total. Being empty lets a page exceed its own limit, not the
    // shared one.
    EXPECT_FALSE(third.Admit(std::string(350, 'o'), PageOutbox::Kind::Event));
    EXPECT_EQ(third.Dropped(), 1);
    // The refused message has charged nothing.
    EXPECT_EQ(total->Held(), page.Held() + other.Held());
  }
  // A page that goes gives back what it still held.
  EXPECT_EQ(total->Held(), 0u);
}

}  // namespace
}  // namespace tq::desktop
