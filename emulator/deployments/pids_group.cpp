#include "pids_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo::emulator {
namespace {

Result<> WriteControl(const std::string& file, const std::string& value) {
  FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", file, errno));
  return WriteAll(fd.get(), value, file);
}

// The pids hierarchy's mount (its root within the hierarchy, and where it is mounted), from
// /proc/self/mountinfo; this process's group in it, from /proc/self/cgroup.
std::string OwnGroupFolder() {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line, mountRoot, mountPoint;
  while (std::getline(mounts, line)) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream after(line.substr(dash + 3));
    std::string type, source, super;
    after >> type >> source >> super;
    if (type != "cgroup" || ("," + super + ",").find(",pids,") == std::string::npos) continue;
    std::istringstream before(line.substr(0, dash));
    std::string id, parent, device;
    before >> id >> parent >> device >> mountRoot >> mountPoint;
    break;
  }
  if (mountPoint.empty()) return {};
  std::ifstream groups("/proc/self/cgroup");
  while (std::getline(groups, line)) {
    // N:CONTROLLERS:PATH
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    if (controllers.find(",pids,") == std::string::npos) continue;
    std::string path = line.substr(second + 1);
    if (mountRoot != "/" && !path.starts_with(mountRoot)) return {};
    if (mountRoot != "/") path = path.substr(mountRoot.size());
    return mountPoint + (path == "/" ? "" : path);
  }
  return {};
}

// Removes the group at path. The kernel lets a group go only once the last of its processes has
// been released, which lags a moment behind their collection: a few short waits, at most a
// second in all, for a group whose processes have all ended.
void RemoveGroup(const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (::rmdir(path.c_str()) == 0 || errno != EBUSY) return;
    ::usleep(10000);
  }
}

// The empty groups that emulators which have ended left in folder (killed, they could not remove
// them), removed: "nimbo-emulator-PID-SLOT" of a PID that no process has. One that still holds a
// process stays (rmdir refuses it); an emulator's records end those.
void RemoveGroupsOfEndedEmulators(const std::string& folder) {
  constexpr std::string_view kPrefix = "nimbo-emulator-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename();
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    pid_t pid = 0;
    const auto [after, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || after == rest.data() + rest.size() || *after != '-' || pid <= 0) {
      continue;
    }
    if (::kill(pid, 0) != 0 && errno == ESRCH) ::rmdir(it->path().c_str());
  }
}

}  // namespace

std::string PidsGroupFolder() {
  const std::string folder = OwnGroupFolder();
  if (folder.empty()) return {};
  const std::string probe = folder + "/nimbo-emulator-probe-" + std::to_string(::getpid());
  if (::mkdir(probe.c_str(), 0755) != 0) return {};
  const bool capped = static_cast<bool>(WriteControl(probe + "/pids.max", "1"));
  ::rmdir(probe.c_str());
  if (!capped) return {};
  RemoveGroupsOfEndedEmulators(folder);
  return folder;
}

Result<PidsGroup> PidsGroup::Make(const std::string& folder, const std::string& name,
                                  unsigned processes) {
  const std::string path = folder + "/" + name;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", path, errno));
  }
  PidsGroup group(path);
  if (Result<> capped = WriteControl(path + "/pids.max", std::to_string(processes)); !capped) {
    return std::unexpected(capped.error());
  }
  return group;
}

PidsGroup::PidsGroup(PidsGroup&& other) noexcept : path_(std::exchange(other.path_, {})) {}

PidsGroup& PidsGroup::operator=(PidsGroup&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) RemoveGroup(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

PidsGroup::~PidsGroup() {
  if (!path_.empty()) RemoveGroup(path_);
}

Result<> PidsGroup::Add(pid_t pid) const {
  return WriteControl(path_ + "/cgroup.procs", std::to_string(pid));
}

void RemovePidsGroup(const std::string& path) {
  if (!path.empty()) RemoveGroup(path);
}

}  // namespace nimbo::emulator
