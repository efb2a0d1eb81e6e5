// Start-up and shutdown of the application object over fresh, existing,
// migrated and broken data folders.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "secrets/vault.hpp"
#include "service/harness.hpp"
#include "storage/store.hpp"

namespace tq::servicetest {
namespace {

using namespace std::chrono_literals;

// Switches startNow_ off in the constructor, which googletest runs before SetUp, because these
// tests first arrange the data folder and then call Startup themselves.
class AppLife : public Facade {
 protected:
  AppLife() { startNow_ = false; }
};

// Returns the permission bits, or 0 for a path that cannot be examined, so a missing folder fails
// the comparison with 0700. stat follows links, so a link would give the mode of its target.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST_F(AppLife, FreshDataFolder) {
  auto st = app_->Startup(ctx_);
  ASSERT_TRUE(st) << st.error().Text();
  std::string data = appData_ + "/TessivaneQuorl";
  EXPECT_EQ(app_->Config().DataDir, data);
  EXPECT_EQ(ModeOf(data), 0700u);
  EXPECT_EQ(ModeOf(data + "/vault"), 0700u);
  EXPECT_TRUE(std::filesystem::exists(data + "/quorl.db"));
  EXPECT_FALSE(std::filesystem::exists(data + "/vault/vault.json"));  // the vault touches no file yet
  EXPECT_TRUE(svc_->IsReady());
  EXPECT_EQ(Must("IsSecretStoreUnlocked"), false);

  // A second Startup on the same object is refused even though the first one succeeded.
  EXPECT_FALSE(app_->Startup(ctx_));  // once only

  app_->DomReady();
  auto ready = ctx_->EventsNamed("backend:ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].payload, (tq::Json{{"message", "Backend is ready"}}));
  app_->EmitOpenAbout();
  ASSERT_EQ(ctx_->EventsNamed("app:open-about").size(), 1u);
  EXPECT_TRUE(ctx_->EventsNamed("app:open-about")[0].payload.is_null());
  app_->RequestQuit();
  EXPECT_EQ(ctx_->Quits(), 1);
}

TEST_F(AppLife, SecondRunKeepsDataAndShutdownClosesAndLocks) {
  ASSERT_TRUE(app_->Startup(ctx_));
  Must("InitialiseSecretStore", {"pw"});
  tq::Json p = Must("CreateProfile", {SSHProfile("Kept")});
  // Taken before Shutdown, so that the same store can be asked afterwards whether it was locked.
  auto vault = app_->SecretStore();
  EXPECT_TRUE(vault->IsUnlocked());
  app_->Shutdown();
  EXPECT_FALSE(vault->IsUnlocked());
  app_->Shutdown();  // harmless twice
  // The database is closed: the service's store answers with an error, not a crash.
  EXPECT_FALSE(Call("ListProfiles"));

  // A second run played in the same process: new service, application and context over the same
  // folder. It can start only because the Shutdown above gave the folder up.
  auto svc2 = std::make_shared<tq::service::Service>();
  tq::app::App app2(svc2);
  auto ctx2 = std::make_shared<FakeContext>();
  ASSERT_TRUE(app2.Startup(ctx2));
  auto got = svc2->Call("GetProfile", Array({p["id"]}));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)["displayName"], "Kept");
  EXPECT_EQ(*svc2->Call("IsSecretStoreInitialised", tq::Json::array()), true);
  app2.Shutdown();
}

TEST_F(AppLife, MigratesAnOldDatabase) {
  std::string data = appData_ + "/TessivaneQuorl";
  std::filesystem::create_directories(data);
  // Runs the project's own first migration script, so the database has the schema of version 1 and
  // not a copy of it that could drift.
  std::ifstream in(std::string(TQ_SOURCE_DIR) + "/src/storage/migrations/001_initial.sql");
  std::stringstream sql;
  sql << in.rdbuf();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data + "/quorl.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO profiles (id, display_name, protocol, host, port, created_at, updated_at) "
                         "VALUES ('11111111-1111-4111-8111-111111111111', 'Old box', 'ssh', 'old.example', 22, "
                         "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before Startup, so this connection cannot hold a lock while the migrations run.
  sqlite3_close(db);

  ASSERT_TRUE(app_->Startup(ctx_));
  tq::Json p = Must("GetProfile", {"11111111-1111-4111-8111-111111111111"});
  EXPECT_EQ(p["displayName"], "Old box");
  // Later schemas work: snippets and a GitHub profile.
  Must("CreateSnippet", {{{"name", "n"}, {"command", "c"}}});
  // Saving these needs tables and values added by later migrations, so it shows that the steps
  // really ran and not just that the old row survived.
  tq::Json gh = {{"displayName", "GH"}, {"protocol", "github"}};
  Must("CreateProfile", {gh});
  app_->Shutdown();
  ASSERT_EQ(sqlite3_open((data + "/quorl.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The newest schema version. A new migration means raising this number.
  EXPECT_EQ(sqlite3_column_int(st, 0), 6);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST_F(AppLife, FailuresAreReportedAndWaitingCallsEnd) {
  // A file where the data folder should be.
  std::filesystem::create_directories(appData_);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything looks at it.
  std::ofstream(appData_ + "/TessivaneQuorl") << "not a folder";
  // A call made before Startup blocks until the outcome is known. The timeout below shows that it
  // is still waiting, and the later get() would hang if a failed Startup did not release it.
  auto waiting = std::async(std::launch::async, [&] { return Call("ListProfiles"); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  auto st = app_->Startup(ctx_);
  ASSERT_FALSE(st);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(st.error().Text().rfind("failed to create application directories: ", 0), 0u) << st.error().Text();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), st.error().Text());
  app_->Shutdown();  // nothing was opened; nothing breaks
}

TEST_F(AppLife, DatabaseThatCannotOpenIsAFailure) {
  std::string data = appData_ + "/TessivaneQuorl";
  // SQLite cannot open a folder as a database, so creating the data folder succeeds and the
  // failure comes from the storage step.
  std::filesystem::create_directories(data + "/quorl.db");  // a folder in the database's place
  auto st = app_->Startup(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("failed to open storage: ", 0), 0u) << st.error().Text();
  EXPECT_FALSE(svc_->IsReady());
}

// Every path under a folder, with the bytes of each file but the database's
// own (which the running application may checkpoint at any time).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Indexing creates the entry, so folders and database files are listed with an empty value:
    // their appearance or removal shows up in a comparison, a change in the database's bytes does
    // not. The prefix also covers SQLite's companions such as quorl.db-wal.
    std::string& v = out[e.path().string()];
    if (e.is_regular_file() && !e.path().filename().string().starts_with("quorl.db")) {
      std::ifstream in(e.path());
      v.assign(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

TEST_F(AppLife, ASecondApplicationOnTheFolderTouchesNothingThere) {
  ASSERT_TRUE(app_->Startup(ctx_));
  Must("InitialiseSecretStore", {"pw"});
  ASSERT_TRUE(app_->SecretStore()->SetSecret("profile:p1:password", "one"));
  const std::string data = appData_ + "/TessivaneQuorl";
  const auto before = Snapshot(data);

  auto svc2 = std::make_shared<tq::service::Service>();
  tq::app::App app2(svc2);
  auto waiting = std::async(std::launch::async, [&] { return svc2->Call("ListProfiles", tq::Json::array()); });
  auto st = app2.Startup(std::make_shared<FakeContext>());
  ASSERT_FALSE(st);
  // Both applications live in this process, so the message names our own process id, and the claim
  // has to conflict between two objects of one process and not only between processes.
  EXPECT_EQ(st.error().Text(), "failed to claim the data folder: the data folder " + data +
                                   " is in use by another Tessivane Quorl (process " + std::to_string(::getpid()) + ")");
  // Callers can recognise this failure by its kind, without comparing the text.
  EXPECT_TRUE(st.error().Is(tq::config::kErrDataDirInUse));
  auto r = waiting.get();  // calls that waited end with the same error
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), st.error().Text());
  EXPECT_FALSE(app2.Store());
  app2.Shutdown();
  // Compared after app2.Shutdown as well, since closing an application that was refused must not
  // clean up or release what belongs to the first.
  EXPECT_EQ(Snapshot(data), before);
  EXPECT_EQ(app_->SecretStore()->GetSecret("profile:p1:password").value_or(""), "one");

  // Once the first has shut down, the folder is free for the next.
  app_->Shutdown();
  auto svc3 = std::make_shared<tq::service::Service>();
  tq::app::App app3(svc3);
  ASSERT_TRUE(app3.Startup(std::make_shared<FakeContext>()));
  app3.Shutdown();
}

TEST_F(AppLife, TheEntrysClaimOutlivesShutdown) {
  // The test holds the claim itself, taken before Startup, which then has to work with it and not
  // fail on its own lock.
  auto claim = app_->ClaimDataFolder();
  ASSERT_TRUE(claim) << claim.error().Text();
  ASSERT_TRUE(app_->Startup(ctx_));  // the same application takes no second lock
  app_->Shutdown();
  auto svc2 = std::make_shared<tq::service::Service>();
  tq::app::App app2(svc2);
  // Shutdown has already run, yet the folder is still taken: it is free only once the holder of
  // the claim lets go.
  auto held = app2.ClaimDataFolder();
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(tq::config::kErrDataDirInUse)) << held.error().Text();
  // Empties the handle inside the result, which gives up the claim and lets the second application
  // take the folder.
  claim->reset();
  EXPECT_TRUE(app2.ClaimDataFolder());
}

TEST_F(AppLife, LeftoversOfAKilledWriterGoAtStart) {
  const std::string data = appData_ + "/TessivaneQuorl";
  std::filesystem::create_directories(data + "/vault");
  // Both leftovers follow one pattern: a dot, the final file's name, ".tmp-" and 12 hex digits.
  // notes.txt does not match it and shows that the clean-up leaves other files alone.
  const std::string vaultTmp = data + "/vault/.vault.json.tmp-0123456789ab";
  const std::string keyTmp = data + "/.quorl-field.key.tmp-0123456789ab";
  const std::string other = data + "/vault/notes.txt";
  for (const auto& path : {vaultTmp, keyTmp, other}) std::ofstream(path) << "half";
  ASSERT_TRUE(app_->Startup(ctx_));
  EXPECT_FALSE(std::filesystem::exists(vaultTmp));
  EXPECT_FALSE(std::filesystem::exists(keyTmp));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST_F(AppLife, ALinkedDatabaseIsRefusedAtStart) {
  const std::string data = appData_ + "/TessivaneQuorl";
  std::filesystem::create_directories(data);
  const std::string target = dir_ / "shared.db";
  // SQLite accepts an empty file as a new database, so the link is the only reason left for a
  // refusal.
  std::ofstream(target).flush();
  ::chmod(target.c_str(), 0644);
  ASSERT_EQ(::symlink(target.c_str(), (data + "/quorl.db").c_str()), 0);
  auto st = app_->Startup(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "failed to open storage: storage: failed to open database: " + data +
                                   "/quorl.db is a symbolic link, which is never followed");
  // The target keeps the mode set above, so nothing tightened its permissions through the link
  // before refusing it.
  EXPECT_EQ(ModeOf(target), 0644u);
}

TEST_F(AppLife, MenuActionsBeforeStartupOnlyLog) {
  // No Startup has run, so the application was never given ctx_. The three calls must return
  // without using a context.
  app_->EmitOpenAbout();
  app_->RequestQuit();
  app_->DomReady();
  EXPECT_TRUE(ctx_->Events().empty());
  EXPECT_EQ(ctx_->Quits(), 0);
}

TEST_F(AppLife, DamagedPreferencesFallBackToDefaults) {
  // The first run is there to create the database and its preferences table, which the damaged row
  // needs.
  ASSERT_TRUE(app_->Startup(ctx_));
  app_->Shutdown();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((appData_ + "/TessivaneQuorl/quorl.db").c_str(), &db), SQLITE_OK);
  // Cut-off JSON under the key "_all". OR REPLACE makes the insert work whether or not the first
  // run had already stored that row.
  ASSERT_EQ(sqlite3_exec(db, "INSERT OR REPLACE INTO preferences (key, value) VALUES ('_all', '{broken')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  auto svc2 = std::make_shared<tq::service::Service>();
  tq::app::App app2(svc2);
  ASSERT_TRUE(app2.Startup(std::make_shared<FakeContext>()));
  // Unreadable preferences must not stop Startup: it succeeds, and the default theme is served in
  // their place.
  EXPECT_EQ((*svc2->Call("GetPreferences", tq::Json::array()))["theme"], "dark");
  app2.Shutdown();
}

}  // namespace
}  // namespace tq::servicetest
