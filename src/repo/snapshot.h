// The snapshot commit: the state of the working tree recorded as a Git commit, silently. Its
// blobs, trees and commit go into the object store; nothing else of the user's repository
// changes (the index file, HEAD and every reference stay byte for byte as they were).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "repo/repo.h"
#include "util/error.h"

namespace nimbo {

/// Who made a commit, and when: name, e-mail address, time and the zone offset in effect then.
struct Signature {
  std::string name;
  std::string email;
  std::int64_t time = 0;  // seconds since 1970-01-01 UTC
  int offsetMinutes = 0;  // of the local time zone, east of UTC
};

struct CommitOptions {
  std::optional<Signature> author;     // required
  std::optional<Signature> committer;  // the author when absent
  // Commit ids; absent: HEAD's commit, or none while the current branch has no commit yet.
  std::optional<std::vector<std::string>> parents;
};

/// The message of every snapshot commit (no line break after it).
inline constexpr const char* kSnapshotMessage = "Nimbo commit";

/// Stores a commit of the working tree and returns its id (40 lower-case hexadecimal digits).
/// The snapshot holds exactly the paths the index lists, each with the content the index
/// records, except that a path whose working-tree copy differs from the index (modified, or
/// turned from a file into a symbolic link or back) has its working-tree content and mode, and
/// a path missing from the working tree is left out. Files the index does not list never
/// enter. Working-tree files are streamed into the object store, never held in memory whole.
/// Fails with "author field is required", "worktree not available in a bare repository",
/// "no equivalent git mode for prw-r--r--" (a modified path that is a pipe, socket or device),
/// or the text of the failing file or Git operation; objects already stored then stay,
/// unreferenced.
Result<std::string> SilentCommit(const Repo& repo, const CommitOptions& options);

}  // namespace nimbo
