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

Result<const CommandActions*> Load() {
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
  void* entry = dlsym(library, kCommandActionsSymbol);
  if (entry == nullptr) return failure(LoaderError(path));
  const CommandActions* actions = reinterpret_cast<decltype(&nimbo_command_actions)>(entry)();
  if (std::string_view(actions->version) != settings::kVersion) {
    return failure("it belongs to nimbo " + std::string(actions->version) + ", not to nimbo " +
                   settings::kVersion);
  }
  return actions;
}

}  // namespace

Result<const CommandActions*> LoadCommandActions() {
  static const Result<const CommandActions*> loaded = Load();
  return loaded;
}

Action FromCommandLibrary(LibraryAction CommandActions::*member) {
  return [member](const Context& c) -> Result<> {
    auto actions = LoadCommandActions();
    if (!actions) return std::unexpected(actions.error());
    return ((*actions)->*member)(c);
  };
}

}  // namespace nimbo
