/*
 * Carries one deployment through its life on a single thread: wait for the predecessor, make the
 * files and the listening socket, run the driver until it ends, then wait for a stop and remove
 * the folder. Run calls Prepare, Supervise and WaitForStop in turn, and Supervise leaves the
 * polling to Watch. Other threads step in through RequestStop, which stores stop_ and then writes
 * to the eventfd, so a thread woken from poll finds the request. Statuses pass through Report
 * under reportMutex_, while the live flag has a mutex of its own.
 */
#include "deployment.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "asset_placement.h"
#include "deployment_folders.h"
#include "driver_output.h"
#include "driver_process.h"
#include "driver_socket.h"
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
// How long output still arrives after the driver has been collected: from what it started
// that still holds the streams (the kernel kills those as the driver ends).
constexpr milliseconds kOutputAfterEnd{2000};

}  // namespace

struct Deployment::Launch {
  std::vector<std::string> argv;
  std::vector<std::pair<std::string, std::string>> environment;
  FileDescriptor socket;  // listening, to hand to the driver
  ResourceLimits limits;
};

Deployment::Deployment(ModelKey key, DeploymentSource source, DriverPlaces places,
                       const RunnerSettings& settings, std::shared_ptr<Deployment> predecessor)
    : key_(std::move(key)),
      source_(std::move(source)),
      places_(std::move(places)),
      settings_(settings),
      folder_(DeploymentFolder(settings.root, key_)),
      predecessor_(std::move(predecessor)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Deployment::~Deployment() { Join(); }

void Deployment::Start() {
  thread_ = std::thread([this] { Run(); });
}

// A teardown followed by a quiet stop ends as kQuiet with silenced_ set, so the answer is false; a
// second teardown gets true again until INACTIVE has been reported, then false. Taking
// reportMutex_ also waits out a status callback in progress, so no status follows once a quiet
// stop has returned.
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

std::optional<std::string> Deployment::LiveSocket() const {
  std::lock_guard lock(liveMutex_);
  return live_ ? std::optional<std::string>(places_.socket) : std::nullopt;
}

void Deployment::Run() {
  if (predecessor_) {
    // The predecessor uses the same folder path and removes it as it ends, so nothing may be
    // written there before it is joined.
    predecessor_->Join();
    predecessor_.reset();
  }
  if (stop_.load() == Stop::kNone) {
    if (auto launch = Prepare(); !launch) {
      Log("cannot deploy: " + launch.error().message);
      Report(DeploymentStatus::kFailed);
    } else {
      Supervise(*std::move(launch));
    }
    // After a failure or the driver's end the thread stays here, so a later teardown still finds a
    // deployment to stop and an INACTIVE to report.
    WaitForStop();
  }
  // The folder goes before INACTIVE is reported, and finished_ is set last, so whoever sees
  // Finished can join with next to no wait.
  RemoveDeploymentFolder(settings_.root, key_);
  if (stop_.load() == Stop::kTeardown) Report(DeploymentStatus::kInactive);
  finished_.store(true);
}

Result<Deployment::Launch> Deployment::Prepare() {
  // Refused before anything is written: no sandbox can be made, and none was waived.
  if (!settings_.refusal.empty()) return Fail(settings_.refusal);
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

  // The driver is handed its socket: it is told no port.
  const DriverPlacement placement{false, folder_, stored->workPath, kDriverPort};
  const Value spec = CompleteDriverSpec(model.driverSpec, placement);
  auto specJSON = EncodeNormalisedJSON(spec);
  if (!specJSON) return std::unexpected(specJSON.error());
  const auto noLookups = [](const std::vector<std::string>&) -> Result<ProcessOutput> {
    return Fail("no lookups on the host");
  };
  DriverCommand command =
      BuildDriverCommand(model, spec, *specJSON, placement, std::nullopt, noLookups);
  // The configured program replaces the one the command was built with; a type other than "python"
  // takes the http driver.
  command.argv[0] =
      model.driverType == "python" ? settings_.drivers.python : settings_.drivers.http;
  auto socket = ListenAtUnixPath(places_.socket);
  if (!socket) return std::unexpected(socket.error());

  // Root's processes are capped by a group of the pids controller, where one can be made.
  const bool capped = settings_.sandbox && (!settings_.sandbox->processCapExempt ||
                                            !settings_.sandbox->pidsGroups.empty());
  // A sandbox with processCapExempt true and pidsGroups empty gives capped false, hence
  // kSandboxWithoutCap; one listed group turns that into kSandbox. Without a sandbox capped is
  // false as well, which is why the sandbox is tested first.
  const Isolation isolation = !settings_.sandbox ? Isolation::kNone
                              : capped           ? Isolation::kSandbox
                                                 : Isolation::kSandboxWithoutCap;
  ResourceLimits limits = LimitsOf(model.config, isolation);
  if (settings_.sandbox) {
    Log("sandbox: own processes, network (a loopback of its own) and view of the files: this "
        "folder read-write, a private /tmp, the rest of the system read-only, no home folder and "
        "nothing of the emulator's state");
  } else {
    Log("running without a sandbox (--no-sandbox): the driver runs as the emulator's user, "
        "reaches every file and address that user can, and what it starts outside its process "
        "group may outlive it");
  }
  for (const std::string& line : limits.lines) Log(line);
  Log("starting " + command.argv[0] + (settings_.sandbox ? " in its sandbox" : ""));
  // Python writes a pipe in blocks; the log is to show each line as it is written. Two malloc
  // arenas: a thread's own arena reserves 64 MiB of address space, which the memory limit counts.
  return Launch{command.argv,
                {{"PYTHONUNBUFFERED", "1"}, {"MALLOC_ARENA_MAX", "2"}},
                *std::move(socket),
                std::move(limits)};
}

void Deployment::Supervise(Launch launch) {
  if (stop_.load() != Stop::kNone) return;  // stopped while the files were being made
  DriverStart start;
  start.key = key_;
  start.command = launch.argv;
  start.environment = launch.environment;
  start.folder = folder_;
  start.socket = launch.socket.get();
  start.memoryBytes = launch.limits.memoryBytes;
  start.processes = launch.limits.processes;
  start.tmpBytes = launch.limits.tmpBytes;
  start.shmBytes = launch.limits.shmBytes;
  start.sandbox = settings_.sandbox ? &*settings_.sandbox : nullptr;
  start.recordPath = places_.record;
  start.pidsGroupName = places_.pidsGroupName;
  auto driver = DriverProcess::Start(start);
  // The driver holds the socket now: once it ends, a connection is refused rather than queued.
  launch.socket.Reset();
  if (!driver) {
    ::unlink(places_.socket.c_str());
    Log("cannot start the driver: " + driver.error().message);
    Report(DeploymentStatus::kFailed);
    return;
  }
  DriverOutput output(*driver, [this](std::string_view line) {
    if (settings_.events.logLine) settings_.events.logLine(key_, line);
  });
  const Phase phase = Watch(*driver, output);

  const std::string how = driver->Finish();
  output.Drain(kOutputAfterEnd);
  SetLive(false);
  ::unlink(places_.socket.c_str());
  // FAILED is not reported in this case: after a requested stop the final status is left to Run,
  // and a start that timed out was already reported by Watch.
  if (phase == Phase::kStopping) {
    Log("stopped the driver (" + how + ")");
  } else if (phase == Phase::kStarting) {
    Log("the driver ended (" + how + ") before it answered");
    Report(DeploymentStatus::kFailed);
  } else {
    Log("the driver ended (" + how + ")");
    Report(DeploymentStatus::kFailed);
  }
}

// Each turn first acts on stop_ and the clock, then polls no longer than the next moment that
// matters, then handles what arrived. The phase only moves forward: from kStarting to kLive or
// kStopping, and from kLive to kStopping.
Deployment::Phase Deployment::Watch(DriverProcess& driver, DriverOutput& output) {
  AnswerCheck answers(places_.socket, kProbeInterval, kProbeLimit);
  Phase phase = Phase::kStarting;
  const auto startDeadline = Clock::now() + settings_.startLimit;
  auto killAt = Clock::time_point::max();
  // The live flag is cleared before the driver is told to stop, so LiveSocket gives no path to a
  // driver already ending. The grace period counts from here: with stopGrace at 10 s, Kill follows
  // about 10 s after Stop if the driver has not ended.
  auto beginStop = [&] {
    phase = Phase::kStopping;
    answers.Stop();
    SetLive(false);
    driver.Stop();
    killAt = Clock::now() + settings_.stopGrace;
  };
  auto becomeLive = [&] {
    phase = Phase::kLive;
    SetLive(true);
    Log("the driver answers");
    Report(DeploymentStatus::kLive);
  };

  while (!driver.Ended()) {
    const auto now = Clock::now();
    if (phase != Phase::kStopping && stop_.load() != Stop::kNone) beginStop();
    if (phase == Phase::kStopping && now >= killAt) {
      driver.Kill();
      // Back to no limit, so Kill is called once and the loop then waits for the driver's end.
      killAt = Clock::time_point::max();
    }
    if (phase == Phase::kStarting && now >= startDeadline) {
      Log("the driver did not answer within " +
          std::to_string(std::chrono::ceil<std::chrono::seconds>(settings_.startLimit).count()) +
          " s; stopping it");
      Report(DeploymentStatus::kFailed);
      beginStop();
    } else if (phase == Phase::kStarting && answers.Tick(now)) {
      becomeLive();
    }

    // The stop request, the driver's end, the attempt to reach it, its output.
    std::vector<pollfd> fds{{wake_.get(), POLLIN, 0},
                            {driver.endedFd(), POLLIN, 0},
                            phase == Phase::kStarting ? answers.PollEntry() : pollfd{-1, 0, 0}};
    // fds[0] and fds[2] are read by index below, so the first three entries must keep their
    // places. Poll ignores a descriptor of -1 and leaves its revents at 0.
    output.Watch(fds);
    auto until = Clock::time_point::max();
    if (phase == Phase::kStarting) until = std::min({until, startDeadline, answers.Next()});
    if (phase == Phase::kStopping) until = std::min(until, killAt);
    if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollTimeout(now, until)) < 0 &&
        errno != EINTR) {
      driver.WaitEndedFor(kProbeInterval);  // not expected; never spin
    }
    // Left full, the eventfd would make each later poll return at once. Emptying it loses no
    // request: RequestStop stores stop_ before it writes, and stop_ is read again at the top of
    // the next turn.
    if (fds[0].revents != 0) TakeWake();
    if (phase == Phase::kStarting && fds[2].revents != 0 &&
        answers.Advance(fds[2].revents, Clock::now())) {
      becomeLive();
    }
    output.Read(fds);
  }
  return phase;
}

// Guarded apart from the reports, so LiveSocket does not have to wait while a status callback
// runs.
void Deployment::SetLive(bool live) {
  std::lock_guard lock(liveMutex_);
  live_ = live;
}

void Deployment::WaitForStop() {
  while (stop_.load() == Stop::kNone) {
    pollfd fd{wake_.get(), POLLIN, 0};
    ::poll(&fd, 1, 1000);
    TakeWake();
  }
}

void Deployment::Report(DeploymentStatus status) {
  // Stays held across the callback. A callback that entered the runner could wait for mu_ while
  // Deploy, holding mu_, waits for this mutex in RequestStop.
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

// The result can be ignored: a write refused because the counter is full leaves the descriptor
// readable, which is all a wake needs.
void Deployment::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
}

void Deployment::TakeWake() {
  std::uint64_t count = 0;
  [[maybe_unused]] ssize_t ignored = ::read(wake_.get(), &count, sizeof count);
}

}  // namespace nimbo::emulator
