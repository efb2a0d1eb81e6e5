#pragma once
// A manager over a real database store, a fake page that answers prompts, an
// in-memory audit log and a recordings folder, for the connectors' tests
// against real peers.
#include <gtest/gtest.h>

#include <atomic>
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

class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }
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
