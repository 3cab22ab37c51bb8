// A prepared SQLite statement as the store and its upgrades use it.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "common/disk_full.h"
#include "util/error.h"

namespace nimbo::emulator {

// One prepared statement, finalised on every way out. The first failure of preparing or binding
// is kept and reported by the step that follows, so that no failure goes unseen.
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    failure_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (failure_ == SQLITE_OK)
      failureText_.clear();
    else
      failureText_ = sqlite3_errmsg(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(const std::string& text) {
    return Check(sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()),
                                   SQLITE_TRANSIENT));
  }
  Statement& Bind(std::int64_t n) { return Check(sqlite3_bind_int64(stmt_, ++index_, n)); }
  Statement& BindNull() { return Check(sqlite3_bind_null(stmt_, ++index_)); }

  /// Steps once: true with a row to read, false when the statement is done.
  Result<bool> Next() {
    if (failure_ != SQLITE_OK) return Fail("database: " + failureText_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if (rc == SQLITE_FULL) {
      return std::unexpected(DiskFull(std::string("no room to write the emulator's database ") +
                                      sqlite3_db_filename(db_, "main")));
    }
    return Fail(std::string("database: ") + sqlite3_errmsg(db_));
  }
  /// Runs a statement that gives no rows.
  Result<> Run() {
    Result<bool> row = Next();
    if (!row) return std::unexpected(row.error());
    return {};
  }

  std::string Text(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  Statement& Check(int rc) {
    if (failure_ == SQLITE_OK && rc != SQLITE_OK) {
      failure_ = rc;
      failureText_ = sqlite3_errmsg(db_);
    }
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
  int failure_ = SQLITE_OK;
  std::string failureText_;
};

}  // namespace nimbo::emulator
