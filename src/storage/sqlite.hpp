#pragma once
// A thin RAII layer over the SQLite C API: prepared statements with bound
// values only, and errors that carry the engine's own text.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tq::storage::sqlite {

// The engine's message for the last failure on db ("database is closed" when
// there is no handle).
Error DbError(sqlite3* db);

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  static Result<Stmt> Prepare(sqlite3* db, std::string_view sql);

  Stmt& Bind(int index, std::string_view text);
  Stmt& Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Stmt& Bind(int index, int64_t value);
  Stmt& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Stmt& Bind(int index, bool value) { return Bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Stmt& Bind(int index, std::nullptr_t);
  Stmt& Bind(int index, const std::optional<std::string>& text);

  template <class... Args>
  Stmt& BindAll(const Args&... args) {
    int i = 0;
    (Bind(++i, args), ...);
    return *this;
  }

  // Advances one row: true when a row is ready, false when done.
  Result<bool> Step();
  // Makes the statement ready to run again with new values.
  void Reset();
  // Runs the statement to completion.
  Status Run();

  bool IsNull(int col) const;
  // NULL reads as the empty text.
  std::string Text(int col) const;
  std::optional<std::string> OptText(int col) const;
  // The column's text without a copy; valid until the next step.
  std::string_view View(int col) const;
  // Integer columns; a text that is not a whole number fails.
  Result<int64_t> Int(int col) const;
  const char* ColumnName(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int bindErr_ = SQLITE_OK;
};

// Runs a text of one or more statements.
Status Exec(sqlite3* db, const char* sql);

}  // namespace tq::storage::sqlite
