#pragma once
// Schema migrations: numbered SQL scripts carried inside the program, applied
// in name order above the highest version recorded in schema_version.
#include <sqlite3.h>

#include <span>
#include <string_view>

#include "core/error.hpp"

namespace tq::storage {

struct Migration {
  std::string_view name;  // "001_initial.sql"
  std::string_view text;
};

// The scripts of src/storage/migrations, embedded at build time.
std::span<const Migration> EmbeddedMigrations();

// Applies every script whose number is above the recorded version. Each
// script runs inside one transaction with the version row it inserts, so a
// failure leaves the database at the version before it. The version is read
// again inside each script's transaction, so a script that another
// connection has applied meanwhile is skipped, not run twice.
Status Migrate(sqlite3* db, std::span<const Migration> scripts);

// The number at the start of a script name ("001_x.sql" gives 1), or -1 when
// the name is not a migration script.
int MigrationNumber(std::string_view name);

}  // namespace tq::storage
