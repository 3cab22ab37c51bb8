#include "driver_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "process_records.h"
#include "sandbox_command.h"
#include "util/os_error.h"
#include "util/program_lookup.h"

namespace nimbo::emulator {
namespace {

using std::chrono::milliseconds;

// The descriptors bwrap gets beside the socket: its reports, and the wait before the driver.
constexpr int kStatusFd = 4;
constexpr int kBlockFd = 5;
// How long bwrap may take to make the sandbox (a few milliseconds, unless the machine is very
// busy) before the start is given up.
constexpr milliseconds kSandboxLimit{30000};

struct Pipe {
  FileDescriptor read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("cannot make a pipe: " + SystemErrorText(errno));
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Reads fd up to a line break, its end, or the limit; what came.
std::string ReadLine(int fd, milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string line;
  char c;
  while (line.size() < 4096) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

// The last line of what fd still holds (bwrap's error, once it has ended).
std::string LastLineOf(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

Result<> Limit(pid_t pid, int resource, std::uint64_t value, const char* what) {
  const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
  if (::prlimit(pid, static_cast<__rlimit_resource>(resource), &limit, nullptr) != 0) {
    return Fail(std::string("cannot limit the sandbox's ") + what + ": " + SystemErrorText(errno));
  }
  return {};
}

Result<> Record(const DriverStart& start, pid_t pid, bool group, std::string pidsGroup = {}) {
  const std::optional<ProcessFacts> facts = ReadProcessFacts(pid);
  if (!facts) return Fail("the driver's process " + std::to_string(pid) + " ended at once");
  return WriteProcessRecord(
      start.recordPath, {start.key, pid, group, facts->startTicks, BootId(), std::move(pidsGroup)});
}

// The driver program runs behind a shell (HandingOverTheSocket): one that is missing is found out
// here, in the words ChildProcess::Start uses, rather than as the shell's "not found".
Result<> CheckProgram(const std::string& program) {
  if (program.find('/') == std::string::npos) {
    if (FindOnPath(program).empty()) {
      return Fail("exec: \"" + program + "\": executable file not found in $PATH");
    }
  } else if (::access(program.c_str(), X_OK) != 0) {
    return Fail("exec: \"" + program + "\": " + SystemErrorText(errno));
  }
  return {};
}

FileDescriptor ProcessDescriptor(pid_t pid) {
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

}  // namespace

Result<DriverProcess> DriverProcess::Start(const DriverStart& start) {
  if (start.command.empty()) return Fail("exec: no program to run");
  if (Result<> found = CheckProgram(start.command[0]); !found) {
    return std::unexpected(found.error());
  }
  ChildOptions options;
  options.output = ChildStream::Pipe;
  options.errors = ChildStream::Pipe;
  // A Ctrl-C on the emulator's terminal is the emulator's to handle, not the driver's.
  options.ownProcessGroup = true;
  // The deployment's thread lives until the driver has been collected.
  options.endWithParent = true;
  // Nothing of the emulator's (its connections, its files) but what it hands on.
  options.onlyStandardStreams = true;
  options.handedDescriptors = {{start.socket, kHandedSocketFd}};
  return start.sandbox != nullptr ? StartInSandbox(start, std::move(options))
                                  : StartAlone(start, std::move(options));
}

Result<DriverProcess> DriverProcess::StartAlone(const DriverStart& start, ChildOptions options) {
  DriverProcess driver;
  driver.recordPath_ = start.recordPath;
  std::vector<std::string> environment = CurrentEnvironment();
  for (const auto& [name, value] : start.environment) SetEnv(environment, name, value);
  SetEnv(environment, kListenFdsVariable.first, kListenFdsVariable.second);
  options.environment = std::move(environment);
  options.directory = start.folder;
  options.addressSpaceLimitBytes = start.memoryBytes;
  Result<ChildProcess> child = ChildProcess::Start(HandingOverTheSocket(start.command), options);
  if (!child) return std::unexpected(child.error());
  driver.child_ = *std::move(child);
  driver.ended_ = ProcessDescriptor(driver.child_.pid());
  if (Result<> recorded = Record(start, driver.child_.pid(), true); !recorded) {
    return std::unexpected(recorded.error());
  }
  return driver;
}

Result<DriverProcess> DriverProcess::StartInSandbox(const DriverStart& start,
                                                    ChildOptions options) {
  DriverProcess driver;
  driver.recordPath_ = start.recordPath;
  const SandboxSettings& sandbox = *start.sandbox;
  auto status = MakePipe();
  if (!status) return std::unexpected(status.error());
  auto block = MakePipe();
  if (!block) return std::unexpected(block.error());
  SandboxPlan plan;
  plan.bwrap = sandbox.bwrap;
  plan.folder = start.folder;
  plan.hidden = sandbox.hidden;
  plan.readable = sandbox.readable;
  plan.tmpBytes = start.tmpBytes;
  plan.shmBytes = start.shmBytes;
  plan.environment = {{"PATH", sandbox.searchPath}, {"HOME", "/tmp"}, {"LANG", "C.UTF-8"}};
  for (const auto& variable : start.environment) plan.environment.push_back(variable);
  plan.environment.emplace_back(kListenFdsVariable.first, kListenFdsVariable.second);
  plan.statusFd = kStatusFd;
  plan.blockFd = kBlockFd;
  plan.command = HandingOverTheSocket(start.command);
  // bwrap runs with no environment at all: the sandbox's first process keeps bwrap's, and a
  // model can read that one (/proc/1/environ).
  options.environment = std::vector<std::string>{};
  options.handedDescriptors.emplace_back(status->write.get(), kStatusFd);
  options.handedDescriptors.emplace_back(block->read.get(), kBlockFd);
  Result<ChildProcess> child = ChildProcess::Start(SandboxCommandLine(plan), options);
  if (!child) return std::unexpected(child.error());
  driver.child_ = *std::move(child);
  driver.sandboxed_ = true;
  driver.ended_ = ProcessDescriptor(driver.child_.pid());
  status->write.Reset();
  block->read.Reset();

  // bwrap reports its first process once the namespaces exist, and then waits for the byte.
  const std::string report = ReadLine(status->read.get(), kSandboxLimit);
  const nlohmann::json made = nlohmann::json::parse(report, nullptr, false);
  if (!made.is_object() || !made.contains("child-pid") || !made["child-pid"].is_number_integer()) {
    driver.child_.Signal(SIGKILL);
    std::string said = LastLineOf(driver.child_.errors());
    return Fail("cannot make the sandbox" + (said.empty() ? std::string() : ": " + said));
  }
  Result<HeldProcess> init = HeldProcess::Hold(made["child-pid"].get<pid_t>(), driver.child_.pid());
  if (!init) return std::unexpected(init.error());
  driver.init_ = *std::move(init);
  if (Result<> limited = driver.LimitSandbox(start); !limited) {
    return std::unexpected(limited.error());
  }
  if (Result<> recorded = Record(start, driver.init_.pid(), false, driver.pidsGroup_.path());
      !recorded) {
    return std::unexpected(recorded.error());
  }
  if (Result<> released = WriteAll(block->write.get(), "1", "the sandbox's start"); !released) {
    return std::unexpected(released.error());
  }
  driver.reports_ = std::move(status->read);
  return driver;
}

Result<> DriverProcess::LimitSandbox(const DriverStart& start) {
  // Set on the first process before it starts the driver, inside the sandbox's own user
  // namespace: there RLIMIT_NPROC counts the sandbox's processes alone, not every process of
  // the emulator's user.
  if (start.memoryBytes != 0) {
    if (Result<> limited = Limit(init_.pid(), RLIMIT_AS, start.memoryBytes, "memory"); !limited) {
      return limited;
    }
  }
  if (start.processes == 0) return {};
  if (start.sandbox->pidsGroups.empty()) {
    return Limit(init_.pid(), RLIMIT_NPROC, start.processes, "number of processes");
  }
  // Root's processes are not counted against RLIMIT_NPROC: a group counts them instead.
  Result<PidsGroup> group =
      PidsGroup::Make(start.sandbox->pidsGroups, start.pidsGroupName, start.processes);
  if (!group) return std::unexpected(group.error());
  if (Result<> added = group->Add(init_.pid()); !added) return added;
  pidsGroup_ = *std::move(group);
  return {};
}

DriverProcess::~DriverProcess() {
  if (child_.Running()) Finish();
}

void DriverProcess::Stop() const {
  if (!sandboxed_) {
    child_.Signal(SIGTERM);
    return;
  }
  // The driver is the sandbox's second process: its first starts it and waits for it.
  if (std::optional<HeldProcess> driver = HoldChildByInnerId(init_, 2)) driver->Signal(SIGTERM);
}

void DriverProcess::Kill() const {
  if (sandboxed_) {
    init_.Signal(SIGKILL);
  } else {
    child_.Signal(SIGKILL);
  }
}

std::string DriverProcess::Finish() {
  // Without a sandbox, also after the driver's own end: while its process id is reserved (it is
  // not yet collected), so is its group's, and what it left in the group goes.
  Kill();
  const int status = child_.Wait();
  pidsGroup_ = PidsGroup();  // empty now: every process of the sandbox has ended with bwrap
  if (!recordPath_.empty()) ::unlink(recordPath_.c_str());
  recordPath_.clear();
  ended_.Reset();
  reports_.Reset();
  // bwrap ends as its sandbox's driver did, a signal N told as the status 128+N, as shells do.
  if (sandboxed_ && WIFEXITED(status) && WEXITSTATUS(status) > 128 &&
      WEXITSTATUS(status) < 128 + NSIG) {
    return DescribeWaitStatus(WEXITSTATUS(status) - 128);
  }
  return DescribeWaitStatus(status);
}

}  // namespace nimbo::emulator
