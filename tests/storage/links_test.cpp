// What the store keeps in the data folder is never reached through a
// symbolic link, and two connections migrating one file at once both end at
// the final schema.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/files.hpp"
#include "storage/fieldcrypt.hpp"
#include "storage/migrate.hpp"
#include "storage/store.hpp"
#include "support/deadline.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::storage {
namespace {

using testsupport::kDeadline;
using testsupport::RawDB;
using testsupport::TempDir;

// A file that can't be opened gives an empty string, which fails the comparisons below.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// stat follows links, so given a link this tells the target's mode. The mask drops the file type
// bits; a failed stat gives 0, which differs from the 0644 expected below.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(Links, ADatabaseOrItsCompanionThatIsALinkIsRefusedAndLeftAlone) {
  // The empty suffix is the database itself, the others are the names SQLite uses for its
  // companion files. Each round has its own folder, so exactly one link exists at a time.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    TempDir dir;
    const std::string db = dir.File("quorl.db");
    const std::string target = dir.File("other-users-file");
    std::ofstream(target) << "not yours";
    ::chmod(target.c_str(), 0644);
    ASSERT_EQ(::symlink(target.c_str(), (db + suffix).c_str()), 0);
    auto store = NewStore(db);
    ASSERT_FALSE(store) << suffix;
    EXPECT_EQ(store.error().Text(),
              "storage: failed to open database: " + db + suffix + " is a symbolic link, which is never followed");
    // The error must also be recognisable by kind, without matching its text.
    EXPECT_TRUE(store.error().Is(kErrSymlink));
    EXPECT_EQ(Slurp(target), "not yours") << suffix;
    // Content and mode are both checked: opening the link could have truncated or written the
    // target, and tightening permissions through it would have changed 0644.
    EXPECT_EQ(ModeOf(target), 0644u) << suffix;
  }
}

TEST(Links, AKeyFileThatIsALinkIsRefusedAndLeftAlone) {
  TempDir dir;
  const std::string keyFile = dir.File(kFieldKeyFileName);
  const std::string target = dir.File("shared-key");
  std::ofstream(target) << "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), keyFile.c_str()), 0);
  FileFieldKeyProvider provider(keyFile);
  auto key = provider.LoadFieldKey();
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().Text().find(keyFile + " is a symbolic link"), std::string::npos) << key.error().Text();
  EXPECT_EQ(ModeOf(target), 0644u);
}

// Connection A has every script applied but not committed; B read version 0
// before that and waits for the write lock. Once A commits, B must find the
// scripts applied instead of running them a second time.
TEST(Migrations, AConnectionThatLostTheRaceSkipsWhatTheOtherApplied) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  RawDB a(path);
  // In WAL mode a reader isn't blocked by the writer, so B can still read the old version while A
  // holds its transaction.
  ASSERT_EQ(a.Exec("PRAGMA journal_mode = WAL"), "");
  ASSERT_EQ(a.Exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)"), "");
  // IMMEDIATE takes the write lock at once, before the first script runs.
  ASSERT_EQ(a.Exec("BEGIN IMMEDIATE"), "");
  for (const auto& m : EmbeddedMigrations()) ASSERT_EQ(a.Exec(std::string(m.text)), "") << m.name;

  // Shared by the main thread and B's busy handler, hence atomics: `waiting` says B has met the
  // lock, `open` lets it go on.
  struct Gate {
    std::atomic<bool> waiting{false};
    std::atomic<bool> open{false};
  } gate;
  sqlite3* b = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &b, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_handler(
      b,
      +[](void* arg, int) -> int {
        auto* g = static_cast<Gate*>(arg);
        g->waiting = true;
        // The deadline lets the handler return even if `open` is never set, so the join below
        // can't hang on it.
        const auto end = std::chrono::steady_clock::now() + kDeadline;
        while (!g->open && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Nonzero tells SQLite to try for the lock again; 0 would make the call fail as busy.
        return 1;
      },
      &gate);
  Status result = Ok();
  std::thread runner([&] { result = Migrate(b, EmbeddedMigrations()); });
  // The commit has to wait until B is seen at the lock. Committing earlier could let B start after
  // A was done, and the race would not be tested.
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (!gate.waiting && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(gate.waiting) << "the second connection never waited for the first";
  EXPECT_EQ(a.Exec("COMMIT"), "");
  gate.open = true;
  runner.join();
  sqlite3_close_v2(b);
  ASSERT_TRUE(result) << result.error().Text();
  // These two expectations describe the final schema: a further migration extends the list, and
  // one that adds a column to profiles raises the 27.
  EXPECT_EQ(a.One("SELECT group_concat(version) FROM schema_version"), "1,2,3,4,5,6");
  EXPECT_EQ(a.One("SELECT count(*) FROM pragma_table_info('profiles')"), "27");
}

}  // namespace
}  // namespace tq::storage
