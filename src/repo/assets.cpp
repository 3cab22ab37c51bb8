#include "repo/assets.h"

#include <dirent.h>
#include <stdlib.h>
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

constexpr std::string_view kGitDirectory = ".git";

// absolute (a cleaned absolute path) relative to root, or nothing when it lies outside root.
std::optional<std::string> RelativeTo(const std::string& root, const std::string& absolute) {
  if (absolute == root) return ".";
  const std::string prefix = root == "/" ? root : root + "/";
  if (!absolute.starts_with(prefix)) return std::nullopt;
  return absolute.substr(prefix.size());
}

bool InGitDirectory(const std::string& relative) {
  return relative == kGitDirectory || relative.starts_with(std::string(kGitDirectory) + "/");
}

// absolute relative to the working tree at root: nothing when it lies outside root or in its
// Git directory.
std::optional<std::string> InWorkingTree(const std::string& root, const std::string& absolute) {
  auto relative = RelativeTo(root, absolute);
  if (!relative || InGitDirectory(*relative)) return std::nullopt;
  return relative;
}

// A name below a directory's path, the path "." left out.
std::string Join(const std::string& directory, const std::string& name) {
  return directory == "." ? name : directory + "/" + name;
}

// path with every link resolved; the lexical path when that cannot be had (the lookup just
// before succeeded, so only a race gets here).
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  return real ? std::string(real.get()) : path;
}

// Where the working tree lies, for the lexical check and for the check of resolved links.
struct WorkingTree {
  std::string root;      // as given, cleaned
  std::string realRoot;  // with its links resolved

  // The refusal of a file whose links lead out of the working tree; none when it stays inside.
  Result<> CheckTarget(const std::string& absolute, const std::string& shown) const {
    const std::string real = RealPath(absolute);
    if (InWorkingTree(realRoot, real)) return {};
    return Fail("Asset " + Quote(shown) + " points to " + real + ", outside the Git working tree " +
                root);
  }
};

class Walk {
 public:
  Walk(const WorkingTree& tree, CollectedAssets& out) : tree_(tree), out_(out) {}

  // Below the directory at absolute (relative: its path from the repository root; shown: its
  // path as the model file's entry leads to it), depth first.
  Result<> Directory(const std::string& absolute, const std::string& relative,
                     const std::string& shown) {
    nimbo::Directory dir(::opendir(absolute.c_str()));
    if (!dir) {
      Skip(relative, PathError("open", absolute, errno));
      return {};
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
      return {};
    }
    std::sort(names.begin(), names.end());  // byte order
    for (const auto& name : names) {
      auto entry = Entry(absolute + "/" + name, Join(relative, name), Join(shown, name));
      if (!entry) return entry;
    }
    return {};
  }

 private:
  Result<> Entry(const std::string& absolute, const std::string& relative,
                 const std::string& shown) {
    if (InGitDirectory(relative)) {
      Skip(relative, "the Git directory is not part of the working tree");
      return {};
    }
    struct stat own {};
    if (::lstat(absolute.c_str(), &own) != 0) {
      Skip(relative, PathError("lstat", absolute, errno));
      return {};
    }
    if (S_ISDIR(own.st_mode)) return Directory(absolute, relative, shown);
    struct stat target {};
    if (::stat(absolute.c_str(), &target) != 0) {
      Skip(relative, PathError("stat", absolute, errno));
      return {};
    }
    if (S_ISDIR(target.st_mode)) return {};  // a link to a directory: not followed
    if (!S_ISREG(target.st_mode)) {
      Skip(relative, "not a regular file");
      return {};
    }
    if (S_ISLNK(own.st_mode)) {
      if (auto inside = tree_.CheckTarget(absolute, shown); !inside) return inside;
    }
    out_.paths.push_back(relative);
    return {};
  }

  void Skip(const std::string& relative, const std::string& reason) {
    out_.warnings.push_back("Skipping asset " + relative + ": " + reason);
  }

  const WorkingTree& tree_;
  CollectedAssets& out_;
};

}  // namespace

Result<CollectedAssets> CollectAssets(const std::vector<std::string>& entries,
                                      const std::string& currentDirectory,
                                      const std::string& repoRoot) {
  WorkingTree tree;
  tree.root = CleanSlashPath(repoRoot);
  tree.realRoot = RealPath(tree.root);
  CollectedAssets out;
  Walk walk(tree, out);
  for (const auto& entry : entries) {
    const std::string absolute =
        CleanSlashPath(entry.starts_with("/") ? entry : currentDirectory + "/" + entry);
    // Only files of the working tree have a place under the commit in the storage.
    auto relative = InWorkingTree(tree.root, absolute);
    if (!relative) {
      return Fail("Asset " + Quote(entry) + " is outside the Git working tree " + tree.root);
    }
    struct stat info {};
    if (::stat(absolute.c_str(), &info) != 0) return Fail(PathError("stat", absolute, errno));
    if (auto inside = tree.CheckTarget(absolute, entry); !inside) {
      return std::unexpected(inside.error());
    }
    if (S_ISDIR(info.st_mode)) {
      // A named directory is walked even when the name is a link to it.
      auto walked = walk.Directory(absolute, *relative, CleanSlashPath(entry));
      if (!walked) return std::unexpected(walked.error());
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
