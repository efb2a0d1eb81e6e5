/*
 * Checks the storage layer's schema scripts and the opening of a store against real SQLite files
 * in temporary folders. Databases are brought to a chosen state by running some of the scripts or
 * raw SQL, then NewStore opens them and a separate RawDB connection or the store itself reads the
 * outcome. A raw Exec gives back an empty string on success and error text otherwise, which is why
 * results are compared with "". The tests rely on the scripts being numbered 1 to 6 and on each
 * script adding its own schema_version row, so a new script means raising the counts here too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/strings.hpp"
#include "storage/migrate.hpp"
#include "storage/store.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::storage {
namespace {

using testsupport::RawDB;
using testsupport::TempDir;

// The order matters, since the lists are compared element by element. Both a fresh database and
// one migrated from an older version are held to this list, so the two routes must end in the same
// table layout.
const std::vector<std::string> kFinalProfileColumns = {
    "id", "display_name", "description", "protocol", "host", "port", "username", "tags", "folder",
    "environment", "notes", "favourite", "last_connected", "connect_timeout", "read_timeout",
    "terminal_font_family", "terminal_font_size", "terminal_scrollback", "terminal_cursor_style", "ssh_config",
    "telnet_config", "raw_config", "github_config", "vnc_config", "irc_config", "created_at", "updated_at"};

// Gives a view into the embedded list, not a copy. n must not exceed the number of scripts,
// because subspan does not check it.
std::span<const Migration> FirstScripts(size_t n) { return EmbeddedMigrations().subspan(0, n); }

TEST(Migrations, EmbeddedScriptsAreTheSixInOrder) {
  std::vector<std::string> names;
  for (const auto& m : EmbeddedMigrations()) names.emplace_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"001_initial.sql", "002_github_protocol.sql", "003_snippets.sql",
                                             "004_vnc_protocol.sql", "005_irc_protocol.sql",
                                             "006_irc_channel_state.sql"}));
  // The names alone would not show a script that was embedded without its text.
  for (const auto& m : EmbeddedMigrations()) EXPECT_FALSE(m.text.empty()) << m.name;
}

// A valid name is one to three digits, an underscore and a .sql ending; the rest gives -1. Leading
// zeros do not mean octal, so "010_x.sql" is 10 and not 8, and nothing has to stand between the
// underscore and the ending, so "001_.sql" is 1.
TEST(Migrations, ScriptNumbers) {
  struct Case {
    const char* name;
    int want;
  } cases[] = {{"001_initial.sql", 1}, {"6_x.sql", 6},   {"123_x.sql", 123}, {"1234_x.sql", -1},
               {"001initial.sql", -1}, {"_x.sql", -1},   {"001_x.txt", -1},  {"abc_x.sql", -1},
               {"010_x.sql", 10},      {"001_.sql", 1}};
  for (const auto& c : cases) EXPECT_EQ(MigrationNumber(c.name), c.want) << c.name;
}

// The mask drops the file type bits that st_mode also carries and keeps the permission bits. A
// file that cannot be examined gives 0, which never equals 0600, so a missing file fails the
// comparison too.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask belongs to the whole process, so the old value is put back at the end for the tests
// that follow. With 022 in force, a result of 0600 can only come from the storage code, not from
// the environment.
TEST(Migrations, TheDatabaseAndItsWalAndShmArePrivate) {
  TempDir dir;
  const mode_t old = ::umask(022);  // a usual umask leaves new files 0644
  const std::string path = dir.File("quorl.db");
  {
    auto store = NewStore(path);
    ASSERT_TRUE(store) << store.error().Text();
    // A write makes SQLite create the -wal and -shm files. They are checked while the store is
    // still open, because the last connection to close normally removes them.
    ASSERT_TRUE((*store)->CreateSnippet(models::Snippet{.Name = "n", .Command = "c"}));
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(FileMode(path + suffix), 0600u) << suffix;
  }
  // Left readable by an earlier run: tightened at the next open.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // Append mode creates a missing side file but keeps the content of the database; plain output
    // mode would empty it. The temporary stream is closed at the end of the statement, before the
    // chmod.
    std::ofstream(path + suffix, std::ios::app).flush();
    ::chmod((path + suffix).c_str(), 0644);
  }
  {
    // The umask affects only files being created, so the files made readable above reach 0600 only
    // if opening changes their mode explicitly.
    auto store = NewStore(path);
    ASSERT_TRUE(store) << store.error().Text();
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(FileMode(path + suffix), 0600u) << suffix;
  }
  ::umask(old);
}

TEST(Migrations, FreshDatabaseReachesTheFinalSchema) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  auto store = NewStore(path);
  ASSERT_TRUE(store) << store.error().Text();

  RawDB raw(path);
  // WAL mode is recorded in the database file, so this second connection can see it.
  EXPECT_EQ(raw.One("PRAGMA journal_mode"), "wal");
  auto versions = raw.Rows("SELECT version, applied_at FROM schema_version ORDER BY version");
  ASSERT_EQ(versions.size(), 6u);
  for (size_t i = 0; i < versions.size(); ++i) {
    // Rows come in version order without gaps: row 0 holds 1 and row 5 holds 6.
    EXPECT_EQ(versions[i][0], std::to_string(i + 1));
    // datetime('now'): "YYYY-MM-DD HH:MM:SS"
    EXPECT_EQ(versions[i][1].size(), 19u);
    // The date fills positions 0 to 9, so position 10 is the separator. An RFC 3339 stamp with a
    // 'T' there would fail.
    EXPECT_EQ(versions[i][1][10], ' ');
  }

  EXPECT_EQ(raw.Columns("profiles"), kFinalProfileColumns);
  EXPECT_EQ(raw.Columns("known_hosts"), (std::vector<std::string>{"id", "host", "port", "key_type", "fingerprint",
                                                                  "public_key", "first_seen", "last_seen", "trusted"}));
  EXPECT_EQ(raw.Columns("preferences"), (std::vector<std::string>{"key", "value"}));
  EXPECT_EQ(raw.Columns("audit_log"),
            (std::vector<std::string>{"id", "timestamp", "action", "profile_id", "session_id", "details"}));
  EXPECT_EQ(raw.Columns("schema_version"), (std::vector<std::string>{"version", "applied_at"}));
  EXPECT_EQ(raw.Columns("snippets"), (std::vector<std::string>{"id", "name", "command", "description", "folder",
                                                               "tags", "created_at", "updated_at"}));
  EXPECT_EQ(raw.Columns("irc_channel_state"),
            (std::vector<std::string>{"profile_id", "room_name", "position", "updated_at"}));
  // The working table of a rebuild must not stay behind.
  EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'profiles_new'"), "0");
  // tbl_name tells which table the index belongs to, so this checks both that it exists and where
  // it sits.
  EXPECT_EQ(raw.One("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND "
                    "name = 'idx_irc_channel_state_profile_position'"),
            "irc_channel_state");

  // Final defaults and the protocol check.
  auto defaults = raw.Rows("SELECT name, dflt_value FROM pragma_table_info('profiles') WHERE name LIKE 'terminal_%'");
  // SQLite reports a default as the text of its SQL expression. That is why the number 14 appears
  // bare while the word block keeps its single quotes.
  std::map<std::string, std::string> d;
  for (auto& r : defaults) d[r[0]] = r[1];
  EXPECT_EQ(d["terminal_font_size"], "14");
  EXPECT_EQ(d["terminal_scrollback"], "10000");
  EXPECT_EQ(d["terminal_cursor_style"], "'block'");
  for (const char* proto : {"ssh", "telnet", "raw", "github", "vnc", "irc"}) {
    // The protocol is also part of the id, as in 'p-ssh', so no insert collides with an earlier
    // one on the primary key.
    EXPECT_EQ(raw.Exec(std::string("INSERT INTO profiles (id, display_name, protocol, host, port, created_at, "
                                   "updated_at) VALUES ('p-") +
                       proto + "', 'n', '" + proto + "', 'h', 1, 'c', 'u')"),
              "")
        << proto;
  }
  // Same columns and values as the accepted rows apart from id and protocol, so the protocol is
  // what gets refused.
  EXPECT_NE(raw.Exec("INSERT INTO profiles (id, display_name, protocol, host, port, created_at, updated_at) "
                     "VALUES ('p-ftp', 'n', 'ftp', 'h', 1, 'c', 'u')"),
            "");
  // Unique host, port, key type; snippet defaults.
  EXPECT_EQ(raw.Exec("INSERT INTO known_hosts VALUES ('a','h',22,'ed25519','f','k','t','t',1)"), "");
  // Only the id differs from the row above, so the refusal comes from the uniqueness of host, port
  // and key type.
  EXPECT_NE(raw.Exec("INSERT INTO known_hosts VALUES ('b','h',22,'ed25519','f','k','t','t',1)"), "");
  EXPECT_EQ(raw.One("SELECT dflt_value FROM pragma_table_info('known_hosts') WHERE name = 'trusted'"), "1");
  EXPECT_EQ(raw.Exec("INSERT INTO snippets (id, name, command) VALUES ('s', 'n', 'c')"), "");
  // Empty description, empty folder and the tags text "[]" join to "||[]". A NULL in any of them
  // would make the whole expression NULL, so this also shows that the defaults are not NULL.
  EXPECT_EQ(raw.One("SELECT description || '|' || folder || '|' || tags FROM snippets"), "||[]");
  EXPECT_EQ(raw.One("SELECT length(created_at) FROM snippets"), "19");
}

// A database made by an older program: the first `version` scripts, one
// profile row in that version's shape and rows in the other tables.
void MakeOldDatabase(const std::string& path, size_t version) {
  RawDB raw(path);
  // A failed ASSERT returns only from this helper; the calling test carries on after it.
  ASSERT_TRUE(Migrate(raw.Handle(), FirstScripts(version)));
  // Columns are named rather than given by position because their number depends on the version.
  // cols and vals must grow in step, entry for entry.
  std::string cols =
      "id, display_name, description, protocol, host, port, username, tags, folder, environment, notes, favourite, "
      "last_connected, connect_timeout, read_timeout, terminal_font_family, terminal_font_size, "
      "terminal_scrollback, terminal_cursor_style, ssh_config, telnet_config, raw_config";
  // Font size, scrollback and cursor style are 0, 0 and empty, unlike the final defaults 14, 10000
  // and 'block'. A rebuild that filled in defaults instead of copying would therefore show.
  std::string vals =
      "'old-1', 'Old box', 'desc', 'ssh', 'old.example', 2222, 'root', '[\"a\",\"b\"]', 'Servers', 'prod', 'n', 1, "
      "'2024-03-04T05:06:07+01:00', 12, 7, 'Mono', 0, 0, '', '{\"terminalType\":\"vt100\",\"totpSecret\":\"CLEAR\"}', "
      "NULL, NULL";
  // Scripts 2, 4 and 5 each bring one config column, while script 3 brings the snippets table
  // instead. Version 4, for example, gets github_config and vnc_config but no irc_config.
  if (version >= 2) {
    cols += ", github_config";
    vals += ", NULL";
  }
  if (version >= 4) {
    cols += ", vnc_config";
    vals += ", NULL";
  }
  if (version >= 5) {
    cols += ", irc_config";
    vals += ", NULL";
  }
  cols += ", created_at, updated_at";
  vals += ", '2024-01-01T00:00:00Z', '2024-02-02T00:00:00Z'";
  ASSERT_EQ(raw.Exec("INSERT INTO profiles (" + cols + ") VALUES (" + vals + ")"), "");
  ASSERT_EQ(raw.Exec("INSERT INTO known_hosts VALUES ('kh', 'old.example', 2222, 'ssh-ed25519', 'SHA256:x', 'AAAA', "
                     "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z', 1)"),
            "");
  ASSERT_EQ(raw.Exec("INSERT INTO preferences VALUES ('_all', '{\"theme\":\"light\"}')"), "");
  ASSERT_EQ(raw.Exec("INSERT INTO audit_log VALUES ('a1', '2024-01-01T00:00:00Z', 'connect', 'old-1', 's', 'd')"), "");
  // The snippets table exists only from script 3 on.
  if (version >= 3) {
    ASSERT_EQ(raw.Exec("INSERT INTO snippets (id, name, command, created_at, updated_at) VALUES ('sn', 'ls', 'ls -l', "
                       "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')"),
              "");
  }
}

// Starts from versions 1 to 5, so between five scripts and one remain to run. Each round has its
// own folder, and the trace names the starting version when a check fails.
TEST(Migrations, EveryOlderVersionMigratesForwardWithItsRows) {
  for (size_t version = 1; version <= 5; ++version) {
    SCOPED_TRACE("from version " + std::to_string(version));
    TempDir dir;
    const std::string path = dir.File("quorl.db");
    MakeOldDatabase(path, version);

    auto store = NewStore(path);
    ASSERT_TRUE(store) << store.error().Text();
    RawDB raw(path);
    // The inner query fixes the order in which group_concat sees the rows.
    EXPECT_EQ(raw.One("SELECT group_concat(version) FROM (SELECT version FROM schema_version ORDER BY version)"),
              "1,2,3,4,5,6");
    EXPECT_EQ(raw.Columns("profiles"), kFinalProfileColumns);
    // Joining a NULL with || gives NULL, so each column is first turned into 'N'. Three of them
    // mean that no config block was invented during the copy.
    EXPECT_EQ(raw.One("SELECT coalesce(github_config, 'N') || coalesce(vnc_config, 'N') || coalesce(irc_config, 'N') "
                      "FROM profiles"),
              "NNN");

    auto p = (*store)->GetProfile("old-1");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->DisplayName, "Old box");
    EXPECT_EQ(p->Description, "desc");
    EXPECT_EQ(p->Host, "old.example");
    EXPECT_EQ(p->Port, 2222);
    EXPECT_EQ(p->Username, "root");
    EXPECT_EQ(p->Tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(p->Folder, "Servers");
    EXPECT_EQ(p->Environment, "prod");
    EXPECT_EQ(p->Notes, "n");
    EXPECT_TRUE(p->Favourite);
    ASSERT_TRUE(p->LastConnected);
    // The stamp keeps its own +01:00 offset and is not turned into UTC.
    EXPECT_EQ(p->LastConnected->RFC3339(), "2024-03-04T05:06:07+01:00");
    EXPECT_EQ(p->ConnectTimeout, 12);
    EXPECT_EQ(p->ReadTimeout, 7);
    EXPECT_EQ(p->TerminalFontFamily, "Mono");
    EXPECT_EQ(p->TerminalFontSize, 0);  // the old row's value, not the new default
    ASSERT_TRUE(p->SSH);
    EXPECT_EQ(p->SSH->TerminalType, "vt100");
    EXPECT_EQ(p->SSH->TOTPSecret, "CLEAR");
    EXPECT_FALSE(p->Telnet || p->RAW || p->GitHub || p->VNC || p->IRC);
    EXPECT_EQ(p->CreatedAt.RFC3339(), "2024-01-01T00:00:00Z");
    EXPECT_EQ(p->UpdatedAt.RFC3339(), "2024-02-02T00:00:00Z");

    auto kh = (*store)->GetKnownHost("old.example", 2222);
    // The outer test says that the query worked, the inner one that a row was found.
    ASSERT_TRUE(kh && *kh);
    EXPECT_EQ((*kh)->Fingerprint, "SHA256:x");
    auto prefs = (*store)->GetPreferences();
    ASSERT_TRUE(prefs && *prefs);
    EXPECT_EQ((*prefs)->Theme, "light");
    auto audit = (*store)->ListAuditEntries(10);
    ASSERT_TRUE(audit);
    EXPECT_EQ(audit->size(), 1u);
    // Older starting points have no snippet row, since MakeOldDatabase could not add one.
    if (version >= 3) {
      auto sn = (*store)->ListSnippets();
      ASSERT_TRUE(sn);
      EXPECT_EQ(sn->size(), 1u);
    }
    // The rebuilt table takes the protocols of the later scripts.
    auto irc = models::NewProfile("irc");
    EXPECT_TRUE((*store)->CreateProfile(irc));
  }
}

TEST(Migrations, VersionAtOrAboveTheLastRunsNothing) {
  // 6 is the last script's own number; 99 stands for a database written by a newer program.
  for (int top : {6, 99}) {
    TempDir dir;
    const std::string path = dir.File("quorl.db");
    {
      RawDB raw(path);
      ASSERT_TRUE(Migrate(raw.Handle(), EmbeddedMigrations()));
      // For 6 the row is already there and the insert is ignored. For 99 a row is added, which
      // becomes the highest version.
      ASSERT_EQ(raw.Exec("INSERT OR IGNORE INTO schema_version VALUES (" + std::to_string(top) + ", 'x')"), "");
      // Would break any script that ran again.
      ASSERT_EQ(raw.Exec("DROP TABLE snippets"), "");
    }
    auto store = NewStore(path);
    ASSERT_TRUE(store) << store.error().Text();
    RawDB raw(path);
    // The dropped table is still absent, so script 3 did not run again.
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name = 'snippets'"), "0");
  }
}

// Scripts 1 to 3 are already recorded, so Migrate passes over them and starts with the broken
// fourth one. Its first two statements change the schema before the third fails, which makes the
// checks below a test of the rollback.
TEST(Migrations, FailureMidScriptLeavesThePreviousVersionWhole) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  MakeOldDatabase(path, 3);

  // A script whose first statements succeed and whose third fails.
  const Migration broken[] = {
      EmbeddedMigrations()[0], EmbeddedMigrations()[1], EmbeddedMigrations()[2],
      {"004_broken.sql",
       "CREATE TABLE profiles_new (id TEXT PRIMARY KEY);\n"
       "DROP TABLE profiles;\n"
       "INSERT INTO no_such_table VALUES (1);\n"
       "INSERT INTO schema_version (version, applied_at) VALUES (4, datetime('now'));\n"}};
  {
    RawDB raw(path);
    auto st = Migrate(raw.Handle(), broken);
    ASSERT_FALSE(st);
    // The message names the script and then carries SQLite's own text.
    EXPECT_EQ(st.error().Text(), "failed to apply migration 004_broken.sql: no such table: no_such_table");
    EXPECT_EQ(raw.One("SELECT max(version) FROM schema_version"), "3");
    EXPECT_EQ(raw.One("SELECT count(*) FROM sqlite_master WHERE name = 'profiles_new'"), "0");
    // The script had already dropped this table, so finding the row shows that schema changes are
    // undone along with data.
    EXPECT_EQ(raw.One("SELECT display_name FROM profiles WHERE id = 'old-1'"), "Old box");
    EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
  }
  // A retry with the real scripts works from version 3.
  auto store = NewStore(path);
  ASSERT_TRUE(store) << store.error().Text();
  auto p = (*store)->GetProfile("old-1");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Host, "old.example");
}

// The version table exists but is empty, so script 1 counts as not yet applied and meets two
// tables that are already there.
TEST(Migrations, FirstScriptToleratesItsVersionRow) {
  TempDir dir;
  const std::string path = dir.File("quorl.db");
  {
    RawDB raw(path);
    // A version table that holds 1 while the tables of script 1 are missing
    // cannot happen; a version 0 row with tables half there can: script 1 must
    // still run cleanly over what exists.
    ASSERT_EQ(raw.Exec("CREATE TABLE schema_version (version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL);"
                       "CREATE TABLE preferences (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                       "INSERT INTO preferences VALUES ('_all', '{}');"),
              "");
  }
  auto store = NewStore(path);
  ASSERT_TRUE(store) << store.error().Text();
  RawDB raw(path);
  // One row for each of the six scripts, so none was passed over.
  EXPECT_EQ(raw.One("SELECT count(*) FROM schema_version"), "6");
  // The value written beforehand survives; script 1 neither recreates the table nor overwrites its
  // content.
  EXPECT_EQ(raw.One("SELECT value FROM preferences"), "{}");
}

TEST(OpenStore, Failures) {
  TempDir dir;
  // SQLite creates a missing file but not the folders above it.
  auto missing = NewStore(dir.File("no/such/folder/quorl.db"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "storage: database not reachable: unable to open database file");

  const std::string junk = dir.File("junk.db");
  // 4096 bytes of 'x' lack the SQLite file header, so the file opens but its first real use fails.
  std::ofstream(junk) << std::string(4096, 'x');
  auto notDb = NewStore(junk);
  ASSERT_FALSE(notDb);
  EXPECT_EQ(notDb.error().Text(), "storage: database not reachable: file is not a database");

  // A migration that fails keeps the store unopened: a database whose
  // profiles table has a shape the rebuild cannot copy.
  const std::string bad = dir.File("bad.db");
  {
    RawDB raw(bad);
    ASSERT_EQ(raw.Exec("CREATE TABLE profiles (id TEXT PRIMARY KEY)"), "");
  }
  // Script 1 accepts the existing one-column profiles table, and script 2 then fails to copy
  // columns that are not there.
  auto migr = NewStore(bad);
  ASSERT_FALSE(migr);
  EXPECT_TRUE(HasPrefix(migr.error().Text(), "storage: migration failed: failed to apply migration 002_github_protocol.sql: "))
      << migr.error().Text();
  RawDB raw(bad);
  // Script 1 stays applied although script 2 failed: scripts are committed one by one, not as a
  // single unit.
  EXPECT_EQ(raw.One("SELECT max(version) FROM schema_version"), "1");
}

// A second Close succeeds as well. The object stays usable after it in the sense that calls return
// an error with their usual prefix.
TEST(OpenStore, OperationsAfterCloseFail) {
  TempDir dir;
  auto store = NewStore(dir.File("quorl.db"));
  ASSERT_TRUE(store);
  EXPECT_TRUE((*store)->Close());
  EXPECT_TRUE((*store)->Close());
  auto list = (*store)->ListProfiles();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "storage: failed to list profiles: database is closed");
  auto get = (*store)->GetProfile("x");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().Text(), "storage: failed to get profile: database is closed");
}

}  // namespace
}  // namespace tq::storage
