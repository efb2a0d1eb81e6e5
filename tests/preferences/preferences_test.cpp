/*
 * Checks the preferences manager against a real database file: what it returns before and after
 * loading, which blank values it fills in, and what it holds on to when the store fails. Load
 * reads the stored record and fills some blanks, Save stores a record just as given, and Get
 * returns a copy of the one in memory. The fixture gives each test its own directory, store and
 * manager. A second, direct connection to the same file plants or inspects rows without going
 * through the manager.
 */
#include "preferences/preferences.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/strings.hpp"
#include "storage/store.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::preferences {
namespace {

using testsupport::RawDB;
using testsupport::TempDir;

// Members are destroyed in reverse order, so the directory, declared first, outlives the fixture's
// pointers to the manager and the store that use the file in it.
class Prefs : public ::testing::Test {
 protected:
  // Stops before the store is dereferenced if it could not be opened. Load is deliberately not
  // called here, so a test can look at the manager in its unloaded state.
  void SetUp() override {
    path_ = dir_.File("quorl.db");
    auto s = storage::NewStore(path_);
    ASSERT_TRUE(s) << s.error().Text();
    store_ = *s;
    manager_ = NewManager(store_);
  }
  // The whole record is one JSON text under the key "_all". The text is pasted between single
  // quotes, so it must not contain one itself. Replacing the row lets a test plant several records
  // in turn.
  void StoreRaw(const std::string& json) {
    RawDB raw(path_);
    ASSERT_EQ(raw.Exec("INSERT OR REPLACE INTO preferences VALUES ('_all', '" + json + "')"), "");
  }
  TempDir dir_;
  std::string path_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<Manager> manager_;
};

// Other tests compare with whatever DefaultPreferences returns, so this is the place where the
// actual values are fixed.
TEST(DefaultPrefs, Values) {
  auto d = DefaultPreferences();
  EXPECT_EQ(d.Theme, "dark");
  EXPECT_EQ(d.TerminalTheme, "charcoal");
  EXPECT_EQ(d.DefaultProtocol, "ssh");
  EXPECT_TRUE(d.ConfirmOnClose);
  EXPECT_TRUE(d.ConfirmOnDisconnect);
  EXPECT_TRUE(d.ShowStatusBar);
  EXPECT_EQ(d.SidebarWidth, 280);
  EXPECT_EQ(d.DefaultFontFamily, "JetBrains Mono, Menlo, Monaco, Consolas, monospace");
  EXPECT_EQ(d.DefaultFontSize, 14);
  EXPECT_EQ(d.DefaultScrollback, 10000);
  EXPECT_EQ(d.DefaultCursorStyle, "block");
  EXPECT_FALSE(d.UseNativePaste);
  EXPECT_EQ(d.LocalShell, "");
  EXPECT_FALSE(d.KeelmawEnabled);
}

TEST_F(Prefs, EmptyDatabaseGivesTheDefaultsAndWritesNothing) {
  EXPECT_EQ(manager_->Get(), DefaultPreferences());  // before any load
  ASSERT_TRUE(manager_->Load());
  EXPECT_EQ(manager_->Get(), DefaultPreferences());
  RawDB raw(path_);
  // Loading from an empty table must not write the defaults back, so the row count stays 0.
  EXPECT_EQ(raw.One("SELECT count(*) FROM preferences"), "0");
}

// Zero numbers and most empty strings are replaced on load. Booleans stay, because a stored false
// is a real choice, and an empty terminal theme or local shell stays too.
TEST_F(Prefs, LoadFillsOnlyTheBasics) {
  StoreRaw(R"({"theme":"","terminalTheme":"","defaultProtocol":"","confirmOnClose":false,"confirmOnDisconnect":false,)"
           R"("showStatusBar":false,"sidebarWidth":0,"defaultFontFamily":"","defaultFontSize":0,"defaultScrollback":0,)"
           R"("defaultCursorStyle":"","useNativePaste":true,"localShell":"","keelmawEnabled":false})");
  ASSERT_TRUE(manager_->Load());
  auto p = manager_->Get();
  auto d = DefaultPreferences();
  EXPECT_EQ(p.Theme, "dark");
  EXPECT_EQ(p.TerminalTheme, "");  // the page shows its own default for it
  EXPECT_EQ(p.DefaultProtocol, "ssh");
  EXPECT_FALSE(p.ConfirmOnClose);
  EXPECT_FALSE(p.ConfirmOnDisconnect);
  EXPECT_FALSE(p.ShowStatusBar);
  EXPECT_EQ(p.SidebarWidth, 280);
  EXPECT_EQ(p.DefaultFontFamily, d.DefaultFontFamily);
  EXPECT_EQ(p.DefaultFontSize, 14);
  EXPECT_EQ(p.DefaultScrollback, 10000);
  EXPECT_EQ(p.DefaultCursorStyle, "block");
  EXPECT_TRUE(p.UseNativePaste);
  EXPECT_EQ(p.LocalShell, "");
  // Set values are kept as they are.
  StoreRaw(R"({"theme":"light","sidebarWidth":-5,"defaultFontSize":22,"localShell":"/bin/fish","keelmawEnabled":true})");
  ASSERT_TRUE(manager_->Load());
  p = manager_->Get();
  EXPECT_EQ(p.Theme, "light");
  // Only zero counts as missing, so a negative width passes through unchanged.
  EXPECT_EQ(p.SidebarWidth, -5);
  EXPECT_EQ(p.DefaultFontSize, 22);
  EXPECT_EQ(p.LocalShell, "/bin/fish");
  EXPECT_TRUE(p.KeelmawEnabled);
}

// Filling happens on load, not on save: a width of 0 is kept in memory and in the database, and
// becomes 280 once it is loaded again.
TEST_F(Prefs, SaveKeepsTheRecordAsGivenUntilTheNextLoad) {
  auto p = DefaultPreferences();
  p.Theme = "";
  p.SidebarWidth = 0;
  ASSERT_TRUE(manager_->Save(p));
  EXPECT_EQ(manager_->Get().Theme, "");
  EXPECT_EQ(manager_->Get().SidebarWidth, 0);
  auto stored = store_->GetPreferences();
  // The outer check is for a failed read and the inner one for an absent record. Both must hold
  // before the double dereference below.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, p);
  ASSERT_TRUE(manager_->Load());
  EXPECT_EQ(manager_->Get().Theme, "dark");
  EXPECT_EQ(manager_->Get().SidebarWidth, 280);
}

TEST_F(Prefs, GetHandsOutCopies) {
  ASSERT_TRUE(manager_->Load());
  auto p = manager_->Get();
  p.Theme = "changed";
  p.LocalShell = "/bin/evil";
  EXPECT_EQ(manager_->Get().Theme, "dark");
  EXPECT_EQ(manager_->Get().LocalShell, "");
}

TEST_F(Prefs, FailuresAreReportedAndKeepWhatWasThere) {
  StoreRaw(R"({"sidebarWidth":"wide"})");
  auto bad = manager_->Load();
  ASSERT_FALSE(bad);
  // Only the beginning is compared, leaving the detailed cause of the parse failure free to vary.
  EXPECT_TRUE(HasPrefix(bad.error().Text(), "preferences: failed to load: storage: failed to unmarshal preferences: "))
      << bad.error().Text();
  // The failed load leaves the manager with the values it had from the start.
  EXPECT_EQ(manager_->Get(), DefaultPreferences());

  // Saving replaces the unreadable row and gives memory a theme that differs from the defaults.
  // Without that, the checks below could not tell "kept" from "reset to defaults".
  auto mine = DefaultPreferences();
  mine.Theme = "mine";
  ASSERT_TRUE(manager_->Save(mine));

  // A database that cannot be read is reported, not taken as "no settings".
  {
    // The braces end this second connection before the manager uses the file again.
    RawDB raw(path_);
    ASSERT_EQ(raw.Exec("DROP TABLE preferences"), "");
  }
  auto gone = manager_->Load();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(),
            "preferences: failed to load: storage: failed to read preferences: no such table: preferences");
  EXPECT_EQ(manager_->Get().Theme, "mine");

  auto other = mine;
  other.Theme = "other";
  auto save = manager_->Save(other);
  ASSERT_FALSE(save);
  EXPECT_TRUE(HasPrefix(save.error().Text(), "preferences: failed to save: storage: failed to save preferences: "))
      << save.error().Text();
  // Memory may change only after the store has accepted the record, so the failed save must not
  // leave "other" behind.
  EXPECT_EQ(manager_->Get().Theme, "mine");
  EXPECT_TRUE(store_->Close());
  // Get answers from memory, so it still works once the store is closed.
  EXPECT_EQ(manager_->Get().Theme, "mine");
}

// Four readers copy the record while one writer replaces it fifty times. A copy made of two
// different saves would break the tie between width and font size, for example width 200 with font
// size 21.
TEST_F(Prefs, ReadersAndWritersTogether) {
  ASSERT_TRUE(manager_->Load());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        // The defaults have width 280 and font size 14, which do not fit the rule of ten, so the
        // check has to let 280 through until the first save lands.
        auto p = manager_->Get();
        // Each saved record has width == font size * 10.
        if (p.SidebarWidth != 280 && p.SidebarWidth != p.DefaultFontSize * 10) ++torn;
      }
    });
  }
  for (int i = 1; i <= 50; ++i) {
    auto p = DefaultPreferences();
    p.DefaultFontSize = i;
    p.SidebarWidth = i * 10;
    ASSERT_TRUE(manager_->Save(p));
  }
  // The readers loop until this is set, so it has to come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(manager_->Get().SidebarWidth, 500);
}

}  // namespace
}  // namespace tq::preferences
