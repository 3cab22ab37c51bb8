#include "deployment_runner.h"

#include <filesystem>
#include <vector>

#include "deployment.h"

namespace nimbo::emulator {

std::string_view StatusText(DeploymentStatus status) {
  switch (status) {
    case DeploymentStatus::kDeploying:
      return "DEPLOYING";
    case DeploymentStatus::kLive:
      return "LIVE";
    case DeploymentStatus::kFailed:
      return "FAILED";
    case DeploymentStatus::kInactive:
      return "INACTIVE";
  }
  return "FAILED";
}

namespace {

// The drivers run in their deployment's folder: the root they are told of must not depend on
// the emulator's working directory.
RunnerSettings WithAbsoluteRoot(RunnerSettings settings) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(settings.root, ignored);
  if (!absolute.empty()) settings.root = absolute.lexically_normal().string();
  while (settings.root.size() > 1 && settings.root.ends_with('/')) settings.root.pop_back();
  return settings;
}

}  // namespace

DeploymentRunner::DeploymentRunner(RunnerSettings settings)
    : settings_(WithAbsoluteRoot(std::move(settings))) {}

DeploymentRunner::~DeploymentRunner() { StopAll(); }

Result<> DeploymentRunner::Deploy(const DeploymentKey& key, DeploymentSource source) {
  if (!PlainKey(key)) {
    return Fail("cannot deploy " + key.user + "/" + key.name + ":" + key.tag +
                ": user, name and tag must each be a plain name (not empty, \".\" or \"..\", "
                "without \"/\")");
  }
  std::lock_guard lock(mu_);
  if (stopped_) return Fail("cannot deploy: the emulator is stopping");
  ForgetFinishedLocked();
  std::shared_ptr<Deployment> predecessor;
  if (auto it = latest_.find(key); it != latest_.end()) {
    predecessor = std::move(it->second);
    predecessor->RequestStop(Deployment::Stop::kQuiet);
  }
  auto deployment =
      std::make_shared<Deployment>(key, std::move(source), settings_, std::move(predecessor));
  // Here, and not from the deployment's thread: the predecessor can no longer report, and the
  // new deployment has not begun to, so DEPLOYING lands between the two.
  if (settings_.events.status) settings_.events.status(key, DeploymentStatus::kDeploying);
  deployment->Start();
  latest_[key] = std::move(deployment);
  return {};
}

bool DeploymentRunner::Teardown(const DeploymentKey& key) {
  std::lock_guard lock(mu_);
  ForgetFinishedLocked();
  if (auto it = latest_.find(key); it != latest_.end()) {
    return it->second->RequestStop(Deployment::Stop::kTeardown);
  }
  if (PlainKey(key)) RemoveDeploymentFolder(settings_.root, key);
  return false;
}

std::optional<unsigned short> DeploymentRunner::LivePort(const DeploymentKey& key) const {
  std::lock_guard lock(mu_);
  auto it = latest_.find(key);
  return it != latest_.end() ? it->second->LivePort() : std::nullopt;
}

void DeploymentRunner::StopAll() {
  std::map<DeploymentKey, std::shared_ptr<Deployment>> stopping;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stopping.swap(latest_);
  }
  // All are asked first, so they stop side by side; each waits for its own driver.
  for (auto& [key, deployment] : stopping) deployment->RequestStop(Deployment::Stop::kQuiet);
  for (auto& [key, deployment] : stopping) deployment->Join();
}

void DeploymentRunner::ForgetFinishedLocked() {
  std::erase_if(latest_, [](const auto& entry) { return entry.second->Finished(); });
}

}  // namespace nimbo::emulator
