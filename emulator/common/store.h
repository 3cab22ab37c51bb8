// The emulator's state in SQLite: users, their tokens, model records and model logs. Every
// statement binds its values (nothing from a request is ever pasted into SQL text), and every
// step of every statement is checked: a database that fails is an error, never an empty answer.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace nimbo::emulator {

/// One model of one user, at one tag: what the REST routes /users/USER/models/NAME/TAG name.
struct ModelKey {
  std::string user, name, tag;
  auto operator<=>(const ModelKey&) const = default;
};

/// "model NAME:TAG of user USER": how answers and log lines name a model.
std::string Describe(const ModelKey& key);

struct UserRecord {
  std::string username;
  std::string password;
  std::string nickname;
};

struct ModelRecord {
  ModelKey key;
  std::string commit, metadata, spec;
  std::string status;
  /// When the record last changed (made, stored again, or a new status), in milliseconds since
  /// the Unix epoch; filled in by the store, ignored when a record is written.
  std::int64_t changedMs = 0;
};

struct LogChunk {
  std::int64_t seq = 0;  // increasing; the next read starts after the last one seen
  std::string text;
};

/// Thread-safe: the HTTP servers call it from their worker threads.
class Store {
 public:
  /// Opens the database file at path, creating it (and its tables) when missing.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Users and tokens.
  /// Adds the user, or sets the password and nickname of an existing one.
  Result<> AddUser(const std::string& username, const std::string& password,
                   const std::string& nickname);
  Result<std::optional<UserRecord>> FindUser(const std::string& username);
  /// A fresh random token for the user (the user must exist).
  Result<std::string> IssueToken(const std::string& username);
  /// Registers a chosen token for the user (seeding tests with a known token).
  Result<> AddToken(const std::string& username, const std::string& token);
  /// The user a token belongs to; nothing when nobody holds it.
  Result<std::optional<std::string>> UserForToken(const std::string& token);
  /// Forgets a token (a website session that ended); nothing happens when nobody holds it.
  Result<> RevokeToken(const std::string& token);
  /// How many times a token was forgotten so far: a cache of token owners (the REST port's
  /// front keeps one) is good for as long as this number stays the same.
  std::uint64_t TokenRevocations() const { return tokenRevocations_.load(); }

  // Models. A status change that was scheduled (SetStatus with `pending`) takes effect on the
  // first read after its time.
  Result<std::optional<ModelRecord>> GetModel(const ModelKey& key);
  /// The user's models, by name, then by the order their tags were made.
  Result<std::vector<ModelRecord>> ListModels(const std::string& user);
  /// The tags of one model of the user, in the order they were made.
  Result<std::vector<ModelRecord>> ListTags(const std::string& user, const std::string& name);
  /// Creates the record (with record.status, "INACTIVE" when empty), or updates the commit,
  /// metadata and spec of an existing one, which keeps its status.
  Result<> PutModel(const ModelRecord& record);
  /// Creates the record as PutModel does, but never touches an existing one: whether it was made.
  Result<bool> CreateModel(const ModelRecord& record);
  /// Every model of every user, by user, name and tag.
  Result<std::vector<ModelRecord>> ListEveryModel();
  /// Whether there was such a model to delete. Its log goes with it, so that a model made again
  /// under the same name starts with an empty one.
  Result<bool> DeleteModel(const ModelKey& key);
  /// Sets status now and, when pending is given, schedules it for when `after` has passed; fails
  /// with "no such model: USER/NAME:TAG" when there is none.
  Result<> SetStatus(const ModelKey& key, const std::string& status,
                     std::optional<std::string> pending = std::nullopt,
                     std::chrono::milliseconds after = std::chrono::milliseconds(0));

  // Logs.
  Result<> AppendLog(const ModelKey& key, const std::string& text);
  /// The chunks appended after afterSeq, in order.
  Result<std::vector<LogChunk>> ReadLog(const ModelKey& key, std::int64_t afterSeq);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  /// Makes the scheduled status changes whose time has come; under mu_.
  Result<> ApplyDueStatusesLocked();
  Result<std::vector<ModelRecord>> QueryModels(const std::string& sql,
                                               const std::vector<std::string>& args);

  std::mutex mu_;
  sqlite3* db_;
  std::atomic<std::uint64_t> tokenRevocations_{0};
};

}  // namespace nimbo::emulator
