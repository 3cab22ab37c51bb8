#include "serve/serve_model.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "cli/console.h"
#include "serve/driver_start.h"
#include "serve/front.h"
#include "serve/routes.h"
#include "serve/watch_serve.h"
#include "util/encoding.h"
#include "util/os_error.h"
#include "util/process.h"
#include "util/run_time_settings.h"
#include "util/stop_signals.h"

namespace nimbo {
namespace {

// How long the driver gets to end on the passed-on signal when the front's stop ran out of
// time, before its owner kills it.
constexpr std::chrono::milliseconds kDriverGrace{2000};
// How often the serve looks whether the driver listens yet, until it does.
constexpr int kListenProbeMillis = 100;

// What ended the serving: a stop signal, or the driver's own end.
struct ServeEnd {
  int signal = 0;  // 0: the driver ended
};

// Waits for a stop signal or the driver's end; a signal wins when both are there. Until the
// driver listens it looks every kListenProbeMillis, and prints the address to call once it
// does.
Result<ServeEnd> WaitForTheEnd(const StopSignalReader& signals, const ChildProcess& driver,
                               const FrontSettings& settings, const std::string& predictionURL) {
  bool announced = false;
  while (true) {
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {driver.endedFd(), POLLIN, 0}};
    if (::poll(fds, 2, announced ? -1 : kListenProbeMillis) < 0 && errno != EINTR) {
      return Fail("waiting for the driver: " + SystemErrorText(errno));
    }
    if (const std::optional<StopSignal> sig = signals.Take()) return ServeEnd{sig->number};
    if (driver.Ended()) return ServeEnd{0};
    if (!announced && DriverListens(settings)) {
      WriteStdout("Send predictions to " + predictionURL + "\n");
      announced = true;
    }
  }
}

}  // namespace

Result<> Serve(const LocalModel& model, const DriverPlacement& placement, const ServeWatch* watch) {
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

  // Blocked before the front's threads start, so that none of them takes a stop signal.
  Result<StopSignalReader> signals = StopSignalReader::Open();
  if (!signals) return std::unexpected(signals.error());
  const FrontSettings settings;
  auto front = LocalFront::Listen(
      settings, ModelRoute{model.user, model.name, model.tag, ModelAnswer(model.config)});
  if (!front) return std::unexpected(front.error());
  if (auto free = CheckDriverPortFree(settings); !free) return free;
  std::optional<TreeWatch> tree;
  if (watch != nullptr) {
    auto watching = WatchWorkingTree(placement.repoRoot, *watch);
    if (!watching) return std::unexpected(watching.error());
    tree.emplace(*std::move(watching));
  }
  auto driver = StartDriver(command, !placement.useDocker);
  if (!driver) return Fail("Cannot start the driver: " + driver.error().message);
  (*front)->Start();

  const std::string predictionURL = "http://localhost:" + std::to_string(settings.listenPort) +
                                    "/model/" + EncodePathSegment(model.user) + "/" +
                                    EncodePathSegment(model.name) + "/" +
                                    EncodePathSegment(model.tag);
  if (tree) {
    return ServeAndReload(StartedServe{*signals, *front, *std::move(driver), command.argv[0],
                                       settings, placement, predictionURL},
                          *std::move(tree), *watch);
  }
  const Result<ServeEnd> ended = WaitForTheEnd(*signals, *driver, settings, predictionURL);
  if (!ended) return std::unexpected(ended.error());
  const ServeEnd end = *ended;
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
