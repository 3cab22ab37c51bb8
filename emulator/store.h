// The emulator's state in SQLite: users, their tokens, model records and model logs. Every
// statement binds its values; nothing from a request is ever pasted into SQL text.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace nimbo::emulator {

struct UserRecord {
  std::string username;
  std::string password;
  std::string nickname;
};

struct ModelRecord {
  std::string user, name, tag;
  std::string commit, metadata, spec;
  std::string status;
};

struct LogChunk {
  std::int64_t seq = 0;  // increasing; the next read starts after the last one seen
  std::string text;
};

/// Thread-safe: the HTTP servers call it from their worker threads.
class Store {
 public:
  /// Opens (creating when missing) the database under dir, or an in-memory one when dir is empty.
  static Result<std::unique_ptr<Store>> Open(const std::string& dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Users and tokens.
  Result<> AddUser(const std::string& username, const std::string& password,
                   const std::string& nickname);
  std::optional<UserRecord> FindUser(const std::string& username);
  /// A fresh random token for the user (the user must exist).
  Result<std::string> IssueToken(const std::string& username);
  /// Registers a chosen token for the user (seeding tests with a known token).
  Result<> AddToken(const std::string& username, const std::string& token);
  /// The user a token belongs to, empty when unknown.
  std::optional<std::string> UserForToken(const std::string& token);

  // Models. Status changes that were scheduled (deploy/teardown delay) take effect on read.
  std::optional<ModelRecord> GetModel(const std::string& user, const std::string& name,
                                      const std::string& tag);
  std::vector<ModelRecord> ListModels(const std::string& user);
  std::vector<ModelRecord> ListTags(const std::string& user, const std::string& name);
  /// Creates or updates the record; a new model starts "INACTIVE".
  Result<> PutModel(const ModelRecord& record);
  Result<bool> DeleteModel(const std::string& user, const std::string& name,
                           const std::string& tag);
  /// Sets status now and, when pending is given, schedules it for when `after` has passed.
  Result<> SetStatus(const std::string& user, const std::string& name, const std::string& tag,
                     const std::string& status, std::optional<std::string> pending = std::nullopt,
                     std::chrono::milliseconds after = std::chrono::milliseconds(0));

  // Logs.
  Result<> AppendLog(const std::string& user, const std::string& name, const std::string& tag,
                     const std::string& text);
  std::vector<LogChunk> ReadLog(const std::string& user, const std::string& name,
                                const std::string& tag, std::int64_t afterSeq);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Result<> Exec(const char* sql);
  void ApplyDueLocked(const std::string& user, const std::string& name, const std::string& tag);
  std::vector<ModelRecord> QueryModels(const char* sql, const std::vector<std::string>& args);

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace nimbo::emulator
