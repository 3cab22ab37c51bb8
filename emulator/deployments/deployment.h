// One deployment from its start to its end, on a thread of its own: DeploymentRunner's part
// that touches files and processes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deployment_runner.h"
#include "util/error.h"
#include "util/file_descriptor.h"
#include "util/process.h"

namespace nimbo::emulator {

class DriverOutput;   // the driver's output streams, read into log lines
class DriverProcess;  // the driver's processes, in its sandbox

/// Where a deployment keeps what no sandbox sees, in the runner's runtime folder.
struct DriverPlaces {
  std::string socket;         // the driver's listening socket (a path that fits a socket address)
  std::string record;         // the record of its processes (process_records.h)
  std::string pidsGroupName;  // its group of the pids controller, where it needs one
};

class Deployment {
 public:
  /// How a stop was asked for: a teardown reports INACTIVE at the end, a quiet stop (the key
  /// deployed again, the emulator stopping) reports nothing.
  enum class Stop { kNone, kTeardown, kQuiet };

  /// A deployment that starts once Start is called, after `predecessor` (the earlier deployment
  /// of the same key, already asked to stop) has ended. settings must outlive it.
  Deployment(ModelKey key, DeploymentSource source, DriverPlaces places,
             const RunnerSettings& settings, std::shared_ptr<Deployment> predecessor);
  /// Waits for the thread, which must have been asked to stop (or have finished).
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  void Start();
  /// Asks for the stop. Returns true when INACTIVE is still to be reported after it.
  bool RequestStop(Stop how);
  /// Waits until the thread has finished: the driver collected, the folder removed.
  void Join();
  bool Finished() const { return finished_.load(); }
  std::optional<std::string> LiveSocket() const;

 private:
  struct Launch;

  // Where a driver's life stands: not yet answering, answering, being stopped.
  enum class Phase { kStarting, kLive, kStopping };

  void Run();
  Result<Launch> Prepare();
  // Runs the driver until it has ended and been collected.
  void Supervise(Launch launch);
  // Carries the driver through its phases until it has ended (not yet collected); the phase it
  // ended in.
  Phase Watch(DriverProcess& driver, DriverOutput& output);
  void SetLive(bool live);
  void WaitForStop();

  void Report(DeploymentStatus status);
  void Log(std::string_view text);
  void Wake();
  void TakeWake();

  const ModelKey key_;
  const DeploymentSource source_;
  const DriverPlaces places_;
  const RunnerSettings& settings_;
  const std::string folder_;
  std::shared_ptr<Deployment> predecessor_;
  std::thread thread_;
  FileDescriptor wake_;  // an eventfd: a stop was asked for

  std::atomic<Stop> stop_{Stop::kNone};
  std::atomic<bool> finished_{false};

  // Held while a status is reported, so a deployment that is silenced reports nothing after.
  std::mutex reportMutex_;
  bool silenced_ = false;
  bool inactiveReported_ = false;

  mutable std::mutex liveMutex_;
  bool live_ = false;
};

}  // namespace nimbo::emulator
