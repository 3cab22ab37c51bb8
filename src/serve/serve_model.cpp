#include "serve/serve_model.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "cli/console.h"
#include "serve/front.h"
#include "serve/routes.h"
#include "util/process.h"

namespace nimbo {
namespace {

// How long the driver gets to end on the passed-on signal when the front's stop ran out of
// time, before its owner kills it.
constexpr std::chrono::milliseconds kDriverGrace{2000};

// SIGINT and SIGTERM, blocked in this thread (and in every thread started from it) for the life
// of the scope, so that they are taken only by Wait(). Signals still pending at the end are
// swallowed, not delivered.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &previous_);
  }
  ~StopSignals() {
    const timespec none{};
    while (sigtimedwait(&set_, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  /// The first of the two signals to arrive.
  int Wait() const {
    int received = 0;
    while (sigwait(&set_, &received) != 0) {
    }
    return received;
  }

 private:
  sigset_t set_;
  sigset_t previous_;
};

}  // namespace

Result<> Serve(const LocalModel& model, const DriverPlacement& placement) {
  const Value spec = CompleteDriverSpec(model.driverSpec, placement);
  auto specJSON = EncodeNormalisedJSON(spec);
  if (!specJSON) return std::unexpected(specJSON.error());

  std::optional<std::string> driverDev;
  if (placement.useDocker) {
    if (const char* value = std::getenv(std::string(kDriverDevVariable).c_str())) driverDev = value;
  }
  const DriverCommand command =
      BuildDriverCommand(model, spec, *specJSON, placement, driverDev,
                         [](const std::vector<std::string>& argv) { return RunProcess(argv); });
  for (const std::string& line : command.lines) WriteStdout(line + "\n");
  WriteStdout(CommandLine(command.argv) + "\n");

  const StopSignals signals;
  auto front = LocalFront::Listen(
      FrontSettings{}, ModelRoute{model.user, model.name, model.tag, ModelAnswer(model.config)});
  if (!front) return std::unexpected(front.error());
  ChildOptions driverOptions;
  driverOptions.environment = DriverEnvironment(command);
  auto driver = ChildProcess::Start(command.argv, driverOptions);
  if (!driver) return Fail("Cannot start the driver: " + driver.error().message);
  (*front)->Start();

  const int received = signals.Wait();
  auto stopped = (*front)->Shutdown(kStopLimit);
  // The driver stops with the serve, also when the signal reached this process alone.
  driver->Signal(received);
  if (!stopped) {
    driver->WaitFor(kDriverGrace);
    return stopped;
  }
  front->reset();
  driver->Wait();
  return {};
}

}  // namespace nimbo
