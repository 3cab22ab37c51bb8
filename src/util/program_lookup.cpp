/*
 * Turns a program name into a path to execute, trying a search path first and then directories
 * derived from the running executable. The overloads that take just a name fetch the process's own
 * settings and pass them to the fuller ones, whose results depend on their arguments and the file
 * system. Nothing is cached, so each call probes the disk again.
 */
#include "util/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "util/run_time_settings.h"

namespace nimbo {
namespace {

// The default search path of execvp and posix_spawnp when PATH is unset.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";
// The staging folder of a build tree (scripts/bootstrap and the tests install there).
constexpr std::string_view kStagingFolder = "stage";

bool IsExecutableFile(const std::string& path) {
  struct stat status {};
  // The regular-file test matters because a directory with search permission also passes X_OK.
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string FindOnPath(std::string_view name, std::string_view searchPath) {
  if (name.empty()) return {};
  while (true) {
    const std::size_t colon = searchPath.find(':');
    // Without a further colon, substr takes the whole rest. For "/a::/b" the candidates are
    // "/a/NAME", "./NAME" and "/b/NAME"; an empty search path still tries "./NAME" once.
    const std::string_view dir = searchPath.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/";
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    searchPath.remove_prefix(colon + 1);
  }
}

std::string FindOnPath(std::string_view name) {
  const auto path = ReadSetting(RunTimeSetting::kPath);
  return FindOnPath(name, path ? std::string_view(*path) : kDefaultSearchPath);
}

std::filesystem::path RunningExecutable() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : executable;
}

std::vector<std::filesystem::path> InstalledProgramDirectories(
    const std::filesystem::path& executable) {
  std::vector<std::filesystem::path> dirs;
  if (executable.empty()) return dirs;
  const std::filesystem::path dir = executable.parent_path();
  dirs.push_back(dir);
  std::error_code error;
  // For /b/src/nimbo with the cache file in /b, the result is /b/src, then /b/stage/bin. The
  // nearer directory wins, and a failed check counts as no cache file instead of throwing.
  for (const std::filesystem::path& tree : {dir, dir.parent_path()}) {
    if (std::filesystem::exists(tree / "CMakeCache.txt", error)) {
      dirs.push_back(tree / kStagingFolder / "bin");
      break;
    }
  }
  return dirs;
}

std::optional<std::string> FindProgram(std::string_view name, std::string_view searchPath,
                                       const std::filesystem::path& executable) {
  // A name with a slash is already a path, so neither search applies and a failed check ends the
  // lookup.
  if (name.find('/') != std::string_view::npos) {
    if (IsExecutableFile(std::string(name))) return std::string(name);
    return std::nullopt;
  }
  if (std::string found = FindOnPath(name, searchPath); !found.empty()) return found;
  for (const std::filesystem::path& dir : InstalledProgramDirectories(executable)) {
    std::string candidate = (dir / name).string();
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> FindProgram(std::string_view name) {
  const auto path = ReadSetting(RunTimeSetting::kPath);
  return FindProgram(name, path ? std::string_view(*path) : kDefaultSearchPath,
                     RunningExecutable());
}

}  // namespace nimbo
