// Which files a push uploads as assets: the model file's "assets" entries turned into the list of
// file paths, relative to the repository root, that the upload takes.
#pragma once

#include <string>
#include <vector>

#include "repo/repo.h"
#include "util/error.h"

namespace nimbo {

struct CollectedAssets {
  /// Files relative to the repository root, "/"-separated, in upload order; never a directory. A
  /// file named twice (or named and also inside a named directory) comes twice. A link keeps its
  /// own path: its target's content is uploaded under the link's name.
  std::vector<std::string> paths;
  /// One line per file of a walked directory that was skipped, for the caller to print.
  std::vector<std::string> warnings;
};

/// The asset files of entries, each as the model file writes it, in order. Only files of the
/// working tree are uploaded: the repository's Git directory (ROOT/.git) is not part of it, and
/// a cloned repository must not be able to send the user's other files (the session, SSH keys,
/// credentials in .git/config) to the storage through links.
/// - an entry is made absolute against currentDirectory (not the model file's directory) and
///   cleaned; one that then lies outside repoRoot is refused, before anything is looked up:
///   "Asset "ENTRY" is outside the Git working tree ROOT";
/// - it is looked up following links; when that fails the error is the system's
///   ("stat PATH: no such file or directory");
/// - its real path (every link resolved) must lie in the working tree too: "Asset "ENTRY" points
///   to REAL, outside the Git working tree ROOT";
/// - a directory (or a link to one) contributes every file below it, depth first, the entries
///   of each directory in byte order of their names, without descending into links to
///   directories found on the way; links to files count as files, and each must resolve into
///   the working tree as above ("Asset "ENTRY/a/b.bin" points to ..."), or the whole collection
///   fails. What cannot be used inside it (a link whose target is missing, an unreadable
///   directory, a pipe, socket or device, the Git directory) is skipped with a warning line and
///   the walk goes on;
/// - anything else is taken as it is (MeasureAssets refuses what is not a regular file).
/// currentDirectory and repoRoot are absolute paths. Nothing is uploaded or changed here.
Result<CollectedAssets> CollectAssets(const std::vector<std::string>& entries,
                                      const std::string& currentDirectory,
                                      const std::string& repoRoot);

/// The same against the process's current directory and repo.root.
Result<CollectedAssets> CollectAssets(const std::vector<std::string>& entries, const Repo& repo);

}  // namespace nimbo
