// The deployments of an emulator that runs its models: a deploy request runs the record's commit
// with its assets by the reference driver of its type (DeploymentRunner), and what the runner
// reports goes where the REST routes read it: statuses into the store, log lines into the
// model's log, which each deploy request starts anew.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/model_logs.h"
#include "common/store.h"
#include "deployments/deployment_runner.h"
#include "rest/deployments.h"

namespace nimbo::emulator {

/// Where a deployment's parts are in the state directory.
struct DeploymentPlaces {
  std::string deployments;     // DATA/deployments: the deployments' folders
  std::string git;             // DATA/git: the bare repositories, USER/NAME.git
  std::string storageObjects;  // DATA/storage/objects: the uploads, USER/NAME/COMMIT/PATH
  std::string runtime;         // DATA/runtime: the drivers' sockets and process records
};

/// How the drivers are to run: in a sandbox made with these settings; else without one, when
/// --no-sandbox waived it (`refusal` empty), or not at all (`refusal` says why).
struct DriverIsolation {
  std::optional<SandboxSettings> sandbox;
  std::string refusal;
};

/// The reference drivers as the emulator starts them: each found on PATH, else beside the running
/// emulator (installed) or in its build tree's staging folder. One found nowhere keeps its bare
/// name and is added to `missing`: deployments of its type then fail, saying that it cannot be
/// started.
DriverPrograms FindReferenceDrivers(std::vector<std::string>& missing);

class RunningDeployments final : public Deployments {
 public:
  RunningDeployments(Store& store, ModelLogs& logs, DeploymentPlaces places, DriverPrograms drivers,
                     DriverIsolation isolation, std::chrono::milliseconds startLimit);
  /// Stops every driver (StopAll).
  ~RunningDeployments() override;

  /// A new log, then DEPLOYING at once (the runner reports it before it returns), then LIVE or
  /// FAILED as the driver answers or ends; fails when the record is gone or its key names no
  /// folder.
  Result<> Deploy(const ModelKey& model) override;
  /// TEARING_DOWN at once; INACTIVE once the driver has stopped and the folder is gone (at once
  /// when nothing runs). Reports of the deployment in between (a late LIVE) are not shown.
  Result<> Teardown(const ModelKey& model) override;
  /// Takes no settings: "delay_ms" and "never_live" are refused, naming --fake-deployments.
  Result<nlohmann::json> Configure(const nlohmann::json& settings) override;
  Result<DriverAddress> PredictionAddress(const ModelKey& model) const override;
  /// A teardown that waits for the driver's end (the stop's grace period at most, and a little).
  void Remove(const ModelKey& model) override;
  /// Deploys again every model whose record says LIVE or DEPLOYING, from its stored commit and
  /// assets, its log going on; a teardown that a stop cut short (TEARING_DOWN) ends INACTIVE;
  /// the folders of every other deployment an earlier run left are removed.
  Result<> Resume() override;
  /// Stops every driver and removes every folder, without a status: the records keep theirs, so
  /// that the next start deploys again what was LIVE.
  void StopAll() override;

 private:
  // Deploy without starting a new log.
  Result<> Start(const ModelRecord& record);
  void OnStatus(const ModelKey& key, DeploymentStatus status);
  void OnLogLine(const ModelKey& key, std::string_view line);
  // The keys of the folders below places_.deployments (USER/NAME/TAG).
  std::vector<ModelKey> DeploymentFolders() const;

  Store& store_;
  ModelLogs& logs_;
  const DeploymentPlaces places_;
  const std::chrono::milliseconds stopGrace_;
  mutable std::mutex mu_;  // guards tearingDown_, and orders status writes against teardowns
  std::condition_variable tornDown_;
  std::set<ModelKey> tearingDown_;  // teardowns asked for whose INACTIVE is still to come
  // Made last and destroyed first: its callbacks use everything above.
  std::unique_ptr<DeploymentRunner> runner_;
};

}  // namespace nimbo::emulator
