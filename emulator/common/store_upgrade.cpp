#include "common/store_upgrade.h"

#include <string>
#include <utility>
#include <vector>

#include "common/sqlite_statement.h"

namespace nimbo::emulator {

namespace {

// Whether table has a column of this name.
Result<bool> HasColumn(sqlite3* db, const char* table, const char* column) {
  Statement s(db, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  s.Bind(std::string(table)).Bind(std::string(column));
  return s.Next();
}

// Replaces, in the renamed column of table, every value by what hash makes of it.
template <class Hash>
Result<> HashColumn(sqlite3* db, const std::string& table, const std::string& key,
                    const std::string& column, Hash hash) {
  std::vector<std::pair<std::string, std::string>> rows;  // key, value in the clear
  {
    Statement all(db, "SELECT " + key + ", " + column + " FROM " + table);
    for (;;) {
      Result<bool> row = all.Next();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      rows.emplace_back(all.Text(0), all.Text(1));
    }
  }
  for (const auto& [rowKey, clear] : rows) {
    Result<std::string> hashed = hash(clear);
    if (!hashed) return std::unexpected(hashed.error());
    Statement update(db, "UPDATE " + table + " SET " + column + " = ? WHERE " + key + " = ?");
    update.Bind(*hashed).Bind(rowKey);
    if (Result<> done = update.Run(); !done) return done;
  }
  return {};
}

}  // namespace

// Runs sql, which gives no rows and binds nothing.
Result<> Execute(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string why = err ? err : sqlite3_errmsg(db);
  sqlite3_free(err);
  return Fail("database: " + why);
}

// A database that an older emulator made (a --data-dir kept across versions) has no "changed"
// column: it gets one, the creation time standing in for the last change.
Result<> AddChangedColumn(sqlite3* db) {
  Statement columns(db, "SELECT 1 FROM pragma_table_info('models') WHERE name = 'changed'");
  Result<bool> present = columns.Next();
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  if (Result<> added =
          Statement(db, "ALTER TABLE models ADD COLUMN changed INTEGER NOT NULL DEFAULT 0").Run();
      !added) {
    return added;
  }
  return Statement(db, "UPDATE models SET changed = created").Run();
}

// A database that an emulator before hashed secrets made keeps passwords (users.password) and
// tokens (tokens.token) in the clear: each is replaced by its hash, all in one transaction, and the
// write-ahead log is then emptied into the file. secure_delete (on for the whole connection)
// overwrites what the replaced values held.
Result<> HashSecretsOfAnEarlierVersion(sqlite3* db, ScryptCost passwordCost) {
  Result<bool> plainPasswords = HasColumn(db, "users", "password");
  if (!plainPasswords) return std::unexpected(plainPasswords.error());
  Result<bool> plainTokens = HasColumn(db, "tokens", "token");
  if (!plainTokens) return std::unexpected(plainTokens.error());
  if (!*plainPasswords && !*plainTokens) return {};
  if (Result<> begun = Execute(db, "BEGIN IMMEDIATE"); !begun) return begun;
  Result<> upgraded = [&]() -> Result<> {
    if (*plainPasswords) {
      if (Result<> renamed =
              Execute(db, "ALTER TABLE users RENAME COLUMN password TO password_hash");
          !renamed) {
        return renamed;
      }
      if (Result<> hashed = HashColumn(db, "users", "username", "password_hash",
                                       [passwordCost](const std::string& password) {
                                         return HashPassword(password, passwordCost);
                                       });
          !hashed) {
        return hashed;
      }
    }
    if (*plainTokens) {
      if (Result<> renamed = Execute(db, "ALTER TABLE tokens RENAME COLUMN token TO token_hash");
          !renamed) {
        return renamed;
      }
      // The key is the column itself: each row is found by its value in the clear.
      return HashColumn(
          db, "tokens", "token_hash", "token_hash",
          [](const std::string& token) -> Result<std::string> { return HashToken(token); });
    }
    return {};
  }();
  if (!upgraded) {
    (void)Execute(db, "ROLLBACK");
    return Fail("cannot replace the passwords and tokens of an earlier version by their hashes: " +
                upgraded.error().message);
  }
  if (Result<> committed = Execute(db, "COMMIT"); !committed) return committed;
  return Execute(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// Older emulators kept the models' logs in the database; they are dropped (logs are files now),
// and the room they took is given back to the disk. On a full disk that may not be possible:
// the table then stays, unused, until a later start.
void DropOldLogs(sqlite3* db) {
  {
    // Done with before the table is dropped: no statement may be running then.
    Statement table(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'logs'");
    Result<bool> present = table.Next();
    if (!present || !*present) return;
  }
  if (Statement(db, "DROP TABLE logs").Run()) (void)Statement(db, "VACUUM").Run();
}

}  // namespace nimbo::emulator
