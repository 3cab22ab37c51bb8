// The cap on a sandbox's processes where the kernel does not count them against RLIMIT_NPROC
// (the emulator runs as root): a group of the pids controller of control groups (v1), below the
// emulator's own, when this process may make one.
#pragma once

#include <sys/types.h>

#include <string>

#include "util/error.h"

namespace nimbo::emulator {

/// The folder of this process's own group in the pids hierarchy (cgroup v1), where groups for the
/// sandboxes can be made; empty when there is none, or no group can be made in it (tried). The
/// empty groups that ended emulators left there are removed.
std::string PidsGroupFolder();

/// One sandbox's group: made with its cap, the sandbox's first process moved into it (what it
/// starts is counted there too), removed once every process of it has ended. Move-only.
class PidsGroup {
 public:
  PidsGroup() = default;
  /// The group `name` below folder (PidsGroupFolder), capped at `processes`.
  static Result<PidsGroup> Make(const std::string& folder, const std::string& name,
                                unsigned processes);
  PidsGroup(PidsGroup&& other) noexcept;
  PidsGroup& operator=(PidsGroup&& other) noexcept;
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;
  /// Removes the group, once its processes (which must have ended) are released.
  ~PidsGroup();

  Result<> Add(pid_t pid) const;
  const std::string& path() const { return path_; }

 private:
  explicit PidsGroup(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

/// Removes the group at path, once its processes have ended (a leftover's).
void RemovePidsGroup(const std::string& path);

}  // namespace nimbo::emulator
