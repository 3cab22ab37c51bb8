#include "git_helpers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "repo/repo.h"
#include "test_support.h"
#include "util/process.h"

namespace nimbo::testing {
namespace {

Environment GitEnvironment() {
  Environment env = Environment::Inherited();
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_COUNT"}) {
    env.Unset(name);
  }
  return env.Set({{"GIT_CONFIG_NOSYSTEM", "1"},
                  {"GIT_CONFIG_GLOBAL", "/dev/null"},
                  {"GIT_AUTHOR_NAME", "Test"},
                  {"GIT_AUTHOR_EMAIL", "test@example.com"},
                  {"GIT_COMMITTER_NAME", "Test"},
                  {"GIT_COMMITTER_EMAIL", "test@example.com"},
                  {"LC_ALL", "C"}});
}

}  // namespace

std::string Git(const std::string& dir, const std::vector<std::string>& args,
                const std::string& input) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.directory = dir;
  options.environment = GitEnvironment();
  options.input = ChildStream::Pipe;
  options.output = ChildStream::Pipe;
  auto child = ChildProcess::Start(argv, options);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return "";
  }
  // Small inputs only: all of it is written before the output is read.
  for (std::size_t done = 0; done < input.size();) {
    ssize_t n = ::write(child->input(), input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  child->CloseInput();
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(child->output(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  const int status = child->Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& a : args) command += " " + a;
    ADD_FAILURE() << "git" << command << " in " << dir << ": " << DescribeWaitStatus(status);
    return "";
  }
  return out;
}

int GitStatus(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildOptions options;
  options.directory = dir;
  options.environment = GitEnvironment();
  options.output = ChildStream::Null;
  options.errors = ChildStream::Null;
  auto child = ChildProcess::Start(argv, options);
  if (!child) return -1;
  const int status = child->Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::map<std::string, std::string> RepositoryState(const std::string& gitDir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> state;
  for (const char* file : {"index", "HEAD", "packed-refs", "config", "FETCH_HEAD"}) {
    if (fs::exists(gitDir + "/" + file)) state[file] = ReadFile(gitDir + "/" + file);
  }
  for (const char* dir : {"refs", "logs"}) {
    if (!fs::exists(gitDir + "/" + dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(gitDir + "/" + dir)) {
      const std::string relative = fs::relative(e.path(), gitDir).string();
      state[relative] = e.is_directory() ? "(directory)" : ReadFile(e.path().string());
    }
  }
  return state;
}

std::string NewWorkingTree(const std::string& dir) {
  EnsureGitInit();
  const std::string root = std::filesystem::canonical(dir).string() + "/proj";
  std::filesystem::create_directories(root);
  Git(root, {"init", "-q", "-b", "main"});
  return root;
}

}  // namespace nimbo::testing
