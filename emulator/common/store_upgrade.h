// What the store does to a database an older emulator made, so that a --data-dir kept across
// versions opens: a missing column added, secrets kept in the clear hashed, the old log table
// dropped.
#pragma once

#include <sqlite3.h>

#include "common/secret_hashing.h"
#include "util/error.h"

namespace nimbo::emulator {

/// Runs sql (no rows expected).
Result<> Execute(sqlite3* db, const char* sql);

/// Adds the models' "changed" column when the database has none, the creation time standing in.
Result<> AddChangedColumn(sqlite3* db);

/// Replaces passwords and tokens kept in the clear by their hashes, in one transaction, and empties
/// the write-ahead log into the file.
Result<> HashSecretsOfAnEarlierVersion(sqlite3* db, ScryptCost passwordCost);

/// Drops the models' old log table and gives its room back; leaves it on a full disk.
void DropOldLogs(sqlite3* db);

}  // namespace nimbo::emulator
