// Which files a push uploads as assets: the model file's "assets" entries turned into the list of
// file paths, relative to the repository root, that PushData takes.
#pragma once

#include <string>
#include <vector>

#include "repo/repo.h"
#include "util/error.h"

namespace nimbo {

struct CollectedAssets {
  /// Files relative to the repository root, "/"-separated, in upload order; never a directory. A
  /// file named twice (or named and also inside a named directory) comes twice.
  std::vector<std::string> paths;
  /// One line per file of a walked directory that was skipped, for the caller to print.
  std::vector<std::string> warnings;
};

/// The asset files of entries, each as the model file writes it, in order:
/// - an entry is made absolute against currentDirectory (not the model file's directory) and
///   cleaned; one that then lies outside repoRoot is refused, before anything is uploaded:
///   "Asset "ENTRY" is outside the Git working tree ROOT";
/// - it is looked up following links; when that fails the error is the system's
///   ("stat PATH: no such file or directory");
/// - a directory (or a link to one) contributes every file below it, depth first, the entries
///   of each directory in byte order of their names, without descending into links to
///   directories found on the way; links to files count as files. What cannot be used inside it
///   (a link whose target is missing, an unreadable directory, a pipe, socket or device) is
///   skipped with a warning line and the walk goes on;
/// - anything else is taken as it is (the upload refuses what is not a regular file).
/// currentDirectory and repoRoot are absolute paths.
Result<CollectedAssets> CollectAssets(const std::vector<std::string>& entries,
                                      const std::string& currentDirectory,
                                      const std::string& repoRoot);

/// The same against the process's current directory and repo.root.
Result<CollectedAssets> CollectAssets(const std::vector<std::string>& entries, const Repo& repo);

}  // namespace nimbo
