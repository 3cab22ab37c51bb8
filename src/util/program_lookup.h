// Finding the programs nimbo runs: on PATH as a shell finds them, else among the programs
// installed with the running executable, so that an installed nimbo and one run straight from
// its build tree both find the programs that come with them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// The first executable regular file `name` in the colon-separated directories of `searchPath`
/// (an empty entry is the current directory). Empty when there is none.
std::string FindOnPath(std::string_view name, std::string_view searchPath);
/// The same in this process's PATH ("/bin:/usr/bin" when it is unset).
std::string FindOnPath(std::string_view name);

/// The running executable's path, symbolic links resolved (/proc/self/exe); empty when it
/// cannot be read.
std::filesystem::path RunningExecutable();

/// The directories that hold the programs installed with `executable`, in the order they are
/// searched: its own directory (installed, programs lie side by side in bin/), then, when it
/// lies in a CMake build tree (its directory or that directory's parent holds CMakeCache.txt),
/// the bin/ of the tree's staging folder, where `cmake --install BUILD --prefix BUILD/stage`
/// puts them (scripts/bootstrap does).
std::vector<std::filesystem::path> InstalledProgramDirectories(
    const std::filesystem::path& executable);

/// Where to start `name` from: found on `searchPath` (a user's own program wins), else in the
/// first of InstalledProgramDirectories(executable) that has it; nullopt when none has it.
std::optional<std::string> FindProgram(std::string_view name, std::string_view searchPath,
                                       const std::filesystem::path& executable);
/// The same for this process: its PATH and the running executable.
std::optional<std::string> FindProgram(std::string_view name);

}  // namespace nimbo
