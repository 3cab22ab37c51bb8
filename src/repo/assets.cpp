#include "repo/assets.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "util/os_error.h"
#include "util/quote.h"

namespace nimbo {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

// absolute (a cleaned absolute path) relative to root, or nothing when it lies outside root.
std::optional<std::string> RelativeTo(const std::string& root, const std::string& absolute) {
  if (absolute == root) return ".";
  const std::string prefix = root == "/" ? root : root + "/";
  if (!absolute.starts_with(prefix)) return std::nullopt;
  return absolute.substr(prefix.size());
}

std::string Join(const std::string& relative, const std::string& name) {
  return relative == "." ? name : relative + "/" + name;
}

class Walk {
 public:
  explicit Walk(CollectedAssets& out) : out_(out) {}

  // Below the directory at absolute (relative: its path from the repository root), depth first.
  void Directory(const std::string& absolute, const std::string& relative) {
    nimbo::Directory dir(::opendir(absolute.c_str()));
    if (!dir) {
      Skip(relative, PathError("open", absolute, errno));
      return;
    }
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
      errno = 0;
    }
    if (errno != 0) {
      Skip(relative, PathError("readdir", absolute, errno));
      return;
    }
    std::sort(names.begin(), names.end());  // byte order
    for (const auto& name : names) Entry(absolute + "/" + name, Join(relative, name));
  }

 private:
  void Entry(const std::string& absolute, const std::string& relative) {
    struct stat own {};
    if (::lstat(absolute.c_str(), &own) != 0)
      return Skip(relative, PathError("lstat", absolute, errno));
    if (S_ISDIR(own.st_mode)) return Directory(absolute, relative);
    struct stat target {};
    if (::stat(absolute.c_str(), &target) != 0) {
      return Skip(relative, PathError("stat", absolute, errno));
    }
    if (S_ISDIR(target.st_mode)) return;  // a link to a directory: not followed
    if (!S_ISREG(target.st_mode)) return Skip(relative, "not a regular file");
    out_.paths.push_back(relative);
  }

  void Skip(const std::string& relative, const std::string& reason) {
    out_.warnings.push_back("Skipping asset " + relative + ": " + reason);
  }

  CollectedAssets& out_;
};

}  // namespace

Result<CollectedAssets> CollectAssets(const std::vector<std::string>& entries,
                                      const std::string& currentDirectory,
                                      const std::string& repoRoot) {
  const std::string root = CleanSlashPath(repoRoot);
  CollectedAssets out;
  Walk walk(out);
  for (const auto& entry : entries) {
    const std::string absolute =
        CleanSlashPath(entry.starts_with("/") ? entry : currentDirectory + "/" + entry);
    // Only files of the working tree have a place under the commit in the storage.
    auto relative = RelativeTo(root, absolute);
    if (!relative) {
      return Fail("Asset " + Quote(entry) + " is outside the Git working tree " + root);
    }
    struct stat info {};
    if (::stat(absolute.c_str(), &info) != 0) return Fail(PathError("stat", absolute, errno));
    if (S_ISDIR(info.st_mode)) {
      // A named directory is walked even when the name is a link to it.
      walk.Directory(absolute, *relative);
    } else {
      out.paths.push_back(*relative);
    }
  }
  return out;
}

Result<CollectedAssets> CollectAssets(const std::vector<std::string>& entries, const Repo& repo) {
  auto cwd = CurrentDirectory();
  if (!cwd) return std::unexpected(cwd.error());
  return CollectAssets(entries, *cwd, repo.root);
}

}  // namespace nimbo
