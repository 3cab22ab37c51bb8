// Watching a tree of folders for changes to its files (inotify): every folder below the root is
// watched, each new one from the moment it appears, except those the caller leaves out.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo {

/// What changed in the tree since the last look.
struct TreeChanges {
  /// The files (and links) written, made, moved or removed, and the folders moved away,
  /// "/"-separated and relative to the root, in the order seen; a name may repeat. A folder
  /// made or moved in counts as the files in it.
  std::vector<std::string> paths;
  /// The kernel dropped events (its queue overflowed): more changed than `paths` says.
  bool lost = false;
  /// Folders that appeared but cannot be watched, each in a line ("cannot watch a/b: reason").
  std::vector<std::string> problems;
};

class TreeWatch {
 public:
  /// Whether a path below the root ("/"-separated, relative to it) is left out; a folder left
  /// out is not watched, nor anything below it.
  using LeaveOut = std::function<bool(const std::string& relativePath, bool isFolder)>;

  /// Watches `root` and every folder below it that `leaveOut` keeps, symbolic links not
  /// followed. Fails with "cannot watch PATH: reason" (the system's limit of watches reached
  /// among them).
  static Result<TreeWatch> Open(std::string root, LeaveOut leaveOut);

  /// Readable when changes are waiting, for poll beside other events.
  int fd() const { return inotify_.get(); }
  /// The changes waiting, without waiting for any. A new folder is watched from now on, and the
  /// files already in it count as changed (they may have arrived before its watch).
  TreeChanges ReadChanges();

 private:
  TreeWatch(FileDescriptor inotify, std::string root, LeaveOut leaveOut)
      : inotify_(std::move(inotify)), root_(std::move(root)), leaveOut_(std::move(leaveOut)) {}

  // Watches the folder at `relative` ("" for the root) and those below it; the files found in
  // them go into `found` when it is given. Fails on the first folder that cannot be watched.
  Result<> WatchFolders(const std::string& relative, std::vector<std::string>* found);
  std::string FullPath(const std::string& relative) const;
  // Ends the watches of the folder at `relative` and of those below it.
  void ForgetFolders(const std::string& relative);

  FileDescriptor inotify_;
  std::string root_;
  LeaveOut leaveOut_;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> relative path
};

}  // namespace nimbo
