// Real deployments of the emulated service: each deployed model's stored commit exported into a
// folder of its own with its uploaded assets, run by its reference driver in a sandbox of its own
// on a Unix socket the emulator hands it, watched until it answers, its output carried line by
// line to the model's log, and stopped in order. Knows nothing of HTTP routes or of the store: the
// REST service calls it and hears back through the two callbacks of DeploymentEvents.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/model_key.h"
#include "deployments/sandbox_host.h"
#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {

/// A deployment's status, as the service reports it.
enum class DeploymentStatus { kDeploying, kLive, kFailed, kInactive };

/// "DEPLOYING", "LIVE", "FAILED", "INACTIVE".
std::string_view StatusText(DeploymentStatus status);

/// What a deployment runs, all of it taken from the stored model record and the storage.
struct DeploymentSource {
  std::string repository;  // the model's bare repository (DATA/git/USER/NAME.git)
  std::string commit;      // the record's "commit"
  std::string modelFile;   // the record's "spec": the model file as the push stores it
  std::string assets;      // the storage folder of that commit's uploads (CommitAssetsFolder)
};

/// The reference drivers to run: paths, or names looked up on PATH.
struct DriverPrograms {
  std::string python = "nimbo-python-driver";
  std::string http = "nimbo-http-driver";
};

/// How a deployment is heard of. Both are called from the runner's own threads, except the
/// first status of each deployment, which Deploy reports before it returns; neither may call
/// Deploy, Teardown, LiveSocket or StopAll.
struct DeploymentEvents {
  /// For each deployment, in this order: DEPLOYING, from inside Deploy (after the deployment it
  /// replaces has been silenced, before the new one starts, so that whoever keeps the status
  /// never sees the two interleave); then LIVE once the driver answers on its socket, or FAILED
  /// (the reason is a log line just before); FAILED after LIVE when the driver ends; INACTIVE
  /// once a Teardown has stopped everything and removed the folder. A deployment replaced by a
  /// new Deploy of its key, or stopped by StopAll, reports nothing more.
  std::function<void(const ModelKey&, DeploymentStatus)> status;
  /// Each line the driver (or anything it started) writes on its standard output or error, as
  /// it is written, with its line break; and the runner's own lines about the deployment, which
  /// begin with "nimbo-emulator: " (also from the runner's construction, for what an earlier run
  /// left running).
  std::function<void(const ModelKey&, std::string_view line)> logLine;
};

struct RunnerSettings {
  std::string root;  // the deployments' folder (DATA/deployments), made when missing; a relative
                     // path is taken against the working directory at construction
  /// A folder no sandbox sees (DATA/runtime, made with mode 0700): the drivers' sockets and the
  /// records of their processes.
  std::string runtime;
  DriverPrograms drivers;
  /// The sandbox every driver runs in. None: the drivers run as the emulator's own processes
  /// (--no-sandbox), unless `refusal` says why no deployment may run (no sandbox can be made,
  /// and --no-sandbox was not given): each is FAILED with it.
  std::optional<SandboxSettings> sandbox;
  std::string refusal;
  /// How long a driver may take to answer on its socket before its deployment is FAILED.
  std::chrono::milliseconds startLimit{std::chrono::minutes(3)};
  /// How long a stopping driver gets after SIGTERM before SIGKILL (above the http driver's own
  /// five seconds for its model's command).
  std::chrono::milliseconds stopGrace{std::chrono::seconds(10)};
  DeploymentEvents events;
};

class Deployment;

/// Runs the deployments. Thread-safe. Every driver is started from a thread of the runner that
/// lives until the driver has been collected, in a sandbox (bwrap) of its own PID namespace that
/// ends, every process in it, when the driver ends, when the runner kills it, and when the
/// emulator dies however it dies (bwrap is killed with the thread that started it,
/// PR_SET_PDEATHSIG, and the sandbox with bwrap). The destructor stops every driver (StopAll).
class DeploymentRunner {
 public:
  /// Makes the runtime folder, and ends whatever a killed emulator's deployments left running
  /// that its records name (a log line of each such deployment says so), before anything starts.
  explicit DeploymentRunner(RunnerSettings settings);
  ~DeploymentRunner();
  DeploymentRunner(const DeploymentRunner&) = delete;
  DeploymentRunner& operator=(const DeploymentRunner&) = delete;

  /// Deploys source as key, replacing (stopping first) a deployment of key that runs. Reports
  /// DEPLOYING and returns at once; the rest is reported through the events: the stored model file
  /// is read, the commit exported into ROOT/USER/NAME/TAG (what a killed emulator left there is
  /// removed first), the assets placed where the driver spec's asset_root says (the same folder, as
  /// `nimbo serve` has them in the working tree), a listening Unix socket made in the runtime
  /// folder, and the driver started in its sandbox with the spec and command line `nimbo serve`
  /// builds, handed the socket (LISTEN_FDS), under the limits of resource_limits.h. Fails only for
  /// a key that cannot name a folder (empty, ".", "..", holding "/") or once StopAll has run.
  Result<> Deploy(const ModelKey& key, DeploymentSource source);

  /// Stops the deployment of key: SIGTERM to the driver, SIGKILL after the grace period to the
  /// sandbox (without one, to the driver's process group), then its folder removed and INACTIVE
  /// reported. Returns at once: true when
  /// INACTIVE is still to come, false when no deployment of key runs (nothing will be reported;
  /// a folder left behind by a killed emulator is removed now).
  bool Teardown(const ModelKey& key);

  /// The path of the Unix socket where the deployment of key answers, while it is LIVE.
  std::optional<std::string> LiveSocket(const ModelKey& key) const;

  /// Stops every deployment as Teardown does, without reporting any status (the records keep
  /// theirs, so that a restart can deploy again what was LIVE), and waits until every driver has
  /// been collected and every folder removed. Deploy fails afterwards.
  void StopAll();

 private:
  // Joins and forgets deployments that have finished.
  void ForgetFinishedLocked();

  const RunnerSettings settings_;
  // The runtime folder, kept open for socket paths too long for a socket address.
  FileDescriptor runtimeFolder_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  unsigned long nextSlot_ = 0;  // names each deployment's socket and record in the runtime folder
  // The latest deployment of each key, running or ending; an earlier one is owned by its
  // successor until it has ended.
  std::map<ModelKey, std::shared_ptr<Deployment>> latest_;
};

}  // namespace nimbo::emulator
