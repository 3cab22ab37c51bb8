#include "rest/running_deployments.h"

#include <filesystem>

#include "common/disk_full.h"
#include "deployments/asset_placement.h"
#include "util/program_lookup.h"

namespace nimbo::emulator {

namespace {

// Longer than the runner's own stop (its grace period, then SIGKILL and the collection), so that a
// wait for INACTIVE ends by INACTIVE, not by this limit.
constexpr std::chrono::seconds kStopMargin{10};

}  // namespace

DriverPrograms FindReferenceDrivers(std::vector<std::string>& missing) {
  DriverPrograms drivers;
  for (std::string* program : {&drivers.python, &drivers.http}) {
    if (std::optional<std::string> found = FindProgram(*program)) {
      // Links resolved: a sandbox shows the program where it lies, not where a link to it does.
      std::error_code ec;
      const std::filesystem::path real = std::filesystem::canonical(*found, ec);
      *program = ec ? *found : real.string();
    } else {
      missing.push_back(*program);
    }
  }
  return drivers;
}

RunningDeployments::RunningDeployments(Store& store, ModelLogs& logs, DeploymentPlaces places,
                                       DriverPrograms drivers, DriverIsolation isolation,
                                       std::chrono::milliseconds startLimit)
    : store_(store),
      logs_(logs),
      places_(std::move(places)),
      stopGrace_(RunnerSettings().stopGrace) {
  RunnerSettings settings;
  settings.root = places_.deployments;
  settings.runtime = places_.runtime;
  settings.drivers = std::move(drivers);
  settings.sandbox = std::move(isolation.sandbox);
  settings.refusal = std::move(isolation.refusal);
  settings.startLimit = startLimit;
  settings.stopGrace = stopGrace_;
  settings.events.status = [this](const ModelKey& key, DeploymentStatus status) {
    OnStatus(key, status);
  };
  settings.events.logLine = [this](const ModelKey& key, std::string_view line) {
    OnLogLine(key, line);
  };
  runner_ = std::make_unique<DeploymentRunner>(std::move(settings));
}

RunningDeployments::~RunningDeployments() { runner_.reset(); }

Result<> RunningDeployments::Deploy(const ModelKey& model) {
  // A new deployment, a new log: the lines of earlier ones are not shown as its own. (A driver
  // still stopping from the deployment this one replaces may add its last lines at the start.)
  Result<std::optional<ModelRecord>> record = store_.GetModel(model);
  if (!record) return std::unexpected(record.error());
  if (!*record) return Fail(Describe(model) + " not found");
  logs_.Restart(model);
  return Start(**record);
}

Result<> RunningDeployments::Start(const ModelRecord& r) {
  const ModelKey& model = r.key;
  {
    std::lock_guard lock(mu_);
    // A new deployment silences one being torn down: its INACTIVE will not come.
    tearingDown_.erase(model);
    tornDown_.notify_all();
  }
  DeploymentSource source{
      places_.git + "/" + model.user + "/" + model.name + ".git", r.commit, r.spec,
      CommitAssetsFolder(places_.storageObjects, model.user, model.name, r.commit)};
  return runner_->Deploy(model, std::move(source));
}

Result<> RunningDeployments::Teardown(const ModelKey& model) {
  {
    std::lock_guard lock(mu_);
    tearingDown_.insert(model);
    // On a full disk the teardown goes on without its TEARING_DOWN: it frees room, and its
    // INACTIVE is written once the folder is gone.
    if (Result<> set = store_.SetStatus(model, "TEARING_DOWN"); !set && !IsDiskFull(set.error())) {
      tearingDown_.erase(model);
      return set;
    }
  }
  if (runner_->Teardown(model)) return {};
  // Nothing runs (never deployed, or stopped by an earlier run): nothing will report INACTIVE.
  std::lock_guard lock(mu_);
  if (tearingDown_.erase(model) == 0) return {};  // a deploy came in between: it reports
  tornDown_.notify_all();
  Result<> set = store_.SetStatus(model, "INACTIVE");
  logs_.Wake(model);
  return set;
}

Result<nlohmann::json> RunningDeployments::Configure(const nlohmann::json& settings) {
  for (const char* member : {"delay_ms", "never_live"}) {
    if (settings.is_object() && settings.contains(member)) {
      return Fail(std::string(member) +
                  " applies to --fake-deployments only: this emulator runs its models");
    }
  }
  return nlohmann::json::object();
}

Result<DriverAddress> RunningDeployments::PredictionAddress(const ModelKey& model) const {
  if (std::optional<std::string> socket = runner_->LiveSocket(model)) {
    return DriverAddress{.unixSocket = *std::move(socket), .port = 0};
  }
  return Fail(Describe(model) + " does not answer: its driver is not running");
}

void RunningDeployments::Remove(const ModelKey& model) {
  {
    std::lock_guard lock(mu_);
    tearingDown_.insert(model);
  }
  const bool inactiveToCome = runner_->Teardown(model);
  std::unique_lock lock(mu_);
  if (inactiveToCome) {
    tornDown_.wait_for(lock, stopGrace_ + kStopMargin,
                       [&] { return !tearingDown_.contains(model); });
  }
  tearingDown_.erase(model);
}

Result<> RunningDeployments::Resume() {
  Result<std::vector<ModelRecord>> models = store_.ListEveryModel();
  if (!models) return std::unexpected(models.error());
  std::set<ModelKey> deployed;
  for (const ModelRecord& model : *models) {
    if (model.status == "TEARING_DOWN") {
      if (Result<> set = store_.SetStatus(model.key, "INACTIVE"); !set) return set;
      continue;
    }
    // DEPLOYING too: the deployment was asked for, and no one would finish it otherwise.
    if (model.status != "LIVE" && model.status != "DEPLOYING") continue;
    logs_.Append(model.key,
                 "nimbo-emulator: the emulator started again: deploying the model again\n");
    if (Result<> started = Start(model); !started) {
      logs_.Append(model.key, "nimbo-emulator: cannot deploy: " + started.error().message + "\n");
      if (Result<> set = store_.SetStatus(model.key, "FAILED"); !set) return set;
      continue;
    }
    deployed.insert(model.key);
  }
  // What a stopped or killed emulator left of every other deployment: Teardown removes it.
  for (const ModelKey& left : DeploymentFolders()) {
    if (!deployed.contains(left)) runner_->Teardown(left);
  }
  return {};
}

void RunningDeployments::StopAll() { runner_->StopAll(); }

void RunningDeployments::OnStatus(const ModelKey& model, DeploymentStatus status) {
  std::lock_guard lock(mu_);
  if (status == DeploymentStatus::kInactive) {
    tearingDown_.erase(model);
    tornDown_.notify_all();
  } else if (tearingDown_.contains(model)) {
    return;  // TEARING_DOWN stands until the teardown's INACTIVE
  }
  // A record deleted meanwhile has no status to set: nothing is lost.
  (void)store_.SetStatus(model, std::string(StatusText(status)));
  // Readers following the log end with the deployment: they look at the status now.
  logs_.Wake(model);
}

void RunningDeployments::OnLogLine(const ModelKey& key, std::string_view line) {
  logs_.Append(key, line);
}

std::vector<ModelKey> RunningDeployments::DeploymentFolders() const {
  namespace fs = std::filesystem;
  std::vector<ModelKey> keys;
  std::error_code ec;
  auto subfolders = [&ec](const fs::path& folder) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) names.push_back(it->path().filename());
    }
    ec.clear();
    return names;
  };
  const fs::path root = places_.deployments;
  for (const std::string& user : subfolders(root)) {
    for (const std::string& name : subfolders(root / user)) {
      for (const std::string& tag : subfolders(root / user / name)) {
        keys.push_back({user, name, tag});
      }
    }
  }
  return keys;
}

}  // namespace nimbo::emulator
