// The prompt bridge, events, readiness and the boundary operations.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "service/harness.hpp"
#include "support/deadline.hpp"

namespace tq::servicetest {
namespace {

using namespace std::chrono_literals;
using Bridge = Facade;

std::string PromptRequestID(FakeContext& ctx, size_t n) {
  EmittedEvent e;
  if (!ctx.WaitEvent("session:secret:prompt", n, tq::testsupport::kDeadline, &e)) return "";
  EXPECT_EQ(e.payload["title"], "Credentials Required");
  EXPECT_FALSE(e.payload.contains("sessionID"));
  return e.payload["requestID"];
}

TEST_F(Bridge, PromptAnsweredThroughThePageEvent) {
  auto prompt = svc_->PromptSecretFunc();
  auto fut = std::async(std::launch::async, [&] { return prompt("Password for me@host:"); });
  std::string id = PromptRequestID(*ctx_, 1);
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(ctx_->EventsNamed("session:secret:prompt")[0].payload["message"], "Password for me@host:");
  // Someone else's request and malformed events are ignored.
  ctx_->Deliver("session:secret:response", {{"requestID", "other"}, {"value", "x"}});
  ctx_->Deliver("session:secret:response", "not a map");
  ctx_->Deliver("session:secret:response", {{"requestID", id}, {"value", "s3cret"}});
  ctx_->Deliver("session:secret:response", {{"requestID", id}, {"value", "second"}});
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "s3cret");
}

TEST_F(Bridge, PromptCancelledEmptyAndTimedOut) {
  auto prompt = svc_->PromptSecretFunc();
  auto fut = std::async(std::launch::async, [&] { return prompt("m"); });
  std::string id = PromptRequestID(*ctx_, 1);
  ctx_->Deliver("session:secret:response", {{"requestID", id}, {"value", "ignored"}, {"cancelled", true}});
  auto r = fut.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "user cancelled secret prompt");

  fut = std::async(std::launch::async, [&] { return prompt("m"); });
  id = PromptRequestID(*ctx_, 2);
  Must("RespondSecret", {id, "", false});  // an empty answer is an answer
  r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");

  svc_->SetPromptTimeout(100ms);
  r = prompt("m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "secret prompt timed out");
  // The late answer finds nothing and harms nothing.
  id = ctx_->EventsNamed("session:secret:prompt").back().payload["requestID"];
  Must("RespondSecret", {id, "late", false});
}

TEST_F(Bridge, ShutdownCancelsEveryPendingPromptAndUnsubscribes) {
  auto prompt = svc_->PromptSecretFunc();
  auto a = std::async(std::launch::async, [&] { return prompt("a"); });
  auto b = std::async(std::launch::async, [&] { return prompt("b"); });
  ASSERT_FALSE(PromptRequestID(*ctx_, 2).empty());
  Must("Shutdown");
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "user cancelled secret prompt");
  }
  // After shutdown the listener is gone: only RespondSecret answers.
  svc_->SetPromptTimeout(5s);
  auto c = std::async(std::launch::async, [&] { return prompt("c"); });
  std::string id = PromptRequestID(*ctx_, 3);
  ctx_->Deliver("session:secret:response", {{"requestID", id}, {"value", "via-bus"}});
  EXPECT_EQ(c.wait_for(200ms), std::future_status::timeout);
  Must("RespondSecret", {id, "direct", false});
  EXPECT_EQ(*c.get(), "direct");
  // Registering again subscribes once more.
  Must("RegisterSecretResponseListener");
  Must("RegisterSecretResponseListener");
  auto d = std::async(std::launch::async, [&] { return prompt("d"); });
  id = PromptRequestID(*ctx_, 4);
  ctx_->Deliver("session:secret:response", {{"requestID", id}, {"value", "bus-again"}});
  EXPECT_EQ(*d.get(), "bus-again");
}

TEST(BridgeNoContext, PromptAndDialogsNeedTheShell) {
  auto svc = std::make_shared<tq::service::Service>();
  svc->MarkReady();
  auto r = svc->promptSecret("m");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "application context not available");
  for (const char* op : {"SelectFile", "SaveFile"}) {
    auto c = svc->Call(op, {"t", ""});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "application context not set");
  }
  EXPECT_EQ(svc->Call("BrowseForShell", tq::Json::array()).error().Text(), "application context not set");
  EXPECT_EQ(svc->Call("ExportProfilesEncrypted", {tq::Json::array(), "pw"}).error().Text(),
            "application context not set");
  EXPECT_EQ(svc->Call("ImportProfilesEncrypted", {"pw", "skip"}).error().Text(), "application context not set");

  // With only an event sink, the prompt goes out through the sink.
  std::promise<std::string> seen;
  svc->SetEventSink([&](std::string_view name, const tq::Json& payload) {
    if (name == "session:secret:prompt") seen.set_value(payload["requestID"]);
  });
  auto fut = std::async(std::launch::async, [&] { return svc->promptSecret("m"); });
  std::string id = seen.get_future().get();
  svc->RespondSecret(id, "from-sink", false);
  EXPECT_EQ(*fut.get(), "from-sink");
}

TEST(BridgeReadiness, CallsWaitForStartupThenRun) {
  auto svc = std::make_shared<tq::service::Service>();
  std::atomic<bool> done{false};
  auto fut = std::async(std::launch::async, [&] {
    auto r = svc->Call("GetDefaultShell", tq::Json::array());
    done = true;
    return r;
  });
  EXPECT_EQ(fut.wait_for(150ms), std::future_status::timeout);
  EXPECT_FALSE(done);
  // Life-cycle operations do not wait.
  EXPECT_TRUE(svc->Call("RegisterSecretResponseListener", tq::Json::array()));
  svc->MarkReady();
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_string());

  auto failed = std::make_shared<tq::service::Service>();
  auto waiting = std::async(std::launch::async, [&] { return failed->Call("ListProfiles", tq::Json::array()); });
  failed->MarkFailed(tq::Error("failed to open storage: disk on fire"));
  auto w = waiting.get();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "failed to open storage: disk on fire");
}

TEST_F(Bridge, AnAnswerBeforeTheWaitBeginsIsNotLost) {
  // The sink answers from inside the emission, before the prompt waits.
  svc_->SetEventSink([&](std::string_view name, const tq::Json& payload) {
    if (name == "session:secret:prompt") svc_->RespondSecret(payload["requestID"], "early", false);
  });
  auto r = svc_->promptSecret("m");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "early");
  svc_->SetEventSink(nullptr);
}

TEST_F(Bridge, EventsGoToTheSinkFirstThenThePage) {
  std::vector<std::string> order;
  std::mutex mu;
  svc_->SetEventSink([&](std::string_view name, const tq::Json&) {
    std::lock_guard lock(mu);
    order.push_back("sink:" + std::string(name));
    EXPECT_TRUE(ctx_->EventsNamed(name).empty());
  });
  svc_->emitEvent("x:y", {{"k", 1}});
  ASSERT_EQ(order.size(), 1u);
  ASSERT_EQ(ctx_->EventsNamed("x:y").size(), 1u);
  EXPECT_EQ(ctx_->EventsNamed("x:y")[0].payload["k"], 1);
}

TEST_F(Bridge, DialogsPassTheirOptionsAndCancelAsEmpty) {
  ctx_->AnswerDialog("/tmp/chosen");
  EXPECT_EQ(Must("SelectFile", {"Pick a key", "*.pem"}), "/tmp/chosen");
  auto o = ctx_->OpenDialogs().back();
  EXPECT_EQ(o.title, "Pick a key");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].displayName, "Files");
  EXPECT_EQ(o.filters[0].pattern, "*.pem");
  ctx_->AnswerDialog("");
  EXPECT_EQ(Must("SelectFile", {"t", ""}), "");
  EXPECT_TRUE(ctx_->OpenDialogs().back().filters.empty());
  ctx_->FailDialog("boom");
  EXPECT_EQ(MustFail("SelectFile", {"t", ""}), "file dialog failed: boom");
  ctx_->AnswerDialog("/tmp/save-here");
  EXPECT_EQ(Must("SaveFile", {"Save", "name.txt"}), "/tmp/save-here");
  EXPECT_EQ(ctx_->SaveDialogs().back().defaultFilename, "name.txt");
  ctx_->FailDialog("boom");
  EXPECT_EQ(MustFail("SaveFile", {"Save", "n"}), "save dialog failed: boom");
  ctx_->AnswerDialog("/bin/zsh");
  EXPECT_EQ(Must("BrowseForShell"), "/bin/zsh");
  EXPECT_EQ(ctx_->OpenDialogs().back().title, "Select Shell Binary");
}

TEST_F(Bridge, OnlyWebAddressesAreOpened) {
  for (const char* url : {"https://example.org/a?b#c", "http://127.0.0.1:8080/"}) EXPECT_TRUE(Call("BrowserOpenURL", {url}));
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ssh://host/", "https:///nohost", "relative/path",
                          "", "http://a b/", "data:text/html,x", "HTTPS://ok.example/\nsecond"}) {
    auto r = Call("BrowserOpenURL", {url});
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().Text().find("only http and https addresses are opened"), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(ctx_->Opened(), (std::vector<std::string>{"https://example.org/a?b#c", "http://127.0.0.1:8080/"}));
}

TEST_F(Bridge, FileChecksAndPrivateKeySniff) {
  EXPECT_EQ(Must("FileExists", {""}), false);
  EXPECT_EQ(Must("FileExists", {dir_.Path()}), false);
  EXPECT_EQ(Must("FileExists", {dir_ / "missing"}), false);
  std::ofstream(dir_ / "plain") << "x";
  EXPECT_EQ(Must("FileExists", {dir_ / "plain"}), true);
  EXPECT_EQ(MustFail("FileExists", {dir_ / "plain/below"}), "stat " + (dir_ / "plain/below") + ": not a directory");

  struct Case {
    std::string name, content;
    bool key;
  };
  std::string late(600, 'x');
  const Case cases[] = {
      {"magic13", "openssh-key-v", false},
      {"magic14", "openssh-key-v1", true},
      {"pem", "-----BEGIN RSA PRIVATE KEY-----\nMII...", true},
      {"nodashes", "junk BEGIN PRIVATE KEY junk", true},
      {"ec", "BEGIN EC PRIVATE KEY", true},
      {"encrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----", false},
      {"lower", "begin private key", false},
      {"public", "ssh-ed25519 AAAA me@host", false},
      {"late", late + "BEGIN OPENSSH PRIVATE KEY", false},
      {"straddle", std::string(500, 'x') + "BEGIN OPENSSH PRIVATE KEY", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir_ / c.name) << c.content;
    EXPECT_EQ(Must("FileIsPrivateKey", {dir_ / c.name}), c.key) << c.name;
  }
  EXPECT_EQ(Must("FileIsPrivateKey", {""}), false);
  EXPECT_EQ(Must("FileIsPrivateKey", {dir_.Path()}), false);
  // A FIFO never blocks the call.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(Must("FileIsPrivateKey", {dir_ / "fifo"}), false);
}

TEST_F(Bridge, AppInfoAndDefaultShell) {
  tq::Json info = Must("GetAppInfo");
  utsname u{};
  ::uname(&u);
  EXPECT_EQ(info["os"], "linux");
  std::string machine = u.machine;
  if (machine == "x86_64") {
    EXPECT_EQ(info["arch"], "amd64");
  }
  EXPECT_EQ(info["platform"], info["os"].get<std::string>() + "/" + info["arch"].get<std::string>());
  EXPECT_EQ(info["version"], "v3.0.0-6740553");
  EXPECT_FALSE(info["toolchain"].get<std::string>().empty());

  ::setenv("SHELL", "/bin/custom-shell", 1);
  EXPECT_EQ(Must("GetDefaultShell"), "/bin/custom-shell");
  ::unsetenv("SHELL");
  EXPECT_FALSE(Must("GetDefaultShell").get<std::string>().empty());
}

TEST_F(Bridge, TestConnectionDialsAndReports) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  tq::Json r = Must("TestConnection", {"127.0.0.1", port});
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["host"], "127.0.0.1");
  EXPECT_EQ(r["port"], port);
  EXPECT_EQ(r["remoteAddr"], "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(r["latencyMs"].is_number_integer());
  ::close(lfd);  // now nothing listens there

  std::string err = MustFail("TestConnection", {"127.0.0.1", port});
  EXPECT_EQ(err.rfind("connection to 127.0.0.1:" + std::to_string(port) + " failed after ", 0), 0u) << err;
  EXPECT_NE(err.find("ms: "), std::string::npos);
  err = MustFail("TestConnection", {"::1", port});
  EXPECT_EQ(err.rfind("connection to [::1]:" + std::to_string(port) + " failed after ", 0), 0u) << err;
  EXPECT_EQ(MustFail("TestConnection", {"", 22}), "host is required");
  EXPECT_EQ(MustFail("TestConnection", {"h", 0}), "port must be between 1 and 65535");
  EXPECT_EQ(MustFail("TestConnection", {"h", 65536}), "port must be between 1 and 65535");
}

}  // namespace
}  // namespace tq::servicetest
