#include "common/store.h"

#include <uuid/uuid.h>

#include <utility>
#include <vector>
#include "common/disk_full.h"
#include "common/sqlite_statement.h"
#include "common/store_upgrade.h"

namespace nimbo::emulator {

namespace {

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The whole database runs in write-ahead-log mode: readers never wait for a writer, and a write
// waits for the disk only at checkpoints, which keeps the many small writes of a test run cheap
// without ever leaving a broken database behind. The emulator's one connection holds it in
// exclusive locking mode, in which the log's index lives in memory rather than in a shared-memory
// file: no file has to be made at start, so a full disk still opens.
const char* const kSchema = R"sql(
PRAGMA locking_mode = EXCLUSIVE;
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS users(
  username TEXT PRIMARY KEY, password_hash TEXT NOT NULL, nickname TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  token_hash TEXT PRIMARY KEY, username TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS models(
  user TEXT NOT NULL, name TEXT NOT NULL, tag TEXT NOT NULL,
  commit_id TEXT NOT NULL DEFAULT '', metadata TEXT NOT NULL DEFAULT '',
  spec TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'INACTIVE',
  pending_status TEXT, pending_at INTEGER, created INTEGER NOT NULL,
  changed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(user, name, tag));
)sql";

// A scheduled status shows from its time on (:now, the first parameter of a query of models)
// without a write: the next SetStatus replaces status and schedule alike.
const std::string kModelColumns =
    "user, name, tag, commit_id, metadata, spec, "
    "CASE WHEN pending_at <= :now THEN pending_status ELSE status END, "
    "CASE WHEN pending_at <= :now THEN pending_at ELSE changed END";

// "USER/NAME:TAG", as the store's own failures name a model.
std::string KeyPath(const ModelKey& key) { return key.user + "/" + key.name + ":" + key.tag; }

// The values of a new model row, in the column order of the INSERTs below: made and changed now.
void BindNewModel(Statement& s, const ModelRecord& r) {
  const std::int64_t now = NowMs();
  s.Bind(r.key.user).Bind(r.key.name).Bind(r.key.tag).Bind(r.commit).Bind(r.metadata);
  s.Bind(r.spec).Bind(r.status.empty() ? std::string("INACTIVE") : r.status).Bind(now).Bind(now);
}

}  // namespace

std::string Describe(const ModelKey& key) {
  return "model " + key.name + ":" + key.tag + " of user " + key.user;
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, StoreOptions options) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail("Cannot open the emulator database " + path + ": " + why);
  }
  std::unique_ptr<Store> store(new Store(db, options));
  sqlite3_busy_timeout(db, 5000);
  // What a statement deletes or replaces is overwritten with zeros, never left in a free page.
  if (Result<> zeroed = Execute(db, "PRAGMA secure_delete = ON"); !zeroed) {
    return Fail("Cannot set up the emulator database " + path + ": " + zeroed.error().message);
  }
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return Fail("Cannot set up the emulator database " + path + ": " + why);
  }
  if (Result<> added = AddChangedColumn(db); !added) {
    return Fail("Cannot set up the emulator database " + path + ": " + added.error().message);
  }
  if (Result<> hashed = HashSecretsOfAnEarlierVersion(db, options.passwordCost); !hashed) {
    return Fail("Cannot set up the emulator database " + path + ": " + hashed.error().message);
  }
  DropOldLogs(db);
  return store;
}

Store::~Store() { sqlite3_close(db_); }

Result<> Store::AddUser(const std::string& username, const std::string& password,
                        const std::string& nickname) {
  // Hashing takes its time outside the lock: other requests go on meanwhile.
  Result<std::string> hash = HashPassword(password, passwordCost_);
  if (!hash) return std::unexpected(hash.error());
  std::lock_guard lock(mu_);
  Statement s(db_,
              "INSERT INTO users(username, password_hash, nickname) VALUES(?, ?, ?) "
              "ON CONFLICT(username) DO UPDATE SET password_hash = excluded.password_hash, "
              "nickname = excluded.nickname");
  s.Bind(username).Bind(*hash).Bind(nickname);
  return s.Run();
}

Result<std::optional<UserRecord>> Store::FindUser(const std::string& username) {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT username, nickname FROM users WHERE username = ?");
  s.Bind(username);
  Result<bool> row = s.Next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<UserRecord>();
  return UserRecord{s.Text(0), s.Text(1)};
}

Result<bool> Store::CheckPassword(const std::string& username, const std::string& password) {
  std::optional<std::string> stored;
  {
    std::lock_guard lock(mu_);
    Statement s(db_, "SELECT password_hash FROM users WHERE username = ?");
    s.Bind(username);
    Result<bool> row = s.Next();
    if (!row) return std::unexpected(row.error());
    if (*row) stored = s.Text(0);
  }
  if (!stored) {
    // The same work for nobody, so that the time does not tell an unknown user from a wrong
    // password.
    std::call_once(nobodyMade_, [this] {
      if (Result<std::string> hash = HashPassword("", passwordCost_)) nobodyHash_ = *hash;
    });
    if (!nobodyHash_.empty()) (void)VerifyPassword(password, nobodyHash_);
    return false;
  }
  return VerifyPassword(password, *stored);
}

Result<> Store::BackupTo(const std::string& path) {
  sqlite3* copy = nullptr;
  const int opened =
      sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> closeCopy(copy, sqlite3_close);
  if (opened != SQLITE_OK) {
    return Fail("cannot make the database copy " + path + ": " +
                (copy ? sqlite3_errmsg(copy) : sqlite3_errstr(opened)));
  }
  std::lock_guard lock(mu_);
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
  if (backup == nullptr) {
    return Fail("cannot copy the database into " + path + ": " + sqlite3_errmsg(copy));
  }
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK) {
    return Fail("cannot copy the database into " + path + ": " + sqlite3_errmsg(copy));
  }
  // The copy is one file: a reader opens it without the write-ahead log of ours.
  return Execute(copy, "PRAGMA journal_mode = DELETE");
}

Result<bool> Store::HasUsers() {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT 1 FROM users LIMIT 1");
  return s.Next();
}

Result<std::string> Store::IssueToken(const std::string& username) {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  std::string token = std::string("emu-") + text;
  if (auto added = AddToken(username, token); !added) return std::unexpected(added.error());
  return token;
}

Result<> Store::AddToken(const std::string& username, const std::string& token) {
  std::lock_guard lock(mu_);
  // Only a user who exists gets a token: the insert takes its name from the users table.
  Statement s(db_,
              "INSERT OR REPLACE INTO tokens(token_hash, username) "
              "SELECT ?, username FROM users WHERE username = ?");
  s.Bind(HashToken(token)).Bind(username);
  if (Result<> done = s.Run(); !done) return done;
  if (sqlite3_changes(db_) == 0) return Fail("no such user: " + username);
  return {};
}

Result<std::optional<std::string>> Store::UserForToken(const std::string& token) {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT username FROM tokens WHERE token_hash = ?");
  s.Bind(HashToken(token));
  Result<bool> row = s.Next();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return s.Text(0);
}

Result<> Store::RevokeToken(const std::string& token) {
  std::lock_guard lock(mu_);
  Statement s(db_, "DELETE FROM tokens WHERE token_hash = ?");
  s.Bind(HashToken(token));
  Result<> deleted = s.Run();
  // Counted once the token is gone: a cache filled from a look-up that began before this count
  // changed is dropped (it may hold the token), one filled from a later look-up cannot hold it.
  ++tokenRevocations_;
  return deleted;
}

Result<std::vector<ModelRecord>> Store::QueryModels(const std::string& sql,
                                                    const std::vector<std::string>& args) {
  Statement s(db_, sql);
  s.Bind(NowMs());
  for (const auto& a : args) s.Bind(a);
  std::vector<ModelRecord> out;
  for (;;) {
    Result<bool> row = s.Next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    out.push_back(
        {{s.Text(0), s.Text(1), s.Text(2)}, s.Text(3), s.Text(4), s.Text(5), s.Text(6), s.Int(7)});
  }
}

Result<std::optional<ModelRecord>> Store::GetModel(const ModelKey& key) {
  std::lock_guard lock(mu_);
  auto found = QueryModels(
      "SELECT " + kModelColumns + " FROM models WHERE user = ? AND name = ? AND tag = ?",
      {key.user, key.name, key.tag});
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<ModelRecord>();
  return std::move(found->front());
}

Result<std::vector<ModelRecord>> Store::ListModels(const std::string& user) {
  std::lock_guard lock(mu_);
  return QueryModels(
      "SELECT " + kModelColumns + " FROM models WHERE user = ? ORDER BY name, created, tag",
      {user});
}

Result<std::vector<ModelRecord>> Store::ListTags(const std::string& user, const std::string& name) {
  std::lock_guard lock(mu_);
  return QueryModels(
      "SELECT " + kModelColumns + " FROM models WHERE user = ? AND name = ? ORDER BY created, tag",
      {user, name});
}

Result<> Store::PutModel(const ModelRecord& r) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "INSERT INTO models(user, name, tag, commit_id, metadata, spec, status, created, "
              "changed) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user, name, tag) DO UPDATE "
              "SET commit_id = excluded.commit_id, metadata = excluded.metadata, "
              "spec = excluded.spec, changed = excluded.changed");
  BindNewModel(s, r);
  return s.Run();
}

Result<bool> Store::CreateModel(const ModelRecord& r) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "INSERT INTO models(user, name, tag, commit_id, metadata, spec, status, created, "
              "changed) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user, name, tag) DO NOTHING");
  BindNewModel(s, r);
  if (Result<> done = s.Run(); !done) return std::unexpected(done.error());
  return sqlite3_changes(db_) > 0;
}

Result<std::vector<ModelRecord>> Store::ListEveryModel() {
  std::lock_guard lock(mu_);
  return QueryModels("SELECT " + kModelColumns + " FROM models ORDER BY user, name, tag", {});
}

Result<> Store::WriteWithReserveLocked(const std::function<Result<>()>& write) {
  if (reserve_ != nullptr) reserve_->Restore();
  Result<> done = write();
  if (done || !IsDiskFull(done.error()) || reserve_ == nullptr || !reserve_->Release()) {
    return done;
  }
  return write();
}

Result<bool> Store::DeleteModel(const ModelKey& key) {
  std::lock_guard lock(mu_);
  bool deleted = false;
  Result<> done = WriteWithReserveLocked([&]() -> Result<> {
    Statement s(db_, "DELETE FROM models WHERE user = ? AND name = ? AND tag = ?");
    s.Bind(key.user).Bind(key.name).Bind(key.tag);
    if (Result<> ran = s.Run(); !ran) return ran;
    deleted = sqlite3_changes(db_) > 0;
    return {};
  });
  if (!done) return std::unexpected(done.error());
  // What the model had on disk has gone before its record: the reserve may be made again.
  if (reserve_ != nullptr) reserve_->Restore(SpaceReserve::Attempt::kNow);
  return deleted;
}

Result<> Store::SetStatus(const ModelKey& key, const std::string& status,
                          std::optional<std::string> pending, std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  bool changed = false;
  // A teardown's statuses must go through on a full disk: they come before its room is freed.
  Result<> done = WriteWithReserveLocked([&]() -> Result<> {
    Statement s(db_,
                "UPDATE models SET status = ?, pending_status = ?, pending_at = ?, changed = ? "
                "WHERE user = ? AND name = ? AND tag = ?");
    const std::int64_t now = NowMs();
    s.Bind(status);
    if (pending) {
      s.Bind(*pending).Bind(now + after.count());
    } else {
      s.BindNull().BindNull();
    }
    s.Bind(now).Bind(key.user).Bind(key.name).Bind(key.tag);
    if (Result<> ran = s.Run(); !ran) return ran;
    changed = sqlite3_changes(db_) > 0;
    return {};
  });
  if (!done) return done;
  if (!changed) return Fail("no such model: " + KeyPath(key));
  return {};
}

}  // namespace nimbo::emulator
