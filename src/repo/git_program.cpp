/*
 * Runs git as a child process and turns its standard error and wait status into one result. Both
 * StartGitPush and RunGit build an environment, start the child through GitOptions and leave its
 * error pipe to ReadGitErrors, which feeds GitErrorLines; GitOutcome then picks the text of a
 * failure. RunGit does all of this in one call, while StartGitPush hands the running child back,
 * so its caller has to read, wait and ask for the outcome itself.
 */
#include "repo/git_program.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "util/run_time_settings.h"
#include "util/text.h"

namespace nimbo {
namespace {

// Variables that point git at another repository, object store, index or namespace than the
// one libgit2 opened; git sets them itself for hooks and aliases, so a push started from one
// would otherwise work on whatever they name.
constexpr const char* kRepositoryVariables[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE",
    "GIT_PREFIX",
};

// Standard input is null, so git cannot wait for typed input. Standard error has to be a pipe
// because ReadGitErrors reads it.
ChildOptions GitOptions(const GitPlace& place, std::vector<std::string> environment) {
  ChildOptions options;
  options.directory = place.workTree;
  options.environment = std::move(environment);
  options.input = ChildStream::Null;
  options.output = ChildStream::Null;
  options.errors = ChildStream::Pipe;
  options.ownProcessGroup = true;
  options.endWithParent = true;
  return options;
}

}  // namespace

std::vector<std::string> GitEnvironment(std::vector<std::string> env, const std::string& gitDir) {
  for (const char* name : kRepositoryVariables) UnsetEnv(env, name);
  SetEnv(env, "GIT_DIR", gitDir);
  SetEnv(env, "GIT_TERMINAL_PROMPT", "0");
  SetEnv(env, "GIT_ASKPASS", "");  // empty: no askpass program, not even SSH_ASKPASS's
  SetEnv(env, "LC_ALL", "C");
  UnsetEnv(env, "LANGUAGE");
  // A variable that is set but empty counts as unset, so an empty first setting still lets the
  // second one through.
  const auto nonEmpty = [&](RunTimeSetting setting) {
    auto v = FindEnv(env, VariableName(setting));
    return v && !v->empty() ? v : std::nullopt;
  };
  if (auto ca = nonEmpty(RunTimeSetting::kSslCertFile)) {
    SetEnv(env, "GIT_SSL_CAINFO", std::string(*ca));
  } else if (auto bundle = nonEmpty(RunTimeSetting::kCurlCaBundle)) {
    SetEnv(env, "GIT_SSL_CAINFO", std::string(*bundle));
  }
  return env;
}

std::vector<std::string> GitPushEnvironment(std::vector<std::string> env, const std::string& gitDir,
                                            const std::string& authorization) {
  env = GitEnvironment(std::move(env), gitDir);
  // The user's own environment configuration keeps its entries; ours follow.
  long count = 0;
  const std::string_view countVariable = VariableName(RunTimeSetting::kGitConfigCount);
  // New entries are numbered from the existing count: with a count of 2 they take numbers 2 and 3,
  // and the count becomes 4. A count that is negative or not wholly a number, such as "2x", is
  // taken as 0, so numbering starts afresh.
  if (auto existing = FindEnv(env, countVariable)) {
    auto [end, ec] = std::from_chars(existing->data(), existing->data() + existing->size(), count);
    if (ec != std::errc() || end != existing->data() + existing->size() || count < 0) count = 0;
  }
  auto add = [&](std::string_view key, std::string_view value) {
    SetEnv(env, "GIT_CONFIG_KEY_" + std::to_string(count), key);
    SetEnv(env, "GIT_CONFIG_VALUE_" + std::to_string(count), value);
    ++count;
  };
  add("http.extraHeader", "Authorization: " + authorization);
  add("credential.helper", "");  // empty: no helper is asked for, or told about, credentials
  SetEnv(env, countVariable, std::to_string(count));
  return env;
}

// A chunk may stop in the middle of a line, so line_ carries the unfinished part over to the next
// call. Bytes beyond 4096 in a line are dropped, which bounds memory whatever git prints.
void GitErrorLines::Add(std::string_view chunk) {
  constexpr std::size_t kLongestLine = 4096;
  for (char c : chunk) {
    if (c == '\n' || c == '\r') {
      EndLine();
    } else if (line_.size() < kLongestLine) {
      line_ += c;
    }
  }
}

void GitErrorLines::EndLine() {
  std::string line = Trim(line_);
  line_.clear();
  if (line.empty()) return;
  // Each later match overwrites lastFailure_, whereas transportFailure_ keeps its first match.
  if (line.starts_with("fatal:") || line.starts_with("error:")) lastFailure_ = line;
  if (transportFailure_.empty() &&
      (line.starts_with("error: RPC failed") || line.starts_with("fatal: protocol error"))) {
    transportFailure_ = line;
  }
  lastLine_ = std::move(line);
}

std::string GitErrorLines::Failure() const {
  // Works on a copy, so that a last line without a line break counts too while the collector
  // itself stays unchanged and can take more chunks.
  GitErrorLines done = *this;
  done.EndLine();
  if (!done.transportFailure_.empty()) return done.transportFailure_;
  return done.lastFailure_.empty() ? done.lastLine_ : done.lastFailure_;
}

Result<ChildProcess> StartGitPush(const GitPlace& place, const std::string& commitId,
                                  const std::string& authorization, const std::string& url) {
  // The source side is the bare commit id, so no local branch has to exist; the leading "+" forces
  // the update.
  const std::string refspec = "+" + commitId + ":refs/heads/" + commitId;
  // --no-verify keeps the user's pre-push hook out; the user's push settings must not add
  // tags, submodules or a signature to what the service receives.
  return ChildProcess::Start(
      {"git", "push", "-q", "--no-verify", "--no-follow-tags", "--no-signed",
       "--no-recurse-submodules", url, refspec},
      GitOptions(place, GitPushEnvironment(CurrentEnvironment(), place.gitDir, authorization)));
}

// Has to run before the wait for git's end: a child that fills the pipe blocks until somebody
// reads it. A read error other than EINTR ends the loop just as end of file does, keeping the
// lines collected so far.
GitErrorLines ReadGitErrors(const ChildProcess& git) {
  GitErrorLines errors;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(git.errors(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    errors.Add(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return errors;
}

Result<> GitOutcome(std::string_view command, int waitStatus, const GitErrorLines& errors) {
  if (WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) return {};
  std::string failure = errors.Failure();
  // Reached when git printed nothing but blank lines, for example because a signal killed it.
  if (failure.empty()) {
    failure = "git " + std::string(command) + " ended with " + DescribeWaitStatus(waitStatus);
  }
  return Fail(failure);
}

Result<> RunGit(const GitPlace& place, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto git = ChildProcess::Start(
      argv, GitOptions(place, GitEnvironment(CurrentEnvironment(), place.gitDir)));
  if (!git) return std::unexpected(git.error());
  const GitErrorLines errors = ReadGitErrors(*git);
  return GitOutcome(args.empty() ? "" : args.front(), git->Wait(), errors);
}

}  // namespace nimbo
