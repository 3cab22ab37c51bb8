#include "app/command_library.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "util/build_settings.h"
#include "util/os_error.h"
#include "util/quote.h"

namespace nimbo {
namespace {

// dlerror's text, without the library's path in front when it starts with it: the message that
// carries it names the path already.
std::string LoaderError(const std::string& path) {
  const char* text = dlerror();
  std::string_view reason = text != nullptr ? text : "unknown error";
  if (reason.starts_with(path) && reason.substr(path.size()).starts_with(": ")) {
    reason.remove_prefix(path.size() + 2);
  }
  return std::string(reason);
}

// The command library's place relative to the directory of the executable at `executable`.
std::string CommandLibraryPath(const std::filesystem::path& executable) {
  return (executable.parent_path() / settings::kCommandLibraryFromExecutable)
      .lexically_normal()
      .string();
}

Result<const CommandLibrary*> Load() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return Fail("Cannot find nimbo's command library: " +
                PathError("readlink", "/proc/self/exe", error.value()));
  }
  const std::string path = CommandLibraryPath(executable);
  const auto failure = [&path](const std::string& reason) {
    return Fail("Cannot load nimbo's command library " + Quote(path) + ": " + reason);
  };
  // Never closed: the library's threads (the push's interrupt watch) and exit handlers run until
  // the process ends. Every symbol is bound now, so that a broken installation fails here with a
  // message rather than halfway through a command.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return failure(LoaderError(path));
  void* entry = dlsym(library, kCommandLibrarySymbol);
  if (entry == nullptr) return failure(LoaderError(path));
  const CommandLibrary* loaded = reinterpret_cast<decltype(&nimbo_command_library)>(entry)();
  if (std::string_view(loaded->version) != settings::kVersion) {
    return failure("it belongs to nimbo " + std::string(loaded->version) + ", not to nimbo " +
                   settings::kVersion);
  }
  return loaded;
}

}  // namespace

Result<const CommandLibrary*> LoadCommandLibrary() {
  static const Result<const CommandLibrary*> loaded = Load();
  return loaded;
}

Result<> RunInCommandLibrary(const CommandInvocation& invocation) {
  auto library = LoadCommandLibrary();
  if (!library) return std::unexpected(library.error());
  return (*library)->run(invocation);
}

}  // namespace nimbo
