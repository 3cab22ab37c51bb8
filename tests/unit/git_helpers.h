// Real Git repositories for the unit tests: the `git` program run in a private environment (no
// system or user configuration, a fixed author), and reads of the files a snapshot or a push
// must leave as they were.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace nimbo::testing {

/// Runs git with args in dir, input on its standard input, and returns its standard output; the
/// test fails (and the output is empty) when git does not exit with status 0.
std::string Git(const std::string& dir, const std::vector<std::string>& args,
                const std::string& input = "");

/// A new, empty working tree dir + "/proj" (branch main) made with `git init`; its absolute,
/// symlink-free path. libgit2 is initialised for the test that uses it.
std::string NewWorkingTree(const std::string& dir);

/// The exit status of git with args in dir, its standard output and error discarded.
int GitStatus(const std::string& dir, const std::vector<std::string>& args);

/// The bytes of the index file, HEAD, packed-refs, the configuration and every file under
/// refs/ and logs/ of the repository whose .git directory is gitDir, by path.
std::map<std::string, std::string> RepositoryState(const std::string& gitDir);

}  // namespace nimbo::testing
