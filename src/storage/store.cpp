#include "storage/store.hpp"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>
#include <wctype.h>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "storage/migrate.hpp"
#include "storage/rows.hpp"
#include "storage/sqlite.hpp"

namespace tq::storage {

namespace rows {

Time ParseTimeOrZero(std::string_view text) {
  auto t = Time::Parse(text);
  return t ? *t : Time{};
}

std::string EncodeTags(const models::List<std::string>& tags) {
  if (!tags) return "null";
  return DumpJSONHTMLSafe(Json(*tags));
}

std::vector<std::string> DecodeTags(JsonReader& json, std::string_view text) {
  std::vector<std::string> out;
  if (text == "[]" || text == "null") return out;
  auto parsed = json.Parse(text);
  if (!parsed || !parsed->is_array()) return out;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string UnicodeLower(std::string_view text) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t size = 0;
    char32_t r = DecodeRune(text, size);
    if (r == kRuneError && size == 1) {
      out.push_back(text[0]);  // keep a stray byte as it is
    } else if (utf8 != static_cast<locale_t>(nullptr)) {
      AppendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8)));
    } else {
      AppendRune(out, (r >= 'A' && r <= 'Z') ? r + 32 : r);
    }
    text.remove_prefix(size);
  }
  return out;
}

Tx::~Tx() {
  if (open_ && db_ != nullptr && sqlite3_get_autocommit(db_) == 0) (void)sqlite::Exec(db_, "ROLLBACK");
}

Status Tx::Begin() {
  if (auto st = sqlite::Exec(db_, "BEGIN IMMEDIATE"); !st) return st;
  open_ = true;
  return Ok();
}

Status Tx::Commit() {
  if (auto st = sqlite::Exec(db_, "COMMIT"); !st) return st;
  open_ = false;
  return Ok();
}

}  // namespace rows

Result<std::shared_ptr<Store>> NewStore(const std::string& path, std::shared_ptr<FieldKeyProvider> keys) {
  std::vector<std::shared_ptr<FieldKeyProvider>> places;
  if (keys) places.push_back(std::move(keys));
  return NewStore(path, std::move(places));
}

Result<std::shared_ptr<Store>> NewStore(const std::string& path, std::vector<std::shared_ptr<FieldKeyProvider>> keys) {
  // The database holds hosts, users, notes and the audit log: 0600 from the
  // start. SQLite gives its -wal and -shm files the database file's mode;
  // ones left looser by an earlier run are tightened. A file that cannot be
  // made here fails below, at SQLite's own open.
  // The database and its companions are never reached through a symbolic
  // link: SQLite would follow it, and the mode fix-up below would not.
  if (!path.empty() && path.front() != ':' && !path.starts_with("file:")) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      if (auto st = RefuseSymlink(path + suffix); !st) return Failf("storage: failed to open database: %w", st.error());
    }
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600); fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) (void)TightenFile(path + suffix);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  auto closeWith = [&](Error e) {
    sqlite3_close_v2(db);
    return Fail(std::move(e));
  };
  if (rc != SQLITE_OK) {
    Error cause = db != nullptr ? sqlite::DbError(db) : Error(sqlite3_errstr(rc));
    // SQLite touches the file at open; a file that cannot be opened (a missing
    // folder, no permission) is the reachability failure, as for a lazy open.
    if ((rc & 0xff) == SQLITE_CANTOPEN) return closeWith(Errorf("storage: database not reachable: %w", cause));
    return closeWith(Errorf("storage: failed to open database: %w", cause));
  }
  sqlite3_extended_result_codes(db, 1);
  // Reading the schema touches the file, so a missing folder or a file that
  // is no database shows here.
  if (auto st = sqlite::Exec(db, "SELECT count(*) FROM sqlite_master"); !st) {
    return closeWith(Errorf("storage: database not reachable: %w", st.error()));
  }
  if (auto st = sqlite::Exec(db, "PRAGMA busy_timeout = 5000"); !st) {
    return closeWith(Errorf("storage: failed to set SQLite busy timeout: %w", st.error()));
  }
  if (auto st = sqlite::Exec(db, "PRAGMA journal_mode = WAL"); !st) {
    return closeWith(Errorf("storage: failed to enable SQLite WAL mode: %w", st.error()));
  }
  if (auto st = Migrate(db, EmbeddedMigrations()); !st) {
    return closeWith(Errorf("storage: migration failed: %w", st.error()));
  }
  std::erase(keys, nullptr);
  if (keys.empty()) keys.push_back(std::make_shared<FileFieldKeyProvider>(JoinPath(DirName(path), kFieldKeyFileName)));
  return std::shared_ptr<Store>(new Store(db, std::move(keys)));
}

Store::~Store() { (void)Close(); }

Status Store::Close() {
  std::lock_guard lock(mu_);
  if (db_ == nullptr) return Ok();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return Fail(Error(sqlite3_errstr(rc)));
  return Ok();
}

}  // namespace tq::storage
