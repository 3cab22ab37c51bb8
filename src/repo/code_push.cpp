#include "repo/code_push.h"

#include <uuid/uuid.h>

#include <chrono>
#include <ctime>
#include <string_view>
#include <vector>

#include "repo/git_handles.h"
#include "repo/git_program.h"
#include "util/build_settings.h"
#include "util/interrupt_watch.h"
#include "util/quote.h"

namespace nimbo {
namespace {

// How long an interrupted transfer gets to end after SIGTERM before it is killed.
constexpr auto kTransferEndLimit = std::chrono::seconds(2);

Result<> CheckPushInputs(const std::string& commitId, const std::string& authorization,
                         const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) {
    return Fail("The model's Git URL " + Quote(url) + " is not an http:// or https:// URL");
  }
  if (authorization.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return Fail("The Authorization header value holds a line break");
  }
  git_oid id;
  if (commitId.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, commitId.c_str()) != 0) {
    return Fail("invalid commit id " + Quote(commitId));
  }
  return {};
}

// Whether the repository's own configuration file has an entry of the leftover remote.
bool HasLeftoverRemote(git_repository* repo) {
  git_config* raw = nullptr;
  if (git_repository_config(&raw, repo) != 0) return false;
  GitConfig all(raw);
  git_config* rawLocal = nullptr;
  if (git_config_open_level(&rawLocal, all.get(), GIT_CONFIG_LEVEL_LOCAL) != 0) return false;
  GitConfig local(rawLocal);
  git_config_iterator* rawIterator = nullptr;
  if (git_config_iterator_new(&rawIterator, local.get()) != 0) return false;
  GitConfigIterator entries(rawIterator);
  const std::string prefix = std::string("remote.") + kLeftoverPushRemote + ".";
  for (git_config_entry* entry = nullptr; git_config_next(&entry, entries.get()) == 0;) {
    if (std::string_view(entry->name).starts_with(prefix)) return true;
  }
  return false;
}

// Removes what earlier versions may have left: the remote's section of the configuration file
// (git removes it whole, under git's own lock of the file) and its remote-tracking references
// (libgit2 removes them with their logs, and rewrites no packed references for them). Failures
// are ignored: another push may be removing the same at this moment.
void RemoveLeftoverRemote(const Repo& repo, const GitPlace& place) {
  git_repository* r = repo.git.get();
  if (HasLeftoverRemote(r)) {
    (void)RunGit(place, {"config", "--local", "--remove-section",
                         std::string("remote.") + kLeftoverPushRemote});
  }
  const std::string tracking = std::string("refs/remotes/") + kLeftoverPushRemote + "/*";
  git_reference_iterator* rawRefs = nullptr;
  if (git_reference_iterator_glob_new(&rawRefs, r, tracking.c_str()) == 0) {
    GitReferenceIterator refs(rawRefs);
    std::vector<std::string> names;
    for (const char* name = nullptr; git_reference_next_name(&name, refs.get()) == 0;) {
      names.emplace_back(name);
    }
    for (const auto& name : names) git_reference_remove(r, name.c_str());
  }
  git_error_clear();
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

Result<std::string> RecordSnapshot(const Repo& repo) {
  CommitOptions options;
  options.author = SnapshotAuthor();
  return SilentCommit(repo, options);
}

Result<> PushCommit(const Repo& repo, const std::string& commitId, const std::string& authorization,
                    const std::string& url) {
  if (auto checked = CheckPushInputs(commitId, authorization, url); !checked) return checked;
  const GitPlace place{repo.root, git_repository_path(repo.git.get())};

  // From here on a stop signal waits for whatever runs under the watch's lock, then ends the
  // transfer (once there is one) before the process ends.
  InterruptWatch& watch = InterruptWatch::Start();
  auto lock = watch.Lock();
  RemoveLeftoverRemote(repo, place);
  Result<ChildProcess> transfer = StartGitPush(place, commitId, authorization, url);
  if (!transfer) return std::unexpected(transfer.error());
  ChildProcess& git = *transfer;
  watch.SetAction([&git] { git.Terminate(kTransferEndLimit); });
  lock.unlock();

  const GitErrorLines errors = ReadGitErrors(git);
  git.WaitEnded();
  // Collected only under the watch's lock: while the watch ends the transfer, its process group
  // stays reserved for the watch's signals.
  lock.lock();
  const int status = git.Wait();
  watch.SetAction(nullptr);
  lock.unlock();
  return GitOutcome("push", status, errors);
}

}  // namespace nimbo
