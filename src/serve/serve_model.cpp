#include "serve/serve_model.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/console.h"
#include "serve/front.h"
#include "serve/routes.h"
#include "util/build_settings.h"
#include "util/encoding.h"
#include "util/file_descriptor.h"
#include "util/process.h"
#include "util/program_lookup.h"
#include "util/run_time_settings.h"

namespace nimbo {
namespace {

// How long the driver gets to end on the passed-on signal when the front's stop ran out of
// time, before its owner kills it.
constexpr std::chrono::milliseconds kDriverGrace{2000};
// How often the serve looks whether the driver listens yet, until it does.
constexpr int kListenProbeMillis = 100;

// SIGINT, SIGTERM and SIGHUP, blocked in this thread (and in every thread started from it) for
// the life of the scope and read from a descriptor, so that they stop the serve instead of
// ending the program. Signals still pending at the end are swallowed, not delivered.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    fd_ = FileDescriptor(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~StopSignals() {
    const timespec none{};
    while (sigtimedwait(&set_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_.get(); }
  /// The signal that arrived, or 0 when none has.
  int Take() const {
    signalfd_siginfo info{};
    if (fd_.get() >= 0) {
      if (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
      return 0;
    }
    const timespec none{};
    const int sig = sigtimedwait(&set_, nullptr, &none);
    return sig > 0 ? sig : 0;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
  FileDescriptor fd_;
};

// Whether the child has ended, without collecting it.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// What ended the serving: a stop signal, or the driver's own end.
struct ServeEnd {
  int signal = 0;  // 0: the driver ended
};

// Waits for a stop signal or the driver's end; a signal wins when both are there. Until the
// driver listens it looks every kListenProbeMillis, and prints the address to call once it
// does.
ServeEnd WaitForTheEnd(const StopSignals& signals, const ChildProcess& driver,
                       const FrontSettings& settings, const std::string& predictionURL) {
  // Readable once the driver has ended (Linux 5.3); without it, the driver is looked at on
  // every wake-up.
  // (The system call itself: glibc 2.36 declares pidfd_open without C linkage for C++.)
  const FileDescriptor driverEnded(static_cast<int>(::syscall(SYS_pidfd_open, driver.pid(), 0)));
  bool announced = false;
  while (true) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {driverEnded.get(), POLLIN, 0}};
    const bool polling = !announced || driverEnded.get() < 0 || signals.fd() < 0;
    const int ready = ::poll(fds, 2, polling ? kListenProbeMillis : -1);
    if (ready < 0 && errno != EINTR) ::usleep(kListenProbeMillis * 1000);
    if (const int sig = signals.Take()) return ServeEnd{sig};
    if (HasEnded(driver.pid())) return ServeEnd{0};
    if (!announced && DriverListens(settings)) {
      WriteStdout("Send predictions to " + predictionURL + "\n");
      announced = true;
    }
  }
}

// Where the driver modules installed with nimbo lie (beside it, or in its build tree's staging
// folder); empty when there are none.
std::string InstalledDriverModules() {
  std::error_code error;
  for (const auto& dir : InstalledProgramDirectories(RunningExecutable())) {
    const std::filesystem::path modules =
        (dir / settings::kDriverPythonFromExecutable).lexically_normal();
    if (std::filesystem::is_directory(modules / "nimbo", error)) return modules.string();
  }
  return {};
}

// Runs a development lookup. The host's Python also finds the driver modules installed with
// nimbo, after those of the user's own PYTHONPATH.
Result<ProcessOutput> RunDriverLookup(const std::vector<std::string>& argv) {
  ChildOptions options;
  const std::string installed = InstalledDriverModules();
  if (!argv.empty() && argv[0] != "docker" && !installed.empty()) {
    std::vector<std::string> env = CurrentEnvironment();
    const std::string_view variable = VariableName(RunTimeSetting::kPythonPath);
    const auto own = FindEnv(env, variable);
    SetEnv(env, variable, own && !own->empty() ? std::string(*own) + ":" + installed : installed);
    options.environment = std::move(env);
  }
  return RunProcess(argv, std::move(options));
}

// Starts the driver, a driver program that is not on PATH taken from beside nimbo. It dies with
// this process, however this process ends (so a killed serve never leaves it holding the port).
Result<ChildProcess> StartDriver(const DriverCommand& command, bool onHost) {
  std::vector<std::string> argv = command.argv;
  if (onHost) {
    auto found = FindProgram(argv[0]);
    if (!found) {
      std::string places;
      for (const auto& dir : InstalledProgramDirectories(RunningExecutable())) {
        places += (places.empty() ? "" : ", ") + dir.string();
      }
      return Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH" +
                  (places.empty() ? "" : " or in " + places));
    }
    argv[0] = *found;
  }
  ChildOptions options;
  options.input = ChildStream::Null;
  options.environment = DriverEnvironment(command);
  options.endWithParent = true;
  return ChildProcess::Start(argv, options);
}

}  // namespace

Result<> Serve(const LocalModel& model, const DriverPlacement& placement) {
  const Value spec = CompleteDriverSpec(model.driverSpec, placement);
  auto specJSON = EncodeNormalisedJSON(spec);
  if (!specJSON) return std::unexpected(specJSON.error());

  std::optional<std::string> driverDev;
  if (placement.useDocker) {
    driverDev = ReadSetting(RunTimeSetting::kDriverDev);
  }
  const DriverCommand command =
      BuildDriverCommand(model, spec, *specJSON, placement, driverDev, RunDriverLookup);
  for (const std::string& line : command.lines) WriteStdout(line + "\n");
  WriteStdout(CommandLine(command.argv) + "\n");

  const StopSignals signals;
  const FrontSettings settings;
  auto front = LocalFront::Listen(
      settings, ModelRoute{model.user, model.name, model.tag, ModelAnswer(model.config)});
  if (!front) return std::unexpected(front.error());
  if (auto free = CheckDriverPortFree(settings); !free) return free;
  auto driver = StartDriver(command, !placement.useDocker);
  if (!driver) return Fail("Cannot start the driver: " + driver.error().message);
  (*front)->Start();

  const std::string predictionURL = "http://localhost:" + std::to_string(settings.listenPort) +
                                    "/model/" + EncodePathSegment(model.user) + "/" +
                                    EncodePathSegment(model.name) + "/" +
                                    EncodePathSegment(model.tag);
  const ServeEnd end = WaitForTheEnd(signals, *driver, settings, predictionURL);
  if (end.signal == 0) {
    // Nothing answers the front's forwards any more: the serve ends too.
    const int status = driver->Wait();
    (void)(*front)->Shutdown(kStopLimit);
    return Fail("The driver " + command.argv[0] + " ended: " + DescribeWaitStatus(status));
  }
  auto stopped = (*front)->Shutdown(kStopLimit);
  // The driver stops with the serve, also when the signal reached this process alone. A hang-up
  // reaches it as the termination request it stands for.
  driver->Signal(end.signal == SIGHUP ? SIGTERM : end.signal);
  if (!stopped) {
    driver->WaitFor(kDriverGrace);
    return stopped;
  }
  front->reset();
  driver->Wait();
  return {};
}

}  // namespace nimbo
