/*
 * Turns a SandboxPlan into the argument vector for bwrap, without starting anything. bwrap carries
 * out its mount options in the order given, so the order of the inserts is the logic: the whole
 * system read-only, then empty filesystems over the hidden folders, then the readable paths and
 * the deployment's folder bound back on top, and the read-only remounts last. The folder lists are
 * reduced by comparing text alone, so paths must arrive absolute and normalized.
 */
#include "sandbox_command.h"

#include <algorithm>

namespace nimbo::emulator {
namespace {

// The folders of `folders` that no other of them holds, "/" left out, in their first order.
std::vector<std::string> Outermost(const std::vector<std::string>& folders) {
  std::vector<std::string> kept;
  for (const std::string& folder : folders) {
    if (folder.empty() || folder == "/") continue;
    // An equal folder does not count as a holder, or two copies would drop each other; the search
    // in kept removes the second copy. {"/home/a", "/home", "/home", "/"} gives {"/home"}.
    const bool held = std::any_of(folders.begin(), folders.end(), [&](const std::string& other) {
      return other != "/" && !other.empty() && other != folder && IsAtOrBelow(folder, other);
    });
    if (!held && std::find(kept.begin(), kept.end(), folder) == kept.end()) kept.push_back(folder);
  }
  return kept;
}

}  // namespace

bool IsAtOrBelow(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.starts_with('/');
  // The character after the prefix must be "/", so "/homework" is not below "/home".
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

std::vector<std::string> HandingOverTheSocket(const std::vector<std::string>& argv) {
  // "$0" is the program, "$@" its arguments: nothing of them is read by the shell.
  std::vector<std::string> wrapped = {"/bin/sh", "-c", "export LISTEN_PID=$$; exec \"$0\" \"$@\""};
  // The shell takes the first word after its script as $0, so argv[0] lands there and the rest in
  // "$@".
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

std::vector<std::string> SandboxCommandLine(const SandboxPlan& plan) {
  // A --size applies only to the --tmpfs that follows it, so each size stands directly before its
  // mount. --disable-userns requires --unshare-user.
  std::vector<std::string> argv = {plan.bwrap,
                                   "--unshare-user",
                                   "--unshare-pid",
                                   "--unshare-net",
                                   "--unshare-ipc",
                                   "--unshare-uts",
                                   "--unshare-cgroup-try",
                                   "--disable-userns",
                                   "--die-with-parent",
                                   "--new-session",
                                   "--ro-bind",
                                   "/",
                                   "/",
                                   "--dev",
                                   "/dev",
                                   "--size",
                                   std::to_string(plan.shmBytes),
                                   "--tmpfs",
                                   "/dev/shm",
                                   "--proc",
                                   "/proc",
                                   "--size",
                                   std::to_string(plan.tmpBytes),
                                   "--tmpfs",
                                   "/tmp"};
  // /tmp is hidden already, and stays writable.
  std::vector<std::string> candidates = {"/tmp"};
  candidates.insert(candidates.end(), plan.hidden.begin(), plan.hidden.end());
  // With "/tmp" among the candidates, a hidden "/tmp/state" is dropped as already covered by the
  // private /tmp.
  std::vector<std::string> hidden = Outermost(candidates);
  std::erase(hidden, "/tmp");
  for (const std::string& folder : hidden) {
    argv.insert(argv.end(), {"--tmpfs", folder});
  }
  const auto underAHiddenFolder = [&](const std::string& path) {
    return IsAtOrBelow(path, "/tmp") ||
           std::any_of(hidden.begin(), hidden.end(),
                       [&](const std::string& folder) { return IsAtOrBelow(path, folder); });
  };
  std::vector<std::string> readable;
  for (const std::string& path : Outermost(plan.readable)) {
    // A path outside the hidden folders is visible already through the read-only bind of "/".
    if (underAHiddenFolder(path)) readable.push_back(path);
  }
  for (const std::string& path : readable) {
    argv.insert(argv.end(), {"--ro-bind", path, path});
  }
  // Bound after the hidden folders are covered: a deployment's folder below one of them would
  // otherwise vanish under its tmpfs.
  argv.insert(argv.end(), {"--bind", plan.folder, plan.folder});
  // Last, so that the mount points made inside them for what is bound back exist.
  for (const std::string& folder : hidden) {
    // The remount touches this one mount only, so the deployment's folder stays writable below a
    // hidden folder.
    argv.insert(argv.end(), {"--remount-ro", folder});
  }
  argv.insert(argv.end(), {"--remount-ro", "/dev", "--chdir", plan.folder, "--clearenv"});
  // These must follow --clearenv, which would otherwise wipe them.
  for (const auto& [name, value] : plan.environment) {
    argv.insert(argv.end(), {"--setenv", name, value});
  }
  argv.insert(argv.end(), {"--json-status-fd", std::to_string(plan.statusFd), "--block-fd",
                           std::to_string(plan.blockFd), "--"});
  // After "--", a command word that begins with "-" is not taken for an option of bwrap.
  argv.insert(argv.end(), plan.command.begin(), plan.command.end());
  return argv;
}

}  // namespace nimbo::emulator
