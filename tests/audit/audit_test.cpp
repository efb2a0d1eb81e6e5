/*
 * Tests the audit logger against a real store in a temporary directory: what each operation
 * writes, how the list limit works, and that a failing store neither stops the caller nor leaves
 * an entry.
 */
#include "audit/audit.hpp"

#include <gtest/gtest.h>

#include "core/random.hpp"
#include "storage/store.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::audit {
namespace {

using testsupport::RawDB;
using testsupport::TempDir;

TEST(AuditLogger, EachOperationWritesItsEntry) {
  TempDir dir;
  auto store = storage::NewStore(dir.File("quorl.db"));
  ASSERT_TRUE(store);
  auto logger = NewLogger(*store);

  // One call and the entry it should leave; an empty profile or session means the operation
  // records none. The details also check quoting: a quote, a backslash and a tab in a profile name
  // must come out escaped.
  struct Case {
    std::function<void()> log;
    std::string action, profile, session, details;
  } cases[] = {
      {[&] { logger->LogConnect("p1", "s1", "ssh", "example.org"); }, "connect", "p1", "s1",
       "Connected via ssh to example.org"},
      {[&] { logger->LogConnect("", "s9", "local", "localhost"); }, "connect", "", "s9",
       "Connected via local to localhost"},
      {[&] { logger->LogDisconnect("s1"); }, "disconnect", "", "s1", "Session disconnected"},
      {[&] { logger->LogProfileCreate("p2", "My \"box\"\\1"); }, "profile.create", "p2", "",
       R"(Created profile "My \"box\"\\1")"},
      {[&] { logger->LogProfileUpdate("p2", "tab\there"); }, "profile.update", "p2", "", R"(Updated profile "tab\there")"},
      {[&] { logger->LogProfileDelete("p2", "gone"); }, "profile.delete", "p2", "", R"(Deleted profile "gone")"},
      {[&] { logger->LogSecretAccess("p3", "password"); }, "secret.access", "p3", "", "Accessed password credential"},
      {[&] { logger->LogImport(7); }, "import", "", "", "Imported 7 profile(s)"},
      {[&] { logger->LogExport(3, false); }, "export", "", "", "Exported 3 profile(s) without secrets"},
      {[&] { logger->LogExport(1, true); }, "export", "", "", "Exported 1 profile(s) with secrets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    // Entries carry whole seconds. One written at 5.7 s is stamped 5 s, which would lie before an
    // untruncated start time.
    const Time before = Time::Now().Truncate();
    c.log();
    auto entries = logger->ListEntries(-1);
    ASSERT_TRUE(entries);
    // Find the entry just written (timestamps of one second tie).
    const models::AuditEntry* found = nullptr;
    // The cases share one store, so earlier entries are listed as well. The lookup works because
    // no two cases have the same details; a new case must keep it so.
    for (const auto& e : *entries) {
      if (e.Details == c.details) found = &e;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Action, c.action);
    EXPECT_EQ(found->ProfileID, c.profile);
    EXPECT_EQ(found->SessionID, c.session);
    EXPECT_TRUE(IsUUID(found->ID));
    EXPECT_GE(found->Timestamp, before);
    EXPECT_LE(found->Timestamp, Time::Now());
  }
  // -1 lists everything, 2 caps the list at two, and 0 means no entries rather than no limit.
  EXPECT_EQ(logger->ListEntries(-1)->size(), std::size(cases));
  EXPECT_EQ(logger->ListEntries(2)->size(), 2u);
  EXPECT_TRUE(logger->ListEntries(0)->empty());
}

TEST(AuditLogger, StoreFailuresLeaveNoTraceAndRaiseNothing) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto store = storage::NewStore(path);
  ASSERT_TRUE(store);
  auto logger = NewLogger(*store);
  {
    RawDB raw(path);
    // The trigger makes each insert into audit_log fail while reads still work, so the list below
    // can show that nothing was stored.
    ASSERT_EQ(raw.Exec("CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'full'); END"),
              "");
  }
  logger->LogImport(1);
  logger->LogConnect("p", "s", "ssh", "h");
  EXPECT_TRUE(logger->ListEntries(-1)->empty());

  ASSERT_TRUE((*store)->Close());
  logger->LogDisconnect("s");  // no store connection at all: still silent
  // Listing, unlike logging, does report the failure to its caller.
  auto list = logger->ListEntries(10);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "storage: failed to list audit entries: database is closed");
}

}  // namespace
}  // namespace tq::audit
