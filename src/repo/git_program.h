// The `git` program as the code push runs it: the transfer of one commit (`git push URL`; git
// reuses the deltas and compressed data already in the user's packs where libgit2 would rebuild
// them all), other small git commands, the environment they run in and the failure line they
// leave.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace nimbo {

/// The environment of a git command working on gitDir, from the caller's: git works on gitDir
/// whatever GIT_DIR and its kind say; prompts and askpass programs are off, so that a refusal
/// never waits for a password; SSL_CERT_FILE or CURL_CA_BUNDLE becomes GIT_SSL_CAINFO; messages
/// are in English (LC_ALL=C), so that the failure line can be found.
Environment GitEnvironment(Environment env, const std::string& gitDir);

/// GitEnvironment, and the "Authorization" header (authorization is its whole value) in git's
/// environment configuration (never in the arguments, which other users can read), after any
/// entries the user put there; credential helpers are off, so that a refusal never touches the
/// user's stored credentials.
Environment GitPushEnvironment(Environment env, const std::string& gitDir,
                               const std::string& authorization);

/// Collects git's standard error as it arrives, keeping only what the failure text needs.
class GitErrorLines {
 public:
  void Add(std::string_view chunk);
  /// The line that names the transport's failure ("error: RPC failed; HTTP 500 ...", "fatal:
  /// protocol error: ..."), which the generic lines git adds after it ("fatal: the remote end
  /// hung up unexpectedly") would hide; else git's last "fatal:" or "error:" line; else its last
  /// line that is not blank; else "".
  std::string Failure() const;

 private:
  void EndLine();
  std::string line_, transportFailure_, lastFailure_, lastLine_;
};

/// Where a git command works: the root of the working tree and the repository's Git directory.
struct GitPlace {
  std::string workTree;
  std::string gitDir;
};

/// Starts `git push URL +ID:refs/heads/ID` (the commit commitId to the branch named after it,
/// forced), quiet, without the user's pre-push hook and without tags, submodules or a signature
/// that the user's settings might add. Nothing is written into the user's repository: no remote,
/// no branch, no remote-tracking reference. git leads a process group of its own (a Ctrl-C on
/// the terminal reaches nimbo only, which ends the transfer itself) and dies with nimbo; its
/// standard error is a pipe for ReadGitErrors.
Result<ChildProcess> StartGitPush(const GitPlace& place, const std::string& commitId,
                                  const std::string& authorization, const std::string& url);

/// Reads git's standard error to its end.
GitErrorLines ReadGitErrors(const ChildProcess& git);

/// The outcome of a git command from its wait status: success for exit status 0, otherwise git's
/// failure line (e.g. "fatal: could not read Username for 'http://...': terminal prompts
/// disabled" for refused credentials) or "git COMMAND ended with STATUS".
Result<> GitOutcome(std::string_view command, int waitStatus, const GitErrorLines& errors);

/// Runs `git ARGS...` where place says and waits for it: GitOutcome.
Result<> RunGit(const GitPlace& place, const std::vector<std::string>& args);

}  // namespace nimbo
