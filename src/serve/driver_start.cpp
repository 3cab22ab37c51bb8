/*
 * Runs the commands that belong to a driver: short lookups that are waited for, and the driver
 * itself, which is left running as a child process. Both start from this process's environment and
 * consult the directories of installed programs, the lookup for Python modules and the start for
 * its failure text.
 */
#include "serve/driver_start.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <utility>

#include "util/build_settings.h"
#include "util/program_lookup.h"
#include "util/run_time_settings.h"

namespace nimbo {
namespace {

// Where the driver modules installed with nimbo lie (beside it, or in its build tree's staging
// folder); empty when there are none.
std::string InstalledDriverModules() {
  // Taking an error code keeps is_directory from throwing; a directory that cannot be examined is
  // passed over.
  std::error_code error;
  for (const auto& dir : InstalledProgramDirectories(RunningExecutable())) {
    const std::filesystem::path modules =
        (dir / settings::kDriverPythonFromExecutable).lexically_normal();
    if (std::filesystem::is_directory(modules / "nimbo", error)) return modules.string();
  }
  return {};
}

}  // namespace

Result<ProcessOutput> RunDriverLookup(const std::vector<std::string>& argv) {
  ChildOptions options;
  const std::string installed = InstalledDriverModules();
  // A docker command runs without the added module path, which names a directory of the host.
  if (!argv.empty() && argv[0] != "docker" && !installed.empty()) {
    Environment env = Environment::Inherited();
    const std::string_view variable = VariableName(RunTimeSetting::kPythonPath);
    const auto own = env.Find(variable);
    // With "/a" set and modules in "/m" the result is "/a:/m"; an unset or empty variable gives
    // "/m" with no leading colon.
    env.Set(variable, own && !own->empty() ? std::string(*own) + ":" + installed : installed);
    options.environment = std::move(env);
  }
  return RunProcess(argv, std::move(options));
}

Result<ChildProcess> StartDriver(const DriverCommand& command, bool onHost) {
  std::vector<std::string> argv = command.argv;
  // Needs a non-empty argv. Off the host, the program name goes to the start unresolved.
  if (onHost) {
    auto found = FindProgram(argv[0]);
    if (!found) {
      std::string places;
      for (const auto& dir : InstalledProgramDirectories(RunningExecutable())) {
        places += (places.empty() ? "" : ", ") + dir.string();
      }
      return Fail(StartFailureText(argv[0], ENOENT) + (places.empty() ? "" : " or in " + places));
    }
    argv[0] = *found;
  }
  ChildOptions options;
  options.input = ChildStream::Null;
  // This process's environment, with the driver's variables set.
  options.environment = Environment::Inherited().Set(command.environment);
  options.endWithParent = true;
  return ChildProcess::Start(argv, options);
}

}  // namespace nimbo
