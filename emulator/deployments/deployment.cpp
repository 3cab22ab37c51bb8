#include "deployment.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "asset_placement.h"
#include "output_lines.h"
#include "readiness_probe.h"
#include "resource_limits.h"
#include "serve/local_model.h"
#include "tree_export.h"
#include "util/os_error.h"

namespace nimbo::emulator {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a starting driver is asked whether it answers, and how long one question may take.
constexpr milliseconds kProbeInterval{100};
constexpr milliseconds kProbeLimit{5000};
// Without a process descriptor to poll, how often the loop looks whether the driver has ended.
constexpr milliseconds kEndCheckInterval{100};
// How long output still arrives after the driver has been collected: from what it started
// that still holds the streams (the kernel kills those as the driver ends).
constexpr milliseconds kOutputAfterEnd{2000};

bool PlainPart(const std::string& part) {
  return !part.empty() && part != "." && part != ".." &&
         part.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// A port of 127.0.0.1 that nothing listens on now; the driver binds it moments later.
Result<unsigned short> FreePort() {
  FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return Fail("cannot pick a port: " + SystemErrorText(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Fail("cannot pick a port: " + SystemErrorText(errno));
  }
  return ntohs(address.sin_port);
}

// A descriptor that becomes readable when the process ends, where the kernel has them.
FileDescriptor ProcessDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return FileDescriptor();
#endif
}

// Held while a deployment's folder is made or removed (see RemoveDeploymentFolder).
std::mutex folderMutex;

int PollTimeout(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  const auto left = std::chrono::ceil<milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(left, 60'000));
}

}  // namespace

// The driver's standard output and error, each cut into lines for the log.
class DriverOutput {
 public:
  DriverOutput(const ChildProcess& child, const OutputLines::Sink& sink)
      : fds_{child.output(), child.errors()}, lines_{OutputLines(sink), OutputLines(sink)} {}

  bool Open() const { return fds_[0] >= 0 || fds_[1] >= 0; }
  // Adds the streams still open to fds.
  void Watch(std::vector<pollfd>& fds) const {
    for (int fd : fds_) {
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
    }
  }
  // Reads the streams poll found ready in fds.
  void Read(const std::vector<pollfd>& fds) {
    for (const pollfd& p : fds) {
      for (int i = 0; i < 2; ++i) {
        if (p.fd == fds_[i] && fds_[i] >= 0 && p.revents != 0) ReadOne(i);
      }
    }
  }
  // Takes what is still to come, for at most `limit`.
  void Drain(milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Open()) {
      std::vector<pollfd> fds;
      Watch(fds);
      const int ready =
          ::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollTimeout(Clock::now(), until));
      if (ready == 0) break;
      if (ready < 0 && errno != EINTR) break;
      Read(fds);
    }
    for (int i = 0; i < 2; ++i) lines_[i].Finish();
  }

 private:
  void ReadOne(int i) {
    char buffer[65536];
    const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n <= 0) {
      fds_[i] = -1;  // the descriptor stays open in the ChildProcess until it is collected
      lines_[i].Finish();
      return;
    }
    lines_[i].Add(std::string_view(buffer, static_cast<std::size_t>(n)));
  }

  int fds_[2];
  OutputLines lines_[2];
};

std::string DeploymentFolder(const std::string& root, const DeploymentKey& key) {
  return root + "/" + key.user + "/" + key.name + "/" + key.tag;
}

bool PlainKey(const DeploymentKey& key) {
  return PlainPart(key.user) && PlainPart(key.name) && PlainPart(key.tag);
}

Result<> MakeDeploymentFolder(const std::string& root, const DeploymentKey& key) {
  const std::string folder = DeploymentFolder(root, key);
  std::lock_guard lock(folderMutex);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return Fail(PathError("remove", folder, ec.value()));
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(PathError("mkdir", folder, ec.value()));
  return {};
}

void RemoveDeploymentFolder(const std::string& root, const DeploymentKey& key) {
  std::lock_guard lock(folderMutex);
  std::error_code ignored;
  std::filesystem::remove_all(DeploymentFolder(root, key), ignored);
  // Only when empty: other tags and models of the user keep theirs.
  ::rmdir((root + "/" + key.user + "/" + key.name).c_str());
  ::rmdir((root + "/" + key.user).c_str());
}

struct Deployment::Launch {
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  unsigned short port = 0;
  std::uint64_t dataLimitBytes = 0;
};

Deployment::Deployment(DeploymentKey key, DeploymentSource source, const RunnerSettings& settings,
                       std::shared_ptr<Deployment> predecessor)
    : key_(std::move(key)),
      source_(std::move(source)),
      settings_(settings),
      folder_(DeploymentFolder(settings.root, key_)),
      predecessor_(std::move(predecessor)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Deployment::~Deployment() { Join(); }

void Deployment::Start() {
  thread_ = std::thread([this] { Run(); });
}

bool Deployment::RequestStop(Stop how) {
  bool inactiveToCome = false;
  {
    std::lock_guard lock(reportMutex_);
    if (how == Stop::kQuiet) silenced_ = true;
    Stop current = stop_.load();
    // A quiet stop wins over a teardown asked before it; nothing undoes a stop.
    if (current == Stop::kNone || how == Stop::kQuiet) stop_.store(how);
    inactiveToCome = stop_.load() == Stop::kTeardown && !silenced_ && !inactiveReported_;
  }
  Wake();
  return inactiveToCome;
}

void Deployment::Join() {
  if (thread_.joinable()) thread_.join();
}

std::optional<unsigned short> Deployment::LivePort() const {
  std::lock_guard lock(portMutex_);
  return livePort_;
}

void Deployment::Run() {
  if (predecessor_) {
    predecessor_->Join();
    predecessor_.reset();
  }
  if (stop_.load() == Stop::kNone) {
    if (auto launch = Prepare(); !launch) {
      Log("cannot deploy: " + launch.error().message);
      Report(DeploymentStatus::kFailed);
    } else {
      Supervise(*launch);
    }
    WaitForStop();
  }
  RemoveDeploymentFolder(settings_.root, key_);
  if (stop_.load() == Stop::kTeardown) Report(DeploymentStatus::kInactive);
  finished_.store(true);
}

Result<Deployment::Launch> Deployment::Prepare() {
  auto stored = CreateStoredModel(source_.modelFile, key_.user, key_.name, key_.tag);
  if (!stored) return std::unexpected(stored.error());
  const LocalModel& model = stored->model;
  Log("deploying commit " + source_.commit + " of " + key_.user + "/" + key_.name + ":" + key_.tag);

  if (auto made = MakeDeploymentFolder(settings_.root, key_); !made) {
    return std::unexpected(made.error());
  }
  if (auto exported = ExportCommitTree(source_.repository, source_.commit, folder_); !exported) {
    return std::unexpected(exported.error());
  }
  auto placed = PlaceAssets(source_.assets, folder_);
  if (!placed) return std::unexpected(placed.error());
  for (const std::string& line : placed->skipped) Log(line);
  Log("placed " + std::to_string(placed->files) +
      (placed->files == 1 ? " asset file (" : " asset files (") + std::to_string(placed->bytes) +
      " bytes)");

  auto port = FreePort();
  if (!port) return std::unexpected(port.error());
  const DriverPlacement placement{false, folder_, stored->workPath, *port};
  const Value spec = CompleteDriverSpec(model.driverSpec, placement);
  auto specJSON = EncodeNormalisedJSON(spec);
  if (!specJSON) return std::unexpected(specJSON.error());
  const auto noLookups = [](const std::vector<std::string>&) -> Result<ProcessOutput> {
    return Fail("no lookups on the host");
  };
  DriverCommand command =
      BuildDriverCommand(model, spec, *specJSON, placement, std::nullopt, noLookups);
  command.argv[0] =
      model.driverType == "python" ? settings_.drivers.python : settings_.drivers.http;
  // Python writes a pipe in blocks; the log is to show each line as it is written.
  command.environment.emplace_back("PYTHONUNBUFFERED", "1");

  const ResourceLimits limits = LimitsOf(model.config);
  for (const std::string& line : limits.lines) Log(line);
  Log("starting " + command.argv[0] + " on port " + std::to_string(*port));
  return Launch{command.argv, DriverEnvironment(command), *port, limits.dataLimitBytes};
}

void Deployment::Supervise(const Launch& launch) {
  if (stop_.load() != Stop::kNone) return;  // stopped while the files were being made
  ChildOptions options;
  options.directory = folder_;
  options.environment = launch.environment;
  options.output = ChildStream::Pipe;
  options.errors = ChildStream::Pipe;
  options.ownProcessGroup = true;
  options.endWithParent = true;  // this thread lives until the driver has been collected
  options.addressSpaceLimitBytes = launch.dataLimitBytes;
  auto child = ChildProcess::Start(launch.argv, options);
  if (!child) {
    Log("cannot start the driver: " + child.error().message);
    Report(DeploymentStatus::kFailed);
    return;
  }
  DriverOutput output(*child, [this](std::string_view line) {
    if (settings_.events.logLine) settings_.events.logLine(key_, line);
  });
  const Phase phase = Watch(*child, output, launch.port);

  // Ended, not yet collected: while the driver's process id is reserved, so is its group's, and
  // what it started and left in the group is killed without any risk of hitting another process.
  child->Signal(SIGKILL);
  const std::string how = DescribeWaitStatus(child->Wait());
  output.Drain(kOutputAfterEnd);
  SetLivePort(std::nullopt);
  if (phase == Phase::kStopping) {
    Log("stopped the driver (" + how + ")");
  } else if (phase == Phase::kStarting) {
    Log("the driver ended (" + how + ") before it answered on port " + std::to_string(launch.port));
    Report(DeploymentStatus::kFailed);
  } else {
    Log("the driver ended (" + how + ")");
    Report(DeploymentStatus::kFailed);
  }
}

Deployment::Phase Deployment::Watch(ChildProcess& child, DriverOutput& output,
                                    unsigned short port) {
  const FileDescriptor ended = ProcessDescriptor(child.pid());
  AnswerCheck answers(port, kProbeInterval, kProbeLimit);
  Phase phase = Phase::kStarting;
  const auto startDeadline = Clock::now() + settings_.startLimit;
  auto killAt = Clock::time_point::max();
  auto beginStop = [&] {
    phase = Phase::kStopping;
    answers.Stop();
    SetLivePort(std::nullopt);
    child.Signal(SIGTERM);
    killAt = Clock::now() + settings_.stopGrace;
  };
  auto becomeLive = [&] {
    phase = Phase::kLive;
    SetLivePort(port);
    Log("the driver answers on port " + std::to_string(port));
    Report(DeploymentStatus::kLive);
  };

  while (!child.Ended()) {
    const auto now = Clock::now();
    if (phase != Phase::kStopping && stop_.load() != Stop::kNone) beginStop();
    if (phase == Phase::kStopping && now >= killAt) {
      child.Signal(SIGKILL);
      killAt = Clock::time_point::max();
    }
    if (phase == Phase::kStarting && now >= startDeadline) {
      Log("the driver did not answer on port " + std::to_string(port) + " within " +
          std::to_string(std::chrono::ceil<std::chrono::seconds>(settings_.startLimit).count()) +
          " s; stopping it");
      Report(DeploymentStatus::kFailed);
      beginStop();
    } else if (phase == Phase::kStarting && answers.Tick(now)) {
      becomeLive();
    }

    // The stop request, the driver's end, the attempt to reach it, its output.
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0},
                            {ended.get(), POLLIN, 0},
                            phase == Phase::kStarting ? answers.PollEntry() : pollfd{-1, 0, 0}};
    output.Watch(fds);
    auto until = ended ? Clock::time_point::max() : now + kEndCheckInterval;
    if (phase == Phase::kStarting) until = std::min({until, startDeadline, answers.Next()});
    if (phase == Phase::kStopping) until = std::min(until, killAt);
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollTimeout(now, until)) < 0 &&
        errno != EINTR) {
      ::usleep(10000);  // not expected; never spin
    }
    if (fds[0].revents != 0) TakeWake();
    if (phase == Phase::kStarting && fds[2].revents != 0 &&
        answers.Advance(fds[2].revents, Clock::now())) {
      becomeLive();
    }
    output.Read(fds);
  }
  return phase;
}

void Deployment::SetLivePort(std::optional<unsigned short> port) {
  std::lock_guard lock(portMutex_);
  livePort_ = port;
}

void Deployment::WaitForStop() {
  while (stop_.load() == Stop::kNone) {
    pollfd fd{wake_.get(), POLLIN, 0};
    ::poll(&fd, 1, 1000);
    TakeWake();
  }
}

void Deployment::Report(DeploymentStatus status) {
  std::lock_guard lock(reportMutex_);
  if (silenced_) return;
  if (status == DeploymentStatus::kInactive) inactiveReported_ = true;
  if (settings_.events.status) settings_.events.status(key_, status);
}

void Deployment::Log(std::string_view text) {
  if (!settings_.events.logLine) return;
  std::string line = "nimbo-emulator: ";
  line += text;
  line += '\n';
  settings_.events.logLine(key_, line);
}

void Deployment::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

void Deployment::TakeWake() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
}

}  // namespace nimbo::emulator
