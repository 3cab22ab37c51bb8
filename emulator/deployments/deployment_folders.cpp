#include "deployment_folders.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string_view>

#include "util/os_error.h"
#include "util/slash_path.h"

namespace nimbo::emulator {
namespace {

// Held while a deployment's folder is made or removed (see RemoveDeploymentFolder).
std::mutex folderMutex;

}  // namespace

std::string DeploymentFolder(const std::string& root, const ModelKey& key) {
  return root + "/" + key.user + "/" + key.name + "/" + key.tag;
}

bool PlainKey(const ModelKey& key) {
  return IsPlainFileName(key.user) && IsPlainFileName(key.name) && IsPlainFileName(key.tag);
}

Result<> MakeDeploymentFolder(const std::string& root, const ModelKey& key) {
  const std::string folder = DeploymentFolder(root, key);
  std::lock_guard lock(folderMutex);
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return Fail(PathError("remove", folder, ec.value()));
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(PathError("mkdir", folder, ec.value()));
  return {};
}

void RemoveDeploymentFolder(const std::string& root, const ModelKey& key) {
  std::lock_guard lock(folderMutex);
  std::error_code ignored;
  std::filesystem::remove_all(DeploymentFolder(root, key), ignored);
  // Only when empty: other tags and models of the user keep theirs.
  ::rmdir((root + "/" + key.user + "/" + key.name).c_str());
  ::rmdir((root + "/" + key.user).c_str());
}

}  // namespace nimbo::emulator
