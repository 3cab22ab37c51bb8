/*
 * Finds the repository around a directory and relates paths to its root. GetRepo walks upwards and
 * yields the Repo that IsIgnoredByGit and GetWorkingPath then take; GetWorkingRepo starts that
 * walk at the current directory. Relative paths are resolved against the process's current
 * directory at the time of the call, so changing directory in between changes what they mean.
 */
#include "repo/repo.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "repo/git_handles.h"
#include "util/slash_path.h"

namespace nimbo {
namespace {

struct GitLibrary {
  GitLibrary() { git_libgit2_init(); }
  ~GitLibrary() { git_libgit2_shutdown(); }
  GitLibrary(const GitLibrary&) = delete;
  GitLibrary& operator=(const GitLibrary&) = delete;
};

}  // namespace

Result<std::string> CurrentDirectory() {
  std::vector<char> buffer(PATH_MAX);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size())) return std::string(buffer.data());
    if (errno != ERANGE) return Fail(std::string("getwd: ") + std::strerror(errno));
    // ERANGE means the path did not fit; the buffer doubles until it does, so PATH_MAX is only the
    // starting size.
    buffer.resize(buffer.size() * 2);
  }
}

namespace {

// path made absolute against the current directory, cleaned.
Result<std::string> Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanSlashPath(path);
  auto cwd = CurrentDirectory();
  if (!cwd) return cwd;
  return CleanSlashPath(*cwd + "/" + path);
}

// The parent of a cleaned path: what comes before its last "/", cleaned; "." without any "/".
std::string Parent(const std::string& path) {
  // "/a/b" gives "/a". For "/a" the slash is at 0 and is kept, giving "/" rather than an empty
  // path.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanSlashPath(path.substr(0, slash + (slash == 0 ? 1 : 0)));
}

}  // namespace

// The function-local static is constructed once, on the first call, even with several threads, and
// destroyed at process exit.
void EnsureGitInit() { static GitLibrary library; }

Result<Repo> GetRepo(const std::string& repoPath) {
  EnsureGitInit();
  std::string path = CleanSlashPath(repoPath);
  for (;;) {
    git_repository* raw = nullptr;
    // Exactly this directory: a ".git" directory or file in it, or a bare repository. The walk
    // up is ours, so that the nearest repository wins and every step is one attempt.
    if (git_repository_open_ext(&raw, path.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) == 0) {
      // Takes ownership before Absolute can fail, so the early return still frees the repository.
      GitRepository repo(raw);
      auto absolute = Absolute(path);
      if (!absolute) return std::unexpected(absolute.error());
      return Repo{*absolute, std::move(repo)};
    }
    // Parent never gets past these two paths, so without this stop the loop would not end.
    if (path == "/" || path == ".") {
      return Fail("Nimbo must be used inside a git repository. \n\"" + path +
                  "\" is not a git repo. Run `git init` if you need one!");
    }
    path = Parent(path);
  }
}

Result<Repo> GetWorkingRepo() {
  auto cwd = CurrentDirectory();
  if (!cwd) return std::unexpected(cwd.error());
  return GetRepo(*cwd);
}

Result<bool> IsIgnoredByGit(const Repo& repo, const std::string& path) {
  int ignored = 0;
  if (git_ignore_path_is_ignored(&ignored, repo.git.get(), path.c_str()) != 0) {
    return Fail("cannot read the ignore rules for " + path + ": " + GitErrorText());
  }
  return ignored != 0;
}

std::string GetWorkingPath(const std::string& path, const Repo& repo) {
  auto target = Absolute(path);
  if (!target || repo.root.empty() || repo.root[0] != '/') return "";
  // Comparing whole elements keeps "/r/ab" from passing as something below "/r/a".
  std::vector<std::string_view> base = SlashPathElements(repo.root);
  std::vector<std::string_view> to = SlashPathElements(*target);
  std::size_t common = 0;
  while (common < base.size() && common < to.size() && base[common] == to[common]) ++common;
  std::string relative;
  // One ".." for each root element that is not shared: root "/r/a" and target "/r/b/c" share "r",
  // which gives ".." and then "../b/c".
  for (std::size_t i = common; i < base.size(); ++i) relative += relative.empty() ? ".." : "/..";
  for (std::size_t i = common; i < to.size(); ++i) {
    if (!relative.empty()) relative += '/';
    relative += to[i];
  }
  return relative.empty() ? "." : relative;
}

}  // namespace nimbo
