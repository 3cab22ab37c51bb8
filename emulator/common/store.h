// The emulator's state in SQLite: users, their tokens and model records (the models' logs are
// files of their own, common/model_logs.h). Every statement binds its values (nothing from a
// request is ever pasted into SQL text), and every step of every statement is checked: a
// database that fails is an error, never an empty answer. A write refused by a full disk fails
// with a "disk full: " text (common/disk_full.h).
// Secrets are kept as hashes (common/secret_hashing.h): a password as its salted scrypt hash, a
// token as its SHA-256, so the file gives back neither; deleted content is overwritten.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/model_key.h"
#include "common/secret_hashing.h"
#include "common/space_reserve.h"
#include "util/error.h"

namespace nimbo::emulator {

/// "model NAME:TAG of user USER": how answers and log lines name a model.
std::string Describe(const ModelKey& key);

struct UserRecord {
  std::string username;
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

/// Thread-safe: the HTTP servers call it from their worker threads.
/// How a store is opened.
struct StoreOptions {
  /// Given up for the writes that free room on a full disk; must outlive the store. None: no
  /// reserve.
  SpaceReserve* reserve = nullptr;
  /// What a password's hash costs to make (and to check).
  ScryptCost passwordCost = kPasswordCost;
};

class Store {
 public:
  /// Opens the database file at path, creating it (and its tables) when missing; a logs table
  /// that an older emulator kept in it is dropped. The emulator is the database's only user: it
  /// holds it locked while open, and keeps no shared-memory file beside it, so that it opens on
  /// a full disk too. options.reserve, when given (it must outlive the store), is given up for the
  /// writes that free room when the disk has none left: status changes and deletions. Passwords
  /// are hashed at options.passwordCost. A database of an earlier emulator, which kept passwords
  /// and tokens in the clear, is upgraded in place: each is replaced by its hash, in one
  /// transaction, and nothing of the clear text is left in the file or its write-ahead log.
  static Result<std::unique_ptr<Store>> Open(const std::string& path, StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Users and tokens.
  /// Adds the user, or sets the password and nickname of an existing one.
  Result<> AddUser(const std::string& username, const std::string& password,
                   const std::string& nickname);
  Result<std::optional<UserRecord>> FindUser(const std::string& username);
  /// Whether the user exists and password is theirs. An unknown user takes as long to refuse as
  /// a wrong password, so answer times do not tell who has an account.
  Result<bool> CheckPassword(const std::string& username, const std::string& password);
  /// Whether any user can sign in: an emulator without one says so at start.
  Result<bool> HasUsers();
  /// Writes a consistent copy of the whole database into a new file at path (SQLite's online
  /// backup, taken while no write of this store runs), as one database file without a log.
  Result<> BackupTo(const std::string& path);
  /// A fresh random token for the user (the user must exist). Only its hash is kept: the token
  /// itself is in the caller's hands alone.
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

  // Models. A status change that was scheduled (SetStatus with `pending`) shows in every read
  // from its time on.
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
  /// Whether there was such a model to delete.
  Result<bool> DeleteModel(const ModelKey& key);
  /// Sets status now and, when pending is given, schedules it for when `after` has passed; fails
  /// with "no such model: USER/NAME:TAG" when there is none.
  Result<> SetStatus(const ModelKey& key, const std::string& status,
                     std::optional<std::string> pending = std::nullopt,
                     std::chrono::milliseconds after = std::chrono::milliseconds(0));

 private:
  Store(sqlite3* db, StoreOptions options)
      : db_(db), reserve_(options.reserve), passwordCost_(options.passwordCost) {}
  /// Runs a write that frees room or must go through to free it (a status change of a teardown,
  /// a deletion): when the full disk refuses it, once more with the reserve given up. Under mu_.
  Result<> WriteWithReserveLocked(const std::function<Result<>()>& write);
  /// The models a query of kModelColumns selects, its parameters after the time of now.
  Result<std::vector<ModelRecord>> QueryModels(const std::string& sql,
                                               const std::vector<std::string>& args);

  std::mutex mu_;
  sqlite3* db_;
  std::atomic<std::uint64_t> tokenRevocations_{0};
  SpaceReserve* reserve_;
  const ScryptCost passwordCost_;
  std::once_flag nobodyMade_;
  std::string nobodyHash_;  // what CheckPassword checks a password of an unknown user against
};

}  // namespace nimbo::emulator
