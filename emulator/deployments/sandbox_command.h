// The command line of bubblewrap (bwrap) that runs a deployment's driver in a sandbox of its own,
// built from what the deployment needs, apart from any process: the tests read it as a table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace nimbo::emulator {

/// The descriptor at which a driver finds its listening socket, the systemd way (LISTEN_FDS=1).
inline constexpr int kHandedSocketFd = 3;

/// What a sandbox shows its driver and runs.
struct SandboxPlan {
  std::string bwrap = "bwrap";  // the program, found on PATH when it holds no "/"
  /// The deployment's folder: read-write, at the same path inside (the driver spec names it);
  /// the driver starts there.
  std::string folder;
  /// Folders that are empty (and read-only) inside: the emulator's state directory, the home
  /// directories, /run. What lies below another of them, and "/", are left out.
  std::vector<std::string> hidden;
  /// Files and folders that stay readable although a hidden folder holds them: the driver
  /// program and its packages, the interpreter. Those below no hidden folder are readable
  /// anyway and are left out.
  std::vector<std::string> readable;
  std::uint64_t tmpBytes = 0;  // the size of the private /tmp
  std::uint64_t shmBytes = 0;  // the size of /dev/shm
  /// The driver's whole environment, in order (nothing of the emulator's reaches it).
  std::vector<std::pair<std::string, std::string>> environment;
  /// Descriptors (in bwrap) on which bwrap reports the sandbox's first process (its "init",
  /// whose end ends every process inside) and then its end, as JSON lines; and from which it
  /// waits for one byte before it starts the driver.
  int statusFd = -1;
  int blockFd = -1;
  /// The driver's command line (see HandingOverTheSocket).
  std::vector<std::string> command;
};

/// argv, run so that the program it starts finds LISTEN_PID set to its own process id (which a
/// program handed a socket checks) and LISTEN_FDS=1: a shell that sets the one and then becomes
/// the program (exec keeps the process id). The caller sets LISTEN_FDS.
std::vector<std::string> HandingOverTheSocket(const std::vector<std::string>& argv);

/// The variables a handed-over socket is announced with: LISTEN_FDS=1 (LISTEN_PID is the
/// driver's own, see HandingOverTheSocket).
inline constexpr std::pair<const char*, const char*> kListenFdsVariable = {"LISTEN_FDS", "1"};

/// The bwrap command line of plan: its own user (no capability outside, none to make further
/// user namespaces), PID, network (a loopback of its own), IPC and UTS namespaces; killed with
/// its parent; a new session; the whole system read-only but for a fresh /dev, /proc, a private
/// /tmp and /dev/shm of the sizes given; the hidden folders empty; the readable ones back; the
/// deployment's folder read-write; no environment but the plan's. The descriptors bwrap inherits
/// (the socket at kHandedSocketFd) pass on to the driver; bwrap closes statusFd and blockFd.
std::vector<std::string> SandboxCommandLine(const SandboxPlan& plan);

/// Whether path lies at or below folder ("/" holds everything); both absolute and clean.
bool IsAtOrBelow(const std::string& path, const std::string& folder);

}  // namespace nimbo::emulator
