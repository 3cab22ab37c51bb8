/*
 * Probes the machine for what a sandbox needs and gathers it into SandboxSettings. PrepareSandbox
 * drives the steps: it finds bwrap, makes a trial sandbox with it, and only when both succeed
 * collects the folders to hide, the files to show again and the PATH. Only those first two steps
 * can make it fail; a driver or a Python that is not found just leaves fewer readable paths. The
 * probes run child processes and walk the password database, so this is work for startup.
 */
#include "sandbox_host.h"

#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "deployment_runner.h"
#include "pids_group.h"
#include "util/build_settings.h"
#include "util/process.h"
#include "util/program_lookup.h"
#include "util/run_time_settings.h"

namespace nimbo::emulator {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty line, which matches no forbidding value: a kernel
// without the setting counts as not forbidding.
std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// canonical needs the path to exist; when it fails, the path is only tidied as text and its links
// stay unresolved.
std::string Resolved(const std::string& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  return ec ? fs::path(path).lexically_normal().string() : real.string();
}

// Trailing line ends go first, or the last line would be empty: "a\nb\n" gives "b".
std::string LastLine(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::size_t newline = text.rfind('\n');
  return newline == std::string::npos ? text : text.substr(newline + 1);
}

// The setting that keeps this user from making user namespaces, named as sysctl names it.
std::optional<std::string> ForbiddingSetting() {
  struct Setting {
    const char* file;
    const char* name;
    const char* forbidding;
  };
  // The first setting that matches is the one reported, even when several forbid.
  for (const Setting& s :
       {Setting{"/proc/sys/kernel/unprivileged_userns_clone", "kernel.unprivileged_userns_clone",
                "0"},
        Setting{"/proc/sys/user/max_user_namespaces", "user.max_user_namespaces", "0"},
        Setting{"/proc/sys/kernel/apparmor_restrict_unprivileged_userns",
                "kernel.apparmor_restrict_unprivileged_userns", "1"}}) {
    if (FirstLine(s.file) == s.forbidding) {
      return std::string(s.name) + " is " + s.forbidding;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> FindBubblewrap() {
  std::string found = FindOnPath("bwrap");
  if (found.empty()) {
    return Fail(
        "deployments run in a sandbox made by bwrap, which is not installed (Debian's "
        "package bubblewrap)");
  }
  return found;
}

Result<> TryBubblewrap(const std::string& bwrap) {
  ChildOptions options;
  options.environment = std::vector<std::string>{};
  Result<ProcessOutput> tried =
      RunProcess({bwrap, "--unshare-user", "--unshare-pid", "--unshare-net", "--die-with-parent",
                  "--ro-bind", "/", "/", "--", "/bin/true"},
                 options);
  // /bin/true runs only once the namespaces and mounts are made, so its exit status answers for
  // the whole trial.
  if (tried && tried->exitStatus == 0) return {};
  std::string reason;
  // The settings are read only after a failed trial, since a forbidding value alone proves
  // nothing: an AppArmor profile can still allow bwrap its user namespaces.
  if (std::optional<std::string> setting = ForbiddingSetting()) {
    reason = "user namespaces are not allowed here (" + *setting + ")";
  } else {
    reason = tried ? LastLine(tried->err) : tried.error().message;
    if (reason.empty()) reason = "it failed (" + std::to_string(tried->exitStatus) + ")";
  }
  return Fail("deployments run in a sandbox made by bwrap, which cannot make one: " + reason);
}

std::optional<PythonRuntime> FindPythonRuntime() {
  const std::string python = FindOnPath("python3");
  if (python.empty()) return std::nullopt;
  Result<ProcessOutput> run =
      RunProcess({python, "-c",
                  "import sys; print(sys.executable); print(sys.prefix); print(sys.base_prefix)"});
  if (!run || run->exitStatus != 0) return std::nullopt;
  std::istringstream lines(run->out);
  std::string executable, prefix, basePrefix;
  std::getline(lines, executable);
  std::getline(lines, prefix);
  std::getline(lines, basePrefix);
  // Python may not know its own executable; it then prints an empty line or "None", and neither
  // starts with "/".
  if (executable.empty() || !executable.starts_with('/')) return std::nullopt;
  PythonRuntime runtime;
  runtime.programFolder = fs::path(executable).parent_path().string();
  // In a virtual environment these differ. If /home/u/venv/bin/python3 links into /usr/bin, the
  // list is /home/u/venv/bin, /usr/bin, /home/u/venv and /usr, and the interpreter needs both
  // halves. Overlaps and repeats are left in.
  for (const std::string& folder :
       {runtime.programFolder, fs::path(Resolved(executable)).parent_path().string(), prefix,
        basePrefix}) {
    if (folder.starts_with('/')) runtime.folders.push_back(Resolved(folder));
  }
  return runtime;
}

std::vector<std::string> HomeFolders() {
  std::vector<std::string> homes = {"/home", "/root"};
  auto add = [&homes](const std::string& home) {
    if (!home.starts_with('/')) return;
    const std::string clean = fs::path(home).lexically_normal().string();
    // Some accounts have "/" as their home; hiding that would hide the whole system.
    if (clean != "/" && std::find(homes.begin(), homes.end(), clean) == homes.end()) {
      homes.push_back(clean);
    }
  };
  add(ReadSetting(RunTimeSetting::kHome).value_or(""));
  // The entry lies in static storage that later password calls may overwrite; add copies the
  // folder's name out at once.
  if (const passwd* own = ::getpwuid(::getuid())) add(own->pw_dir);
  ::setpwent();
  while (const passwd* user = ::getpwent()) {
    // System accounts below 1000 often have homes such as /bin or /usr/sbin, which programs inside
    // need to see; 65534 is by convention nobody.
    if (user->pw_uid >= 1000 && user->pw_uid < 65534) add(user->pw_dir);
  }
  ::endpwent();
  return homes;
}

std::vector<std::string> DriverFiles(const std::string& program) {
  // Only a bare name is looked up on PATH, as a shell does; one with a "/" is taken as a path.
  const std::string found = program.find('/') == std::string::npos ? FindOnPath(program) : program;
  if (found.empty()) return {};
  const std::string real = Resolved(found);
  std::vector<std::string> files = {real};
  std::error_code ec;
  // Taken from the resolved program, so that a link to a driver still leads to the packages beside
  // the real one.
  const fs::path packages =
      (fs::path(real).parent_path() / settings::kDriverPythonFromExecutable).lexically_normal();
  if (fs::is_directory(packages, ec)) files.push_back(Resolved(packages.string()));
  return files;
}

bool ProcessCapHolds() {
  // Asked of the kernel itself: a child lowers its limit to one process and forks. Reading the
  // user id maps would not do: a user namespace's map names the ids of its parent namespace,
  // not of the first one, whose root alone the kernel exempts.
  const pid_t probe = ::fork();
  // Without a probe the cap is taken to hold. The same goes for every unclear outcome below: only
  // a normal exit with status 1 means exempt.
  if (probe < 0) return true;
  if (probe == 0) {
    const rlimit one{1, 1};
    // The limit is lowered in the child, so the emulator keeps its own. It counts the processes of
    // the user, and the probe is already one: where the cap holds, the next fork fails with
    // EAGAIN.
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(2);
    const pid_t grandchild = ::fork();
    // _exit skips the exit handlers and buffered output copied from the emulator, which would
    // otherwise run or be written a second time.
    if (grandchild == 0) ::_exit(0);
    if (grandchild > 0) {
      ::waitpid(grandchild, nullptr, 0);
      ::_exit(1);  // exempt
    }
    ::_exit(errno == EAGAIN ? 0 : 2);
  }
  int status = 0;
  // A signal may interrupt the wait; giving up then would leave status at 0 and the probe
  // unreaped.
  while (::waitpid(probe, &status, 0) < 0 && errno == EINTR) {
  }
  return !(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

Result<SandboxSettings> PrepareSandbox(const std::string& stateDirectory,
                                       const DriverPrograms& drivers) {
  Result<std::string> bwrap = FindBubblewrap();
  if (!bwrap) return std::unexpected(bwrap.error());
  if (Result<> tried = TryBubblewrap(*bwrap); !tried) return std::unexpected(tried.error());
  SandboxSettings settings;
  settings.bwrap = *bwrap;
  // The state directory as given and with its links resolved: the deployment's folder is shown
  // at the path given, and a link in it must not leave the rest in view.
  settings.hidden = {fs::absolute(stateDirectory).lexically_normal().string(),
                     Resolved(stateDirectory), "/run"};
  for (const std::string& home : HomeFolders()) settings.hidden.push_back(home);
  for (const std::string* program : {&drivers.python, &drivers.http}) {
    for (const std::string& file : DriverFiles(*program)) settings.readable.push_back(file);
  }
  settings.searchPath = kSystemSearchPath;
  if (std::optional<PythonRuntime> python = FindPythonRuntime()) {
    // The interpreter's folder comes first so that `/usr/bin/env python3` inside finds the Python
    // whose folders are made readable here, not another one.
    settings.searchPath = python->programFolder + ":" + settings.searchPath;
    for (const std::string& folder : python->folders) settings.readable.push_back(folder);
  }
  settings.processCapExempt = !ProcessCapHolds();
  // Looked up only for an exempt user; otherwise pidsGroups stays empty.
  if (settings.processCapExempt) settings.pidsGroups = PidsGroupFolder();
  return settings;
}

}  // namespace nimbo::emulator
