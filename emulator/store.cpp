/*
 * Keeps users, tokens, model records and logs in one SQLite database, reached through a single
 * connection. The public calls take mu_ for their database work, while ApplyDueLocked and
 * QueryModels rely on the caller to hold it. A status change planned by SetStatus needs no timer:
 * it is stored with its due time and carried out by the next read of models. Each statement runs
 * through the small Statement class, which binds values in order and reports a failed prepare when
 * it is stepped.
 */
#include "store.h"

#include <uuid/uuid.h>

namespace nimbo::emulator {

namespace {

// Wall-clock time, because due times are stored in the database and must still make sense after a
// restart.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One prepared statement, finalised on every way out.
class Statement {
 public:
  // A failed prepare leaves stmt_ null. SQLite then refuses the binds with an error code, Step
  // returns SQLITE_ERROR and finalising does nothing, so callers need to check only the result of
  // Step.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Statement& Bind(const std::string& text) {
    // SQLite numbers parameters from 1, and each bind advances index_, so the order of the chained
    // calls must match the question marks in the SQL. SQLITE_TRANSIENT makes SQLite copy the text,
    // which matters for temporaries such as the default status in PutModel: they are gone before
    // the statement runs.
    sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
    return *this;
  }
  Statement& Bind(std::int64_t n) {
    sqlite3_bind_int64(stmt_, ++index_, n);
    return *this;
  }
  Statement& BindNull() {
    sqlite3_bind_null(stmt_, ++index_);
    return *this;
  }
  /// SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string Text(int col) const {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    // The length comes from SQLite rather than from a search for a zero byte, so text with
    // embedded zeros stays whole. NULL reads as an empty string; IsNull tells the two apart.
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  // The message belongs to the connection's latest call, so it must be fetched before anything
  // else uses db_.
  std::string Error() const { return sqlite3_errmsg(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int index_ = 0;
};

// For statements that return no rows; a row would count as a failure here.
Result<> Done(Statement& s) {
  if (s.Step() != SQLITE_DONE) return Fail("database: " + s.Error());
  return {};
}

// Runs at each Open, so every statement must tolerate tables that already exist. pending_status
// and pending_at are set together or are both NULL. AUTOINCREMENT keeps seq from being reused,
// which lets a reader use the last seq it saw as a bookmark.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  username TEXT PRIMARY KEY, password TEXT NOT NULL, nickname TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  token TEXT PRIMARY KEY, username TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS models(
  user TEXT NOT NULL, name TEXT NOT NULL, tag TEXT NOT NULL,
  commit_id TEXT NOT NULL DEFAULT '', metadata TEXT NOT NULL DEFAULT '',
  spec TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'INACTIVE',
  pending_status TEXT, pending_at INTEGER, created INTEGER NOT NULL,
  PRIMARY KEY(user, name, tag));
CREATE TABLE IF NOT EXISTS logs(
  seq INTEGER PRIMARY KEY AUTOINCREMENT, user TEXT NOT NULL, name TEXT NOT NULL,
  tag TEXT NOT NULL, text TEXT NOT NULL);
)sql";

// QueryModels fills ModelRecord by position, so this order must match both its column numbers and
// the order of the struct's fields.
const char* const kModelColumns = "user, name, tag, commit_id, metadata, spec, status";

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  // An empty dir gives a database in memory that vanishes when the store is closed.
  const std::string path = dir.empty() ? ":memory:" : dir + "/emulator.sqlite3";
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails. The message is copied first,
    // because closing the handle frees it; closing a null handle does nothing.
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Fail("Cannot open the emulator database " + path + ": " + why);
  }
  // From here on the store's destructor closes the connection, also when creating the tables
  // fails.
  std::unique_ptr<Store> store(new Store(db));
  // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  if (auto made = store->Exec(kSchema); !made) return std::unexpected(made.error());
  return store;
}

Store::~Store() { sqlite3_close(db_); }

// Takes no lock: Open calls it before the store is handed to anyone.
Result<> Store::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string why = err ? err : "unknown error";
    sqlite3_free(err);
    return Fail("database: " + why);
  }
  return {};
}

Result<> Store::AddUser(const std::string& username, const std::string& password,
                        const std::string& nickname) {
  std::lock_guard lock(mu_);
  // Adding a name that exists replaces its password and nickname; its tokens stay valid, as they
  // refer to the name alone.
  Statement s(db_,
              "INSERT INTO users(username, password, nickname) VALUES(?, ?, ?) "
              "ON CONFLICT(username) DO UPDATE SET password = excluded.password, "
              "nickname = excluded.nickname");
  s.Bind(username).Bind(password).Bind(nickname);
  return Done(s);
}

std::optional<UserRecord> Store::FindUser(const std::string& username) {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT username, password, nickname FROM users WHERE username = ?");
  s.Bind(username);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return UserRecord{s.Text(0), s.Text(1), s.Text(2)};
}

Result<std::string> Store::IssueToken(const std::string& username) {
  uuid_t raw;
  uuid_generate_random(raw);
  // A UUID in text form is 36 characters plus the terminating zero, so a token is 40 characters
  // long with its prefix.
  char text[37];
  uuid_unparse_lower(raw, text);
  std::string token = std::string("emu-") + text;
  if (auto added = AddToken(username, token); !added) return std::unexpected(added.error());
  return token;
}

Result<> Store::AddToken(const std::string& username, const std::string& token) {
  // The tokens table has no foreign key, so this check is what ties a token to an existing user.
  // FindUser takes and releases mu_ itself, which is why the lock below comes after it.
  if (!FindUser(username)) return Fail("no such user: " + username);
  std::lock_guard lock(mu_);
  // A token that already exists is moved to the given user.
  Statement s(db_, "INSERT OR REPLACE INTO tokens(token, username) VALUES(?, ?)");
  s.Bind(token).Bind(username);
  return Done(s);
}

std::optional<std::string> Store::UserForToken(const std::string& token) {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT username FROM tokens WHERE token = ?");
  s.Bind(token);
  if (s.Step() != SQLITE_ROW) return std::nullopt;
  return s.Text(0);
}

// The caller must hold mu_. The right-hand sides of an UPDATE see the row's old values, so status
// gets the pending value although the same statement clears it.
void Store::ApplyDueLocked(const std::string& user, const std::string& name,
                           const std::string& tag) {
  Statement s(db_,
              "UPDATE models SET status = pending_status, pending_status = NULL, pending_at = NULL "
              "WHERE user = ? AND name = ? AND tag = ? AND pending_status IS NOT NULL "
              "AND pending_at <= ?");
  s.Bind(user).Bind(name).Bind(tag).Bind(NowMs());
  s.Step();
}

// The caller must hold mu_, and sql must select kModelColumns. Due changes are applied to all
// models first, so the rows read below show the status that holds now; args fill the question
// marks in order.
std::vector<ModelRecord> Store::QueryModels(const char* sql, const std::vector<std::string>& args) {
  {
    Statement due(db_,
                  "UPDATE models SET status = pending_status, pending_status = NULL, "
                  "pending_at = NULL WHERE pending_status IS NOT NULL AND pending_at <= ?");
    due.Bind(NowMs());
    due.Step();
  }
  Statement s(db_, sql);
  for (const auto& a : args) s.Bind(a);
  std::vector<ModelRecord> out;
  while (s.Step() == SQLITE_ROW) {
    out.push_back({s.Text(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Text(6)});
  }
  return out;
}

std::optional<ModelRecord> Store::GetModel(const std::string& user, const std::string& name,
                                           const std::string& tag) {
  std::lock_guard lock(mu_);
  ApplyDueLocked(user, name, tag);
  const std::string sql = std::string("SELECT ") + kModelColumns +
                          " FROM models WHERE user = ? AND name = ? AND tag = ?";
  auto found = QueryModels(sql.c_str(), {user, name, tag});
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::vector<ModelRecord> Store::ListModels(const std::string& user) {
  std::lock_guard lock(mu_);
  // The tag settles the order of rows created in the same millisecond.
  const std::string sql = std::string("SELECT ") + kModelColumns +
                          " FROM models WHERE user = ? ORDER BY name, created, tag";
  return QueryModels(sql.c_str(), {user});
}

std::vector<ModelRecord> Store::ListTags(const std::string& user, const std::string& name) {
  std::lock_guard lock(mu_);
  const std::string sql = std::string("SELECT ") + kModelColumns +
                          " FROM models WHERE user = ? AND name = ? ORDER BY created, tag";
  return QueryModels(sql.c_str(), {user, name});
}

Result<> Store::PutModel(const ModelRecord& r) {
  std::lock_guard lock(mu_);
  // For a row that exists, only commit, metadata and spec change. Its status, a planned status
  // change and its creation time stay, so a repeated put neither resets a running model nor moves
  // it in the lists.
  Statement s(db_,
              "INSERT INTO models(user, name, tag, commit_id, metadata, spec, status, created) "
              "VALUES(?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(user, name, tag) DO UPDATE SET "
              "commit_id = excluded.commit_id, metadata = excluded.metadata, "
              "spec = excluded.spec");
  s.Bind(r.user).Bind(r.name).Bind(r.tag).Bind(r.commit).Bind(r.metadata).Bind(r.spec);
  s.Bind(r.status.empty() ? std::string("INACTIVE") : r.status).Bind(NowMs());
  return Done(s);
}

Result<bool> Store::DeleteModel(const std::string& user, const std::string& name,
                                const std::string& tag) {
  std::lock_guard lock(mu_);
  Statement s(db_, "DELETE FROM models WHERE user = ? AND name = ? AND tag = ?");
  s.Bind(user).Bind(name).Bind(tag);
  if (auto done = Done(s); !done) return std::unexpected(done.error());
  // sqlite3_changes speaks of the connection's latest completed change, so it is read while mu_ is
  // still held. False means that there was no such model.
  return sqlite3_changes(db_) > 0;
}

Result<> Store::SetStatus(const std::string& user, const std::string& name, const std::string& tag,
                          const std::string& status, std::optional<std::string> pending,
                          std::chrono::milliseconds after) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "UPDATE models SET status = ?, pending_status = ?, pending_at = ? "
              "WHERE user = ? AND name = ? AND tag = ?");
  s.Bind(status);
  if (pending) {
    // At time 10000 with after = 2000 ms, pending_at becomes 12000, and the first model read at
    // 12000 or later shows the pending status.
    s.Bind(*pending).Bind(NowMs() + after.count());
  } else {
    // Without a pending status, a change planned earlier is cancelled.
    s.BindNull().BindNull();
  }
  s.Bind(user).Bind(name).Bind(tag);
  if (auto done = Done(s); !done) return done;
  // An UPDATE that matches no row still succeeds in SQLite, so a missing model shows only in the
  // count of changed rows.
  if (sqlite3_changes(db_) == 0) return Fail("no such model: " + user + "/" + name + ":" + tag);
  return {};
}

Result<> Store::AppendLog(const std::string& user, const std::string& name, const std::string& tag,
                          const std::string& text) {
  std::lock_guard lock(mu_);
  Statement s(db_, "INSERT INTO logs(user, name, tag, text) VALUES(?, ?, ?, ?)");
  s.Bind(user).Bind(name).Bind(tag).Bind(text);
  return Done(s);
}

// Pass the seq of the last chunk received to get only newer ones, or 0 for the whole log, as
// numbering starts at 1. All models share one sequence, so a single log can have gaps: if row 2
// belongs to another model, reading after 1 continues with 3.
std::vector<LogChunk> Store::ReadLog(const std::string& user, const std::string& name,
                                     const std::string& tag, std::int64_t afterSeq) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "SELECT seq, text FROM logs WHERE user = ? AND name = ? AND tag = ? AND seq > ? "
              "ORDER BY seq");
  s.Bind(user).Bind(name).Bind(tag).Bind(afterSeq);
  std::vector<LogChunk> out;
  while (s.Step() == SQLITE_ROW) out.push_back({s.Int(0), s.Text(1)});
  return out;
}

}  // namespace nimbo::emulator
