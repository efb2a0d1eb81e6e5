#pragma once
// Temporary folders and direct SQLite access for the storage tests: the
// tests look at what is really in the file, not only through the Store.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tq::testsupport {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-storage-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A second, raw connection to a database file.
class RawDB {
 public:
  explicit RawDB(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDB() { sqlite3_close_v2(db_); }
  sqlite3* Handle() { return db_; }

  // Runs statements; returns the error text, empty on success.
  std::string Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    std::string out = rc == SQLITE_OK ? "" : (msg ? msg : "error");
    sqlite3_free(msg);
    return out;
  }

  // Every row of a query, each column as text ("<NULL>" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql, const std::vector<std::string>& args = {}) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "prepare: " << sqlite3_errmsg(db_) << " in " << sql;
      return out;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "<NULL>");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }

  std::string One(const std::string& sql, const std::vector<std::string>& args = {}) {
    auto rows = Rows(sql, args);
    if (rows.empty() || rows[0].empty()) return "<none>";
    return rows[0][0];
  }

  // Column names of a table, in order.
  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> out;
    for (auto& r : Rows("SELECT name FROM pragma_table_info(?1) ORDER BY cid", {table})) out.push_back(r[0]);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tq::testsupport
