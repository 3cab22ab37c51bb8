// The user's Git working tree: finding the repository that holds a directory, and where a
// directory lies relative to its root.
#pragma once

#include <git2.h>

#include <memory>
#include <string>

#include "util/error.h"
#include "util/slash_path.h"

namespace nimbo {

/// Initialises libgit2 once for the process and shuts it down at exit; every user of libgit2
/// calls it first (cheap after the first call).
void EnsureGitInit();

struct GitRepositoryDeleter {
  void operator()(git_repository* repo) const { git_repository_free(repo); }
};
using GitRepository = std::unique_ptr<git_repository, GitRepositoryDeleter>;

/// An open repository and the root of its working tree. Created only by GetRepo; lives as long
/// as the command.
struct Repo {
  std::string root;   // absolute; the directory that holds ".git" (or the bare repository)
  GitRepository git;  // owned; has a working tree unless the repository is bare
};

/// The nearest repository holding repoPath: opens it at the cleaned path, then at each parent
/// (the part before the last "/"; "." for a path without "/") until one opens. Fails naming the
/// last path tried, "/" or ".", when none does.
Result<Repo> GetRepo(const std::string& repoPath);

/// The current directory, absolute; "getwd: reason" when it cannot be had (it was removed).
Result<std::string> CurrentDirectory();

/// GetRepo of the current directory.
Result<Repo> GetWorkingRepo();

/// Whether Git leaves `path` ("/"-separated, relative to the working tree's root) out of the
/// repository by its ignore rules (.gitignore files, .git/info/exclude, core.excludesFile); a
/// path inside an ignored folder is ignored too. Fails with "cannot read the ignore rules for
/// PATH: reason".
Result<bool> IsIgnoredByGit(const Repo& repo, const std::string& path);

/// path made absolute against the current directory and expressed relative to repo.root: "." for
/// the root, "a/b" below it, "../x" outside it; empty when no relative path can be formed.
std::string GetWorkingPath(const std::string& path, const Repo& repo);

}  // namespace nimbo
