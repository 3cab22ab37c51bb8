#include "repo/code_push.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <thread>

#include "repo/git_handles.h"
#include "util/build_settings.h"
#include "util/file_descriptor.h"
#include "util/interrupt_watch.h"
#include "util/os_error.h"
#include "util/process.h"
#include "util/quote.h"
#include "util/scope_exit.h"

namespace nimbo {
namespace {

// Variables that point git at another repository, object store, index or namespace than the
// one libgit2 opened; git sets them itself for hooks and aliases, so a push started from one
// would otherwise work on whatever they name.
constexpr const char* kRepositoryVariables[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
};

// How long an interrupted transfer gets to end after SIGTERM before it is killed.
constexpr auto kTransferEndLimit = std::chrono::seconds(2);

std::string Trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

// The push's remote is made and removed through libgit2's configuration API: libgit2 1.5's
// remote functions leak PCRE2 match data for every configuration entry that one of their
// regular expressions does not match (fixed upstream after 1.5, libgit2 pull request 6382).
const std::string kRemoteKeyPrefix = std::string("remote.") + kPushRemoteName + ".";

Result<GitConfig> RepositoryConfig(git_repository* repo, bool localOnly) {
  git_config* all = nullptr;
  if (git_repository_config(&all, repo) != 0) return Fail(GitErrorText());
  GitConfig allLevels(all);
  if (!localOnly) return allLevels;
  git_config* local = nullptr;
  if (git_config_open_level(&local, all, GIT_CONFIG_LEVEL_LOCAL) != 0) {
    return Fail(GitErrorText());
  }
  return GitConfig(local);
}

// The push's remote, as the repository's own configuration file records it: the remote (with
// its URL only, so that `git push` records no remote-tracking reference), or libgit2's
// "remote 'nimbo-f683ed0a23' already exists" when any configuration has one of that name.
Result<> CreatePushRemote(git_repository* repo, const std::string& url) {
  auto all = RepositoryConfig(repo, false);
  if (!all) return std::unexpected(all.error());
  git_config_iterator* rawIterator = nullptr;
  if (git_config_iterator_new(&rawIterator, all->get()) != 0) return Fail(GitErrorText());
  GitConfigIterator entries(rawIterator);
  for (git_config_entry* entry = nullptr; git_config_next(&entry, entries.get()) == 0;) {
    const std::string_view name = entry->name;
    if (name == kRemoteKeyPrefix + "url" || name == kRemoteKeyPrefix + "pushurl") {
      return Fail(std::string("remote '") + kPushRemoteName + "' already exists");
    }
  }
  auto local = RepositoryConfig(repo, true);
  if (!local) return std::unexpected(local.error());
  if (git_config_set_string(local->get(), (kRemoteKeyPrefix + "url").c_str(), url.c_str()) != 0) {
    return Fail(GitErrorText());
  }
  return {};
}

// Removes every key of the push's remote from the repository's configuration file, and any
// remote-tracking reference under its name (a remote left by another program may have made
// some); the empty section header stays for RemoveEmptyRemoteSection. Failures are ignored.
void DeletePushRemote(git_repository* repo) {
  if (auto local = RepositoryConfig(repo, true)) {
    std::map<std::string, int> keys;
    git_config_iterator* rawIterator = nullptr;
    if (git_config_iterator_new(&rawIterator, local->get()) == 0) {
      GitConfigIterator entries(rawIterator);
      for (git_config_entry* entry = nullptr; git_config_next(&entry, entries.get()) == 0;) {
        if (std::string_view(entry->name).starts_with(kRemoteKeyPrefix)) ++keys[entry->name];
      }
    }
    for (const auto& [key, count] : keys) {
      // ".*" matches every value, so libgit2's matcher never meets the leaking "no match".
      if (count == 1) {
        git_config_delete_entry(local->get(), key.c_str());
      } else {
        git_config_delete_multivar(local->get(), key.c_str(), ".*");
      }
    }
  }
  const std::string tracking = std::string("refs/remotes/") + kPushRemoteName + "/*";
  git_reference_iterator* rawRefs = nullptr;
  if (git_reference_iterator_glob_new(&rawRefs, repo, tracking.c_str()) == 0) {
    GitReferenceIterator refs(rawRefs);
    std::vector<std::string> names;
    for (const char* name = nullptr; git_reference_next_name(&name, refs.get()) == 0;) {
      names.emplace_back(name);
    }
    for (const auto& name : names) git_reference_remove(repo, name.c_str());
  }
  git_error_clear();
}

// What a push leaves in the user's repository while it runs, and the removal of it. Shared by
// the normal way out and the interrupt watch, which change and read it under the watch's lock.
struct PushTemporaries {
  std::string gitDir;            // where the watch reopens the repository
  std::string configPath;        // the repository's own configuration file
  std::string branch;            // "refs/heads/" + commit id
  bool remoteAttempted = false;  // the remote was created, or one of its name was there
  pid_t transfer = -1;           // the running `git push`, leader of its own process group

  // Deletes the remote (and its empty header), then the branch; failures are ignored.
  void Remove(git_repository* repo) const {
    if (remoteAttempted) {
      DeletePushRemote(repo);
      (void)RemoveEmptyRemoteSection(configPath, kPushRemoteName);
    }
    git_reference_remove(repo, branch.c_str());
    git_error_clear();
  }

  // The interrupt watch's action: end the transfer, then remove what it left behind, through
  // a repository handle of its own (the command's handle belongs to the main thread).
  void RemoveAfterInterrupt() const {
    if (transfer > 0) EndTransfer();
    git_repository* raw = nullptr;
    if (git_repository_open(&raw, gitDir.c_str()) != 0) return;
    GitRepository repo(raw);
    Remove(repo.get());
  }

  void EndTransfer() const {
    ::kill(-transfer, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kTransferEndLimit;
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < deadline) {
      info.si_pid = 0;
      // Not collected: the main thread may be waiting for it too.
      if (::waitid(P_PID, static_cast<id_t>(transfer), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-transfer, SIGKILL);
  }
};

Result<std::string> RepositoryItem(git_repository* repo, git_repository_item_t item) {
  GitBuffer path;
  if (git_repository_item_path(&path.value, repo, item) != 0) return Fail(GitErrorText());
  return path.str();
}

Result<> CheckPushInputs(const std::string& authorization, const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail("The model's Git URL " + Quote(url) + " is not an http:// or https:// URL");
  }
  if (authorization.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail("The Authorization header value holds a line break");
  }
  return {};
}

// Runs `git push` and waits for it; its pid is in `temporaries` while it runs.
Result<> Transfer(const Repo& repo, InterruptWatch& watch, PushTemporaries& temporaries,
                  const std::string& commitId, const std::string& authorization) {
  const std::string refspec = "+refs/heads/" + commitId + ":refs/heads/" + commitId;
  ChildOptions options;
  options.directory = repo.root;
  options.environment = GitPushEnvironment(CurrentEnvironment(), temporaries.gitDir, authorization);
  options.input = ChildStream::Null;
  options.output = ChildStream::Null;
  options.errors = ChildStream::Pipe;
  options.ownProcessGroup = true;
  // --no-verify keeps the user's pre-push hook out; the user's push settings must not add
  // tags, submodules or a signature to what the service receives.
  const std::vector<std::string> argv = {"git",
                                         "push",
                                         "-q",
                                         "--no-verify",
                                         "--no-follow-tags",
                                         "--no-signed",
                                         "--no-recurse-submodules",
                                         kPushRemoteName,
                                         refspec};
  auto lock = watch.Lock();
  Result<ChildProcess> started = ChildProcess::Start(argv, options);
  if (started) temporaries.transfer = started->pid();
  lock.unlock();
  if (!started) return std::unexpected(started.error());
  ChildProcess& git = *started;

  GitErrorLines errors;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(git.errors(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    errors.Add(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  git.WaitEnded();
  lock.lock();
  const int status = git.Wait();
  temporaries.transfer = -1;
  lock.unlock();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string failure = errors.Failure();
  if (failure.empty()) failure = "git push ended with " + DescribeWaitStatus(status);
  return Fail(failure);
}

}  // namespace

Signature SnapshotAuthor() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  char text[37];
  uuid_unparse_lower(uuid, text);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return Signature{std::string("nimbo-") + text, settings::kSnapshotEmail,
                   static_cast<std::int64_t>(now), static_cast<int>(local.tm_gmtoff / 60)};
}

Result<std::string> PushCode(const Repo& repo, const std::string& authorization,
                             const std::string& url) {
  if (auto checked = CheckPushInputs(authorization, url); !checked) {
    return std::unexpected(checked.error());
  }
  CommitOptions options;
  options.author = SnapshotAuthor();
  auto commit = SilentCommit(repo, options);
  if (!commit) return commit;
  if (auto pushed = PushCommit(repo, *commit, authorization, url); !pushed) {
    return std::unexpected(pushed.error());
  }
  return commit;
}

Result<> PushCommit(const Repo& repo, const std::string& commitId, const std::string& authorization,
                    const std::string& url) {
  if (auto checked = CheckPushInputs(authorization, url); !checked) return checked;
  git_repository* r = repo.git.get();
  git_oid id;
  if (commitId.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, commitId.c_str()) != 0) {
    return Fail("invalid commit id \"" + commitId + "\"");
  }
  auto temporaries = std::make_shared<PushTemporaries>();
  temporaries->gitDir = git_repository_path(r);
  temporaries->branch = "refs/heads/" + commitId;
  auto config = RepositoryItem(r, GIT_REPOSITORY_ITEM_CONFIG);
  if (!config) return std::unexpected(config.error());
  temporaries->configPath = *config;

  // From before the branch exists, an interrupt removes whatever this push has made so far.
  InterruptWatch& watch = InterruptWatch::Start();
  {
    auto lock = watch.Lock();
    git_reference* ref = nullptr;
    if (git_reference_create(&ref, r, temporaries->branch.c_str(), &id, 1,
                             "nimbo: temporary branch of a code push") != 0) {
      return Fail(GitErrorText());
    }
    git_reference_free(ref);
    watch.SetAction([temporaries] { temporaries->RemoveAfterInterrupt(); });
  }
  // Every way out from here: the remote, then the branch.
  ScopeExit removeTemporaries([&] {
    auto lock = watch.Lock();
    temporaries->Remove(r);
    watch.SetAction(nullptr);
  });

  std::string remoteError;
  {
    auto lock = watch.Lock();
    temporaries->remoteAttempted = true;
    if (auto created = CreatePushRemote(r, url); !created) remoteError = created.error().message;
  }
  if (!remoteError.empty()) return Fail(remoteError);
  return Transfer(repo, watch, *temporaries, commitId, authorization);
}

std::vector<std::string> GitPushEnvironment(std::vector<std::string> env, const std::string& gitDir,
                                            const std::string& authorization) {
  for (const char* name : kRepositoryVariables) UnsetEnv(env, name);
  SetEnv(env, "GIT_DIR", gitDir);
  SetEnv(env, "GIT_TERMINAL_PROMPT", "0");
  SetEnv(env, "GIT_ASKPASS", "");  // empty: no askpass program, not even SSH_ASKPASS's
  SetEnv(env, "LC_ALL", "C");
  UnsetEnv(env, "LANGUAGE");

  // The user's own environment configuration keeps its entries; ours follow.
  long count = 0;
  if (auto existing = FindEnv(env, "GIT_CONFIG_COUNT")) {
    auto [end, ec] = std::from_chars(existing->data(), existing->data() + existing->size(), count);
    if (ec != std::errc() || end != existing->data() + existing->size() || count < 0) count = 0;
  }
  auto add = [&](std::string_view key, std::string_view value) {
    SetEnv(env, "GIT_CONFIG_KEY_" + std::to_string(count), key);
    SetEnv(env, "GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  };
  add("http.extraHeader", "Authorization: " + authorization);
  add("credential.helper", "");  // empty: no helper is asked for, or told about, credentials
  SetEnv(env, "GIT_CONFIG_COUNT", std::to_string(count));

  const auto nonEmpty = [&](const char* name) {
    auto v = FindEnv(env, name);
    return v && !v->empty() ? v : std::nullopt;
  };
  if (auto ca = nonEmpty("SSL_CERT_FILE")) {
    SetEnv(env, "GIT_SSL_CAINFO", std::string(*ca));
  } else if (auto bundle = nonEmpty("CURL_CA_BUNDLE")) {
    SetEnv(env, "GIT_SSL_CAINFO", std::string(*bundle));
  }
  return env;
}

void GitErrorLines::Add(std::string_view chunk) {
  constexpr std::size_t kLongestLine = 4096;
  for (char c : chunk) {
    if (c == '\n' || c == '\r') {
      EndLine();
    } else if (line_.size() < kLongestLine) {
      line_ += c;
    }
  }
}

void GitErrorLines::EndLine() {
  std::string line = Trim(line_);
  line_.clear();
  if (line.empty()) return;
  if (line.starts_with("fatal:") || line.starts_with("error:")) lastFailure_ = line;
  lastLine_ = std::move(line);
}

std::string GitErrorLines::Failure() const {
  GitErrorLines done = *this;
  done.EndLine();
  return done.lastFailure_.empty() ? done.lastLine_ : done.lastFailure_;
}

Result<> RemoveEmptyRemoteSection(const std::string& path, std::string_view name) {
  struct stat info;
  if (::lstat(path.c_str(), &info) != 0) return Fail(PathError("lstat", path, errno));
  if (!S_ISREG(info.st_mode)) return {};  // a linked configuration is left as it is
  // git's and libgit2's lock: whoever holds path.lock may rewrite the file.
  const std::string lockPath = path + ".lock";
  FileDescriptor lock(::open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!lock) return Fail(PathError("open", lockPath, errno));
  bool committed = false;
  ScopeExit dropLock([&] {
    if (!committed) ::unlink(lockPath.c_str());
  });

  std::string text;
  {
    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return Fail(PathError("open", path, errno));
    char buffer[8192];
    for (;;) {
      ssize_t n = ::read(in.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(PathError("read", path, errno));
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(std::string_view(text).substr(start, end - start));
    start = end;
  }
  const std::string header = "[remote \"" + std::string(name) + "\"]";
  std::string kept;
  bool removed = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (Trim(lines[i]) == header) {
      std::size_t j = i + 1;
      while (j < lines.size() && Trim(lines[j]).empty()) ++j;
      if (j == lines.size() || Trim(lines[j]).starts_with("[")) {
        removed = true;
        continue;
      }
    }
    kept += lines[i];
  }
  if (!removed) return {};

  if (::fchmod(lock.get(), info.st_mode & 07777) != 0) {
    return Fail(PathError("chmod", lockPath, errno));
  }
  for (std::size_t done = 0; done < kept.size();) {
    ssize_t n = ::write(lock.get(), kept.data() + done, kept.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", lockPath, errno));
    done += static_cast<std::size_t>(n);
  }
  if (::close(lock.Release()) != 0) return Fail(PathError("close", lockPath, errno));
  if (::rename(lockPath.c_str(), path.c_str()) != 0) {
    return Fail(PathError("rename", lockPath, errno));
  }
  committed = true;
  return {};
}

}  // namespace nimbo
