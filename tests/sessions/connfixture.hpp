#pragma once
// A manager over a real database store, a fake page that answers prompts, an
// in-memory audit log and a recordings folder, for the connectors' tests
// against real peers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <memory>
#include <mutex>
#include <vector>

#include "audit/audit.hpp"
#include "core/codec.hpp"
#include "sessions/manager.hpp"
#include "storage/store.hpp"
#include "support/fakeui.hpp"
#include "support/sshd/sshd.hpp"
#include "support/deadline.hpp"

namespace tq::sessions {

namespace ts = tq::testsupport;

class ConnAudit : public audit::AuditStore {
 public:
  Status AddAuditEntry(const models::AuditEntry& e) override {
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    return Ok();
  }
  Result<std::vector<models::AuditEntry>> ListAuditEntries(int64_t) override {
    std::lock_guard lock(mu_);
    return entries_;
  }
  size_t Count(const std::string& action) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& e : entries_) n += e.Action == action;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<models::AuditEntry> entries_;
};

// Ends a test that is stuck before CTest's own time-out does, printing every
// thread's stack and what the test had seen, so the failure says where it
// waited. A test has three times the waits' deadline (its own waits report
// first); the whole binary stays under kPerProcess (CTest gives it 1200 s).
class Watchdog {
 public:
  static constexpr std::chrono::seconds kPerProcess{1100};

  explicit Watchdog(std::function<std::string()> state) : state_(std::move(state)) {
    const auto deadline = std::min(std::chrono::steady_clock::now() + 3 * ts::kDeadline, ProcessStart() + kPerProcess);
    thread_ = std::thread([this, deadline] {
      std::unique_lock lock(mu_);
      if (cv_.wait_until(lock, deadline, [&] { return done_; })) return;
      lock.unlock();
      Fire();
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Called before the test object goes: the report then names only the test.
  void DropState() {
    std::lock_guard lock(mu_);
    state_ = nullptr;
  }
  // Taken when the first fixture is made, close enough to the process start.
  static std::chrono::steady_clock::time_point ProcessStart() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
  }

 private:
  void Fire() {
    auto* info = testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "\nwatchdog: %s.%s still running; every thread's stack follows\n",
                 info ? info->test_suite_name() : "?", info ? info->name() : "?");
    std::fflush(stderr);
    // gdb attached to this process, itself bounded.
    std::string pid = std::to_string(::getpid());
    std::string a0 = "timeout", a1 = "60", a2 = "/usr/bin/gdb", a3 = "-p", a5 = "-batch", a6 = "-ex",
                a7 = "thread apply all bt";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), pid.data(), a5.data(), a6.data(), a7.data(), nullptr};
    pid_t child = ::fork();
    if (child == 0) {
      ::dup2(2, 1);
      ::execv("/usr/bin/timeout", argv);
      ::_exit(127);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
    // The state last: it takes the fake page's lock, which a stuck thread may hold.
    std::function<std::string()> state;
    {
      std::lock_guard lock(mu_);
      state = state_;
    }
    std::fprintf(stderr, "watchdog: what the test saw:\n%s\n", state ? state().c_str() : "(test object gone)");
    std::fflush(stderr);
    std::abort();
  }

  std::function<std::string()> state_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

class ConnectorTest : public ::testing::Test {
 protected:
  ~ConnectorTest() override { watchdog.DropState(); }
  void SetUp() override { Build(); }
  // What a stuck test had seen, for the watchdog; fixtures add their own.
  virtual std::string PendingState() {
    std::string out;
    for (auto& e : ui->Events()) out += e.name + " " + e.payload.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 300) + "\n";
    {
      std::lock_guard lock(clockMu);
      out += "reconnect delays asked: " + std::to_string(delays.size()) + "\n";
    }
    return out;
  }
  void TearDown() override {
    if (m) m->Shutdown();
  }
  void Build(ManagerOptions opts = {}) {
    auto st = storage::NewStore(dir / "tq.db");
    ASSERT_TRUE(st) << st.error().Text();
    store = *st;
    opts.credentials = CredentialStores{};
    if (!opts.sleep) {
      // The test clock: reconnection delays are recorded, not slept.
      opts.sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
        std::function<void(size_t)> hook;
        size_t n;
        {
          std::lock_guard lock(clockMu);
          delays.push_back(d);
          n = delays.size();
          hook = onDelay;
        }
        if (hook) hook(n);
        while (holdDelays && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return !stop.stop_requested();
      };
    }
    opts.hostKeyTimeout = std::chrono::milliseconds(20000);
    auditLog = audit::NewLogger(auditStore);
    m = NewManager(store, nullptr, nullptr, auditLog, recording::NewStore(dir / "recordings"), std::move(opts));
    m->SetContext(ui);
    // The page: accepts host keys when told to.
    ui->SetResponder([this](const std::string& name, const Json& p) {
      if (name == "session:hostkey:verify") {
        hostKeyPrompts++;
        if (answerHostKey) m->RespondHostKey(p.value("requestID", ""), acceptHostKey.load());
      }
    });
  }
  // Everything the session printed so far.
  std::string Output(const std::string& id) const {
    std::string out;
    for (auto& e : ui->Named("session:data", id)) {
      auto b = Base64Decode(e.payload.value("data", ""));
      if (b) out.append(b->begin(), b->end());
    }
    return out;
  }
  bool WaitOutput(const std::string& id, const std::string& needle,
                  std::chrono::milliseconds within = ts::kDeadline) const {
    return ts::WaitUntil([&] { return Output(id).find(needle) != std::string::npos; }, within);
  }
  Status Type(const std::string& id, const std::string& text) {
    return m->WriteToSession(id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Event names of the session, in order, keeping only those in `keep`.
  std::vector<std::string> Sequence(const std::string& id, const std::vector<std::string>& keep) const {
    std::vector<std::string> out;
    for (auto& e : ui->Events()) {
      if (e.payload.value("sessionID", "") != id) continue;
      for (auto& k : keep) {
        if (e.name != k) continue;
        out.push_back(e.name == "session:state" ? "state:" + e.payload.value("state", "") : e.name);
      }
    }
    return out;
  }

  // First: the last to go, so it also watches TearDown and the members' ends.
  Watchdog watchdog{[this] { return PendingState(); }};
  ts::TempDir dir;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<ts::FakeUI> ui = std::make_shared<ts::FakeUI>();
  std::shared_ptr<ConnAudit> auditStore = std::make_shared<ConnAudit>();
  std::shared_ptr<audit::Logger> auditLog;
  std::shared_ptr<Manager> m;
  std::atomic<bool> answerHostKey{true};
  std::atomic<bool> acceptHostKey{true};
  std::atomic<int> hostKeyPrompts{0};
  std::mutex clockMu;
  std::vector<std::chrono::milliseconds> delays;
  std::function<void(size_t)> onDelay;  // called with the number of delays so far
  std::atomic<bool> holdDelays{false};
};

}  // namespace tq::sessions
