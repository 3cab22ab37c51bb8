// What the deployments' sandboxes take from this machine, found once when the emulator starts:
// bubblewrap and whether it can make a sandbox here, the home folders to hide, and the files the
// drivers need from places that are hidden (their interpreter, their packages).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace nimbo::emulator {

struct DriverPrograms;

/// What every deployment's sandbox is made of, beside the deployment's own folder.
struct SandboxSettings {
  std::string bwrap;                  // bubblewrap's path
  std::vector<std::string> hidden;    // the emulator's state directory, the home folders, /run
  std::vector<std::string> readable;  // the drivers' files, their interpreter's
  std::string searchPath;             // PATH inside: the interpreter's folder first
  /// Whether the kernel exempts the emulator's user from the cap on the number of processes
  /// (RLIMIT_NPROC does not hold for root); the cap then needs a group of the pids controller,
  /// made in `pidsGroups` (pids_group.h), and is not enforced where there is none.
  bool processCapExempt = false;
  std::string pidsGroups;
};

/// The standard folders of programs, the end of every sandbox's PATH.
inline constexpr const char* kSystemSearchPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

/// bwrap's path, found on PATH. Fails, naming the package, when it is not installed.
Result<std::string> FindBubblewrap();

/// Whether bwrap can make a sandbox here, trying one. Fails with the reason, naming the setting
/// that forbids user namespaces when one does (kernel.unprivileged_userns_clone,
/// user.max_user_namespaces, kernel.apparmor_restrict_unprivileged_userns), else bwrap's own
/// words.
Result<> TryBubblewrap(const std::string& bwrap);

/// The Python 3 that the drivers run on (`/usr/bin/env python3` on PATH): the folder of its
/// program, and the folders its files are in (links resolved).
struct PythonRuntime {
  std::string programFolder;
  std::vector<std::string> folders;
};
std::optional<PythonRuntime> FindPythonRuntime();

/// The home folders of this machine: /home, /root, this user's ($HOME and the password
/// database's), and those of the password database's users from 1000 on (but "/").
std::vector<std::string> HomeFolders();

/// What a driver program needs to run: the program (links resolved) and the folder of the
/// drivers' packages installed beside it, when there is one.
std::vector<std::string> DriverFiles(const std::string& program);

/// Whether the kernel holds this user's processes to RLIMIT_NPROC (it does not hold root's, the
/// user id 0 of the first user namespace), tried in a child process.
bool ProcessCapHolds();

/// Everything above for the emulator whose state directory is stateDirectory: fails with one
/// line, the reason there can be no sandbox.
Result<SandboxSettings> PrepareSandbox(const std::string& stateDirectory,
                                       const DriverPrograms& drivers);

}  // namespace nimbo::emulator
