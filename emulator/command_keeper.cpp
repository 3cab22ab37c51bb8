#include "command_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "common/state_directory.h"
#include "util/os_error.h"
#include "util/process.h"
#include "util/process_tree.h"
#include "util/program_lookup.h"

namespace nimbo::emulator {

namespace {

using Clock = std::chrono::steady_clock;

// How often the keeper looks whether what the command left has ended: those are not its
// children, so no signal tells it.
constexpr std::chrono::milliseconds kLeftoverPoll{50};

// The messages between exec and the keeper: a kind, the payload's size, the payload.
enum Kind : char {
  kRun = 'R',      // exec -> keeper: the temporary state, then the environment, each ending in NUL
  kSignal = 'S',   // exec -> keeper: a stop signal's number
  kStarted = 'O',  // keeper -> exec: the command runs
  kFailed = 'F',   // keeper -> exec: exec's exit status, NUL, why the command cannot start
  kEnded = 'E',    // keeper -> exec: the command's wait status
};

struct Message {
  char kind = 0;
  std::string payload;
};

bool WriteWhole(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadWhole(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool Send(int fd, Kind kind, std::string_view payload) {
  char head[1 + sizeof(std::uint32_t)];
  head[0] = kind;
  const auto size = static_cast<std::uint32_t>(payload.size());
  std::memcpy(head + 1, &size, sizeof size);
  return WriteWhole(fd, head, sizeof head) && WriteWhole(fd, payload.data(), payload.size());
}

// The next message; nothing at the end of the line (the other side is gone) or on a failure.
std::optional<Message> Receive(int fd) {
  char head[1 + sizeof(std::uint32_t)];
  if (!ReadWhole(fd, head, sizeof head)) return std::nullopt;
  std::uint32_t size = 0;
  std::memcpy(&size, head + 1, sizeof size);
  Message message{head[0], std::string(size, '\0')};
  if (!ReadWhole(fd, message.payload.data(), size)) return std::nullopt;
  return message;
}

int NumberIn(std::string_view text) {
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// The texts of a payload, each ending in NUL.
std::vector<std::string> TextsIn(std::string_view payload) {
  std::vector<std::string> texts;
  while (!payload.empty()) {
    const std::size_t end = payload.find('\0');
    texts.emplace_back(payload.substr(0, end));
    payload.remove_prefix(end == std::string_view::npos ? payload.size() : end + 1);
  }
  return texts;
}

// The keeper's side: everything here runs in the forked copy of exec, which has one thread.
class Keeper {
 public:
  Keeper(std::vector<std::string> command, std::chrono::milliseconds grace, FileDescriptor control,
         FileDescriptor report)
      : command_(std::move(command)),
        grace_(grace),
        control_(std::move(control)),
        report_(std::move(report)) {}

  [[noreturn]] void Run() {
    SetUp();
    std::optional<Message> run = Receive(control_.get());
    if (!run || run->kind != kRun) ::_exit(0);  // exec ended before the command was to start
    std::vector<std::string> texts = TextsIn(run->payload);
    temporaryState_ = texts.front();
    texts.erase(texts.begin());
    StartCommand(texts);
    for (;;) {
      CollectEnded();
      if (status_) EndLeftovers();
      if (killAt_ && Clock::now() >= *killAt_) Kill(SIGKILL);
      Wait();
    }
  }

 private:
  void SetUp() {
    // Orphans among the command's processes become ours, wherever they moved to.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(1);
    // The stop signals of a terminal or of a kill of exec's process group reach us too; we end
    // only through exec, as its command's keeper. Ended children are read from a descriptor.
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) sigaddset(&held, sig);
    ::sigprocmask(SIG_BLOCK, &held, nullptr);
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    ended_ = FileDescriptor(::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK));
    ::signal(SIGPIPE, SIG_IGN);
  }

  void StartCommand(const std::vector<std::string>& environment) {
    if (std::optional<UnrunnableCommand> unrunnable = CheckCommandRuns(command_)) {
      ReportFailure(unrunnable->exitStatus, unrunnable->message);
    }
    ChildOptions options;
    options.environment = environment;
    options.input = ChildStream::Inherit;
    options.endWithParent = true;  // should we be killed, the command goes too
    options.onlyStandardStreams = true;
    Result<ChildProcess> started = ChildProcess::Start(command_, options);
    if (!started) ReportFailure(126, started.error().message);  // found, yet it cannot run
    commandProcess_ = std::move(*started);
    Send(report_.get(), kStarted, "");
  }

  [[noreturn]] void ReportFailure(int exitStatus, const std::string& message) {
    Send(report_.get(), kFailed, std::to_string(exitStatus) + '\0' + message);
    ::_exit(0);
  }

  // Collects every child that has ended: the command (its status kept) and the orphans.
  void CollectEnded() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
      if (info.si_pid == commandProcess_.pid()) {
        status_ = commandProcess_.Wait();
      } else {
        ::waitpid(info.si_pid, nullptr, 0);
      }
    }
  }

  // The command has ended: what it left gets SIGTERM (each process once, as it is found) and,
  // once the grace period has passed, SIGKILL. When nothing is left, exec learns the status.
  void EndLeftovers() {
    const std::vector<pid_t> left = LiveDescendants(::getpid());
    if (left.empty()) {
      // What ended since the last look is ours to collect: only then is nothing of it left.
      CollectEnded();
      Send(report_.get(), kEnded, std::to_string(*status_));
      ::_exit(0);
    }
    if (!killAt_) killAt_ = Clock::now() + grace_;
    for (pid_t pid : left) {
      if (!terminated_.insert(pid).second) continue;
      ::kill(pid, SIGTERM);
      ::kill(pid, SIGCONT);  // a stopped process would not see the SIGTERM until continued
    }
  }

  void Kill(int sig) {
    for (pid_t pid : LiveDescendants(::getpid())) ::kill(pid, sig);
  }

  // Waits for a message from exec, an ended child, the end of the grace period, or (while
  // leftovers end) the next look at them.
  void Wait() {
    int timeout = -1;
    if (status_) {
      timeout = static_cast<int>(kLeftoverPoll.count());
    } else if (killAt_) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*killAt_ - Clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0) + 1);
    }
    pollfd fds[2] = {{control_.get(), POLLIN, 0}, {ended_.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) <= 0) return;
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      while (::read(ended_.get(), &info, sizeof info) > 0) {
      }
    }
    if (fds[0].revents == 0) return;
    std::optional<Message> message = Receive(control_.get());
    if (!message) ExecEnded();
    if (message->kind == kSignal) {
      commandProcess_.Signal(NumberIn(message->payload));
      if (!killAt_) killAt_ = Clock::now() + grace_;
    }
  }

  // exec has died (or ended without waiting for us): everything of the command goes at once,
  // and so does exec's temporary state, once exec has let go of it.
  [[noreturn]] void ExecEnded() {
    for (;;) {
      const std::vector<pid_t> left = LiveDescendants(::getpid());
      if (left.empty()) break;
      for (pid_t pid : left) ::kill(pid, SIGKILL);
      ::usleep(10'000);
      CollectEnded();
    }
    CollectEnded();
    if (!temporaryState_.empty()) RemoveEndedTemporaryState(temporaryState_, true);
    ::_exit(0);
  }

  const std::vector<std::string> command_;
  const std::chrono::milliseconds grace_;
  FileDescriptor control_, report_, ended_;
  std::filesystem::path temporaryState_;
  ChildProcess commandProcess_;
  std::optional<int> status_;  // the command's wait status, once it has ended
  std::optional<Clock::time_point> killAt_;
  std::set<pid_t> terminated_;
};

}  // namespace

std::optional<UnrunnableCommand> CheckCommandRuns(const std::vector<std::string>& command) {
  const std::string& program = command.front();
  const std::string shown = "exec: \"" + program + "\": ";
  if (program.find('/') == std::string::npos) {
    if (!FindOnPath(program).empty()) return std::nullopt;
    return UnrunnableCommand{127, shown + "executable file not found in $PATH"};
  }
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) {
    const int err = errno;
    return UnrunnableCommand{err == ENOENT || err == ENOTDIR ? 127 : 126,
                             shown + SystemErrorText(err)};
  }
  if (S_ISDIR(info.st_mode)) return UnrunnableCommand{126, shown + SystemErrorText(EISDIR)};
  if (::access(program.c_str(), X_OK) != 0) {
    return UnrunnableCommand{126, shown + SystemErrorText(errno)};
  }
  return std::nullopt;
}

Result<CommandKeeper> CommandKeeper::Fork(const std::vector<std::string>& command,
                                          std::chrono::milliseconds grace) {
  int toKeeper[2], fromKeeper[2];
  if (::pipe2(toKeeper, O_CLOEXEC) != 0) return Fail(PathError("make", "a pipe", errno));
  FileDescriptor controlRead(toKeeper[0]), controlWrite(toKeeper[1]);
  if (::pipe2(fromKeeper, O_CLOEXEC) != 0) return Fail(PathError("make", "a pipe", errno));
  FileDescriptor reportRead(fromKeeper[0]), reportWrite(fromKeeper[1]);
  // What stdio holds would be written twice, by both copies.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Fail("cannot start the keeper of the command: " + SystemErrorText(errno));
  if (pid == 0) {
    controlWrite.Reset();
    reportRead.Reset();
    Keeper(command, grace, std::move(controlRead), std::move(reportWrite)).Run();
  }
  return CommandKeeper(pid, std::move(controlWrite), std::move(reportRead));
}

CommandKeeper::CommandKeeper(CommandKeeper&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      control_(std::move(other.control_)),
      report_(std::move(other.report_)) {}

CommandKeeper::~CommandKeeper() {
  if (pid_ <= 0) return;
  control_.Reset();
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<> CommandKeeper::Start(const std::vector<std::string>& environment,
                              const std::filesystem::path& temporaryState, int& failureStatus) {
  std::string payload = temporaryState.string() + '\0';
  for (const std::string& entry : environment) payload += entry + '\0';
  std::optional<Message> answer;
  if (Send(control_.get(), kRun, payload)) answer = Receive(report_.get());
  if (answer && answer->kind == kStarted) return {};
  if (answer && answer->kind == kFailed) {
    const std::vector<std::string> texts = TextsIn(answer->payload);
    failureStatus = NumberIn(texts.front());
    return Fail(texts.size() > 1 ? texts[1] : std::string());
  }
  return Fail("the keeper of the command ended before the command started");
}

void CommandKeeper::PassSignal(int sig) { Send(control_.get(), kSignal, std::to_string(sig)); }

Result<int> CommandKeeper::CommandStatus() {
  std::optional<Message> ended = Receive(report_.get());
  if (!ended || ended->kind != kEnded) {
    return Fail("the keeper of the command ended without the command's status");
  }
  return NumberIn(ended->payload);
}

}  // namespace nimbo::emulator
