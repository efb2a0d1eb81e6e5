/*
 * Gives each registry test a fresh manager whose page, connectors and audit log are in-process
 * objects the test can drive and inspect. SetUp fills the connector table, then creates the
 * manager and attaches the page; TearDown shuts the manager down while those objects are still
 * alive. No database store is passed, so profiles come from the Profile helper.
 */
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "audit/audit.hpp"
#include "sessions/manager.hpp"
#include "support/fakeconnector.hpp"
#include "support/fakeui.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::sessions {

class MemAudit : public audit::AuditStore {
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
  // An empty action returns the whole log. The result is a copy made under the lock, so a test can
  // walk it while entries are still being added.
  std::vector<models::AuditEntry> Entries(const std::string& action = {}) {
    std::lock_guard lock(mu_);
    std::vector<models::AuditEntry> out;
    for (auto& e : entries_)
      if (action.empty() || e.Action == action) out.push_back(e);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<models::AuditEntry> entries_;
};

// A manager over a fake page, an in-memory audit log, a recordings folder
// and the test connector for the protocols "ssh", "telnet" and "raw".
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ManagerOptions opts;
    // The shipped rows but for the protocols the test connector stands in for.
    for (auto& e : DefaultConnectors())
      if (e.protocol != "ssh" && e.protocol != "telnet" && e.protocol != "raw") opts.connectors.push_back(e);
    // One connector object serves all three protocols, so what it holds is shared between them.
    // The shipped rows for these were skipped above, which leaves one row per protocol.
    for (const char* p : {"ssh", "telnet", "raw"}) opts.connectors.push_back({p, conn, true});
    // Read once here: a different timeout must be set before this SetUp runs, for example in a
    // derived fixture's constructor.
    opts.hostKeyTimeout = std::chrono::milliseconds(hostKeyTimeoutMs);
    opts.credentials = CredentialStores{};
    auditLog = audit::NewLogger(auditStore);
    m = NewManager(nullptr, nullptr, nullptr, auditLog, recording::NewStore(dir.Path() + "/recordings"),
                   std::move(opts));
    m->SetContext(ui);
  }
  void TearDown() override { m->Shutdown(); }

  static models::Profile Profile(const std::string& protocol = "ssh", const std::string& name = "box") {
    models::Profile p;
    p.ID = "p-" + name;
    p.DisplayName = name;
    p.Protocol = protocol;
    p.Host = "h.example";
    p.Port = 22;
    p.Username = "u";
    return p;
  }

  int hostKeyTimeoutMs = 60000;
  // Declared ahead of the manager, so it is destroyed after it.
  testsupport::TempDir dir;
  std::shared_ptr<testsupport::FakeUI> ui = std::make_shared<testsupport::FakeUI>();
  std::shared_ptr<testsupport::TestConnector> conn = std::make_shared<testsupport::TestConnector>();
  std::shared_ptr<MemAudit> auditStore = std::make_shared<MemAudit>();
  std::shared_ptr<audit::Logger> auditLog;
  std::shared_ptr<Manager> m;
};

}  // namespace tq::sessions
