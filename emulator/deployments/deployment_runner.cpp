/*
 * Keeps the latest deployment of each key and hands a new one its predecessor, which must end
 * before the folder they share is made anew. Deploy and Teardown ask for a stop under mu_ but
 * leave the waiting for the driver to the deployment's thread; StopAll waits itself, after letting
 * go of mu_. Once it has set stopped_, Deploy refuses.
 */
#include "deployment_runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "deployment.h"
#include "deployment_folders.h"
#include "driver_socket.h"
#include "process_records.h"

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

// With the working directory /srv, "data/./deployments/" becomes "/srv/data/deployments", and "/"
// stays "/". Links are not resolved. If no absolute path can be had, the folder is used as given.
std::string AbsoluteFolder(const std::string& folder) {
  std::error_code ignored;
  std::string absolute = std::filesystem::absolute(folder, ignored).lexically_normal().string();
  if (absolute.empty()) absolute = folder;
  while (absolute.size() > 1 && absolute.ends_with('/')) absolute.pop_back();
  return absolute;
}

// The drivers run in their deployment's folder: the root they are told of must not depend on
// the emulator's working directory.
RunnerSettings WithAbsoluteFolders(RunnerSettings settings) {
  settings.root = AbsoluteFolder(settings.root);
  settings.runtime = AbsoluteFolder(settings.runtime);
  return settings;
}

// The runtime folder, made (0700: no other user reaches the sockets in it) and opened.
FileDescriptor OpenRuntimeFolder(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  ::chmod(folder.c_str(), 0700);
  return FileDescriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

DeploymentRunner::DeploymentRunner(RunnerSettings settings)
    : settings_(WithAbsoluteFolders(std::move(settings))),
      runtimeFolder_(OpenRuntimeFolder(settings_.runtime)) {
  // The call itself ends the processes; the loop only tells of them, so without a logLine they are
  // ended silently.
  for (const ProcessRecord& left : EndLeftoverProcesses(settings_.runtime)) {
    if (!settings_.events.logLine) continue;
    settings_.events.logLine(
        left.key,
        "nimbo-emulator: ended the processes of this deployment that an earlier run of "
        "the emulator left running (process " +
            std::to_string(left.pid) + ")\n");
  }
}

DeploymentRunner::~DeploymentRunner() { StopAll(); }

Result<> DeploymentRunner::Deploy(const ModelKey& key, DeploymentSource source) {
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
  // Each deployment gets a number of its own because its predecessor may still be using its socket
  // and record. In process 4242 the first gets "0.sock", "0.record" and "nimbo-emulator-4242-0".
  const std::string slot = std::to_string(nextSlot_++);
  DriverPlaces places{UnixSocketPath(settings_.runtime, runtimeFolder_.get(), slot + ".sock"),
                      settings_.runtime + "/" + slot + ".record",
                      "nimbo-emulator-" + std::to_string(::getpid()) + "-" + slot};
  auto deployment = std::make_shared<Deployment>(key, std::move(source), std::move(places),
                                                 settings_, std::move(predecessor));
  // Here, and not from the deployment's thread: the predecessor can no longer report, and the
  // new deployment has not begun to, so DEPLOYING lands between the two.
  if (settings_.events.status) settings_.events.status(key, DeploymentStatus::kDeploying);
  deployment->Start();
  latest_[key] = std::move(deployment);
  return {};
}

bool DeploymentRunner::Teardown(const ModelKey& key) {
  std::lock_guard lock(mu_);
  ForgetFinishedLocked();
  if (auto it = latest_.find(key); it != latest_.end()) {
    return it->second->RequestStop(Deployment::Stop::kTeardown);
  }
  // A key Deploy would refuse must not reach the removal: a part of ".." would lead it out of the
  // key's own folder.
  if (PlainKey(key)) RemoveDeploymentFolder(settings_.root, key);
  return false;
}

std::optional<std::string> DeploymentRunner::LiveSocket(const ModelKey& key) const {
  std::lock_guard lock(mu_);
  auto it = latest_.find(key);
  return it != latest_.end() ? it->second->LiveSocket() : std::nullopt;
}

void DeploymentRunner::StopAll() {
  // Swapped out so that mu_ is free during the joins. Joining the latest of each key covers its
  // predecessors too, since each deployment's thread joins the one before it.
  std::map<ModelKey, std::shared_ptr<Deployment>> stopping;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    stopping.swap(latest_);
  }
  // All are asked first, so they stop side by side; each waits for its own driver.
  for (auto& [key, deployment] : stopping) deployment->RequestStop(Deployment::Stop::kQuiet);
  for (auto& [key, deployment] : stopping) deployment->Join();
}

// Needs mu_ held. Erasing may run a destructor that joins, but only for a thread that has already
// set finished_ as its last step.
void DeploymentRunner::ForgetFinishedLocked() {
  std::erase_if(latest_, [](const auto& entry) { return entry.second->Finished(); });
}

}  // namespace nimbo::emulator
