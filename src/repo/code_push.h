// The code push: the snapshot commit sent to the service's Git repository under a branch named
// after the commit id. libgit2 makes the snapshot and the temporary branch and remote; the
// transfer (negotiation, pack, smart HTTP) is the `git` program's, which reuses the deltas and
// compressed data already in the user's packs where libgit2 would rebuild them all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "repo/repo.h"
#include "repo/snapshot.h"
#include "util/error.h"

namespace nimbo {

/// The temporary remote of every push; a run killed from outside can leave it behind, and the
/// next push then fails with libgit2's "remote 'nimbo-f683ed0a23' already exists" and deletes
/// it on its way out.
inline constexpr const char* kPushRemoteName = "nimbo-f683ed0a23";

/// The author of a snapshot: "nimbo-" and a fresh random UUID (version 4, lower case), the
/// snapshot e-mail build setting, the current time and the local time zone's offset.
Signature SnapshotAuthor();

/// Records the snapshot commit of the working tree (SilentCommit, author SnapshotAuthor(), HEAD's
/// commit as parent) and pushes it with PushCommit. Returns the commit id (40 lower-case
/// hexadecimal digits). authorization is the whole value of the "Authorization" header of every
/// request of the push, e.g. "Bearer TOKEN"; url the model's Git URL (http:// or https://).
Result<std::string> PushCode(const Repo& repo, const std::string& authorization,
                             const std::string& url);

/// Pushes commitId to url as the branch "refs/heads/" + commitId, forced. Meanwhile the
/// user's repository holds that branch and the remote kPushRemoteName; both are removed on
/// every way out (remote first), also after a Ctrl-C: the interrupt watch
/// (util/interrupt_watch.h) starts before the branch is made, and from then on an interrupt
/// prints "interrupt", ends the transfer, removes them and ends the process with status 1.
/// No remote-tracking reference is made, and the empty [remote "..."] header that libgit2
/// leaves in the configuration is removed. A failure of the transfer is git's own last
/// "fatal:"/"error:" line, e.g. "fatal: could not read Username for 'http://...': terminal
/// prompts disabled" for refused credentials.
Result<> PushCommit(const Repo& repo, const std::string& commitId, const std::string& authorization,
                    const std::string& url);

// Parts of the push, exposed for their tests.

/// The environment of `git push`, from the caller's: git works on gitDir whatever GIT_DIR and
/// its kind say; the header travels in git's environment configuration (never in the
/// arguments, which other users can read), after any entries the user put there; credential
/// helpers and prompts are off, so a refusal never waits for a password nor touches the user's
/// stored credentials; SSL_CERT_FILE or CURL_CA_BUNDLE becomes GIT_SSL_CAINFO; messages are in
/// English (LC_ALL=C), so that the failure line can be found.
std::vector<std::string> GitPushEnvironment(std::vector<std::string> env, const std::string& gitDir,
                                            const std::string& authorization);

/// Collects git's standard error as it arrives, keeping only what the failure text needs.
class GitErrorLines {
 public:
  void Add(std::string_view chunk);
  /// git's last "fatal:" or "error:" line; else its last line that is not blank; else "".
  std::string Failure() const;

 private:
  void EndLine();
  std::string line_, lastFailure_, lastLine_;
};

/// Removes every `[remote "NAME"]` header that has no entries (libgit2 leaves one behind when
/// it deletes a remote) from the Git configuration file at path, under git's lock file
/// (path + ".lock"), keeping the file's mode. Nothing is written when there is none.
Result<> RemoveEmptyRemoteSection(const std::string& path, std::string_view name);

}  // namespace nimbo
