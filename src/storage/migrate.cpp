/*
 * Brings a database's schema up to date by running the numbered SQL scripts it has not yet
 * recorded. Migrate reads the highest version, walks the scripts in name order and gives each one
 * it runs its own write transaction. The code here writes no version row: each script inserts its
 * own, and the next read of the version depends on that.
 */
#include "storage/migrate.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "storage/sqlite.hpp"

namespace tq::storage {

int MigrationNumber(std::string_view name) {
  if (!HasSuffix(name, ".sql")) return -1;
  // Counts up to four digits so that a fourth can be refused: 001_x.sql gives 1, 1234_x.sql gives
  // -1.
  size_t digits = 0;
  while (digits < name.size() && digits < 4 && name[digits] >= '0' && name[digits] <= '9') ++digits;
  if (digits == 0 || digits > 3 || digits >= name.size() || name[digits] != '_') return -1;
  int n = 0;
  for (size_t i = 0; i < digits; ++i) n = n * 10 + (name[i] - '0');
  return n;
}

namespace {

Result<int64_t> recordedVersion(sqlite3* db) {
  auto stmt = sqlite::Stmt::Prepare(db, "SELECT COALESCE(MAX(version), 0) FROM schema_version");
  if (!stmt) return Failf("failed to read schema version: %w", stmt.error());
  auto row = stmt->Step();
  if (!row) return Failf("failed to read schema version: %w", row.error());
  if (!*row) return int64_t{0};
  auto v = stmt->Int(0);
  if (!v) return Failf("failed to read schema version: %w", v.error());
  return *v;
}

}  // namespace

Status Migrate(sqlite3* db, std::span<const Migration> scripts) {
  if (auto st = sqlite::Exec(db,
                             "CREATE TABLE IF NOT EXISTS schema_version ("
                             "version INTEGER PRIMARY KEY, applied_at TEXT NOT NULL)");
      !st) {
    return Failf("failed to create schema_version table: %w", st.error());
  }

  auto current = recordedVersion(db);
  if (!current) return Fail(current.error());

  std::vector<Migration> ordered(scripts.begin(), scripts.end());
  // Numbers need equal width: 10_b.sql sorts before 9_a.sql, and 9 would then be taken as already
  // applied.
  std::sort(ordered.begin(), ordered.end(), [](const Migration& a, const Migration& b) { return a.name < b.name; });

  for (const Migration& m : ordered) {
    int number = MigrationNumber(m.name);
    if (number < 0 || number <= *current) continue;
    std::string name(m.name);
    std::string text(m.text);  // sqlite3_exec wants a terminated text
    if (auto st = sqlite::Exec(db, "BEGIN IMMEDIATE"); !st) {
      return Failf("failed to apply migration %s: %w", name, st.error());
    }
    // Read again under the write lock: another connection to the same file
    // may have applied this script since the first read, and running it
    // twice would fail on its version row (or worse, rebuild a table twice).
    auto now = recordedVersion(db);
    Status st = now ? Ok() : Status(Fail(now.error()));
    // Nothing was changed, but the transaction must end here to release the write lock before the
    // next BEGIN.
    if (st && *now >= number) {
      current = *now;
      st = sqlite::Exec(db, "COMMIT");
      if (st) continue;
    }
    if (st) st = sqlite::Exec(db, text.c_str());
    if (st) st = sqlite::Exec(db, "COMMIT");
    if (!st) {
      // SQLite rolls back by itself after some errors; autocommit is then on again and a ROLLBACK
      // would fail.
      if (sqlite3_get_autocommit(db) == 0) (void)sqlite::Exec(db, "ROLLBACK");
      return Failf("failed to apply migration %s: %w", name, st.error());
    }
  }
  return Ok();
}

}  // namespace tq::storage
