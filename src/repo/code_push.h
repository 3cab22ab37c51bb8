// The code push: the snapshot commit of the working tree, recorded silently, then sent to the
// service's Git repository under a branch named after the commit id. libgit2 records the
// snapshot; the transfer is the `git` program's (repo/git_program.h), pushing straight to the
// service's URL, so that nothing but the snapshot's objects is ever written into the user's
// repository.
#pragma once

#include <string>

#include "repo/repo.h"
#include "repo/snapshot.h"
#include "util/error.h"

namespace nimbo {

/// The temporary remote that earlier versions wrote into the user's repository for every push.
/// A run killed from outside could leave it behind; a push removes it, without a word and
/// without failing because of it.
inline constexpr const char* kLeftoverPushRemote = "nimbo-f683ed0a23";

/// The author of a snapshot: "nimbo-" and a fresh random UUID (version 4, lower case), the
/// snapshot e-mail build setting, the current time and the local time zone's offset.
Signature SnapshotAuthor();

/// Records the snapshot commit of the working tree (SilentCommit, author SnapshotAuthor(), HEAD's
/// commit as parent) and returns its id (40 lower-case hexadecimal digits). Only objects are
/// written; SilentCommit's errors come back unchanged.
Result<std::string> RecordSnapshot(const Repo& repo);

/// Pushes the stored commit commitId to url (http:// or https://) as the branch "refs/heads/" +
/// commitId, forced; authorization is the whole value of the "Authorization" header of every
/// request of the push, e.g. "Bearer TOKEN". Nothing is written into the user's repository, so
/// pushes from one repository at the same time never disturb each other; a kLeftoverPushRemote
/// remote and its remote-tracking references are removed first.
///
/// From before the transfer starts, the interrupt watch (util/interrupt_watch.h) is on: a Ctrl-C,
/// SIGTERM or SIGHUP then prints its name ("interrupt"), ends the transfer and what it started,
/// and ends the process with status 1. A failure of the transfer is git's own last
/// "fatal:"/"error:" line, e.g. "fatal: could not read Username for 'http://...': terminal
/// prompts disabled" for refused credentials.
Result<> PushCommit(const Repo& repo, const std::string& commitId, const std::string& authorization,
                    const std::string& url);

}  // namespace nimbo
