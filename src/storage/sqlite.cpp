/*
 * Wraps SQLite prepared statements so that failures come back as Result values. A statement is
 * prepared, bound through chained calls and stepped, and its columns are then read from the
 * current row. A failed bind is only remembered in bindErr_ and surfaces at the next Step, so a
 * chain of Bind calls needs no checks in between. Exec is the separate route for SQL text without
 * parameters or wanted rows.
 */
#include "storage/sqlite.hpp"

#include <cmath>

#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::storage::sqlite {

Error DbError(sqlite3* db) {
  if (db == nullptr) return Error("database is closed");
  return Error(sqlite3_errmsg(db));
}

Stmt::~Stmt() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    // The old handle is finalized before it is overwritten, or it would leak; the self-assignment
    // check keeps this from destroying the handle being kept.
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    db_ = o.db_;
    bindErr_ = o.bindErr_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Result<Stmt> Stmt::Prepare(sqlite3* db, std::string_view sql) {
  if (db == nullptr) return Fail(DbError(nullptr));
  Stmt s;
  s.db_ = db;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s.stmt_, nullptr);
  if (rc != SQLITE_OK) return Fail(DbError(db));
  return s;
}

Stmt& Stmt::Bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may be
  // gone by the time Step runs.
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bindErr_ == SQLITE_OK) bindErr_ = rc;
  return *this;
}

Stmt& Stmt::Bind(int index, const std::optional<std::string>& text) {
  if (!text) return Bind(index, nullptr);
  return Bind(index, std::string_view(*text));
}

Result<bool> Stmt::Step() {
  if (bindErr_ != SQLITE_OK) return Fail(Error(sqlite3_errstr(bindErr_)));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(DbError(db_));
}

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values, so they are cleared separately; a parameter not bound
  // again then reads as NULL.
  sqlite3_clear_bindings(stmt_);
  bindErr_ = SQLITE_OK;
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
  }
}

bool Stmt::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Stmt::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The byte count is asked for after the text call, which may convert the value to UTF-8 and so
  // change its length.
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string_view Stmt::View(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}

Result<int64_t> Stmt::Int(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER:
    case SQLITE_NULL:
      return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(stmt_, col);
      // The bounds lie just inside the int64_t range (about 9.223e18), so the cast cannot
      // overflow. 3.0 reads as 3, while 3.5 fails.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
      return Failf("column %s: converting %v to an integer is not possible", ColumnName(col), d);
    }
    default: {
      std::string text = Text(col);
      int64_t v = 0;
      if (ParseInt64(text, v)) return v;
      return Failf("column %s: converting %q to an integer: invalid syntax", ColumnName(col), text);
    }
  }
}

const char* Stmt::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n != nullptr ? n : "?";
}

Status Exec(sqlite3* db, const char* sql) {
  if (db == nullptr) return Fail(DbError(nullptr));
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return Ok();
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  // The message belongs to SQLite's allocator, so it is copied into text before being freed here.
  sqlite3_free(msg);
  return Fail(Error(std::move(text)));
}

}  // namespace tq::storage::sqlite
