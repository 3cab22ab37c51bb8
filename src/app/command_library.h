// The command library: the actions of the commands that talk to the service, to Git or to a local
// driver live in a shared library installed beside the `nimbo` executable
// (<prefix>/lib/nimbo/libnimbo-commands.so next to <prefix>/bin/nimbo). The executable holds only
// the entry, the command line, the help, `version` and `completion`, and loads the library when
// one of the other actions runs, so that help, version, completion and usage errors start without
// loading libcurl, libgit2, OpenSSL and the forty-odd libraries behind them.
//
// The commands are listed once, as records of the command table (app/command_table.cpp). A record
// whose action lives in the library fills the command's typed options (commands/command_options.h)
// and hands them, with the global options, to RunInCommandLibrary; the library exports one
// dispatch function, which runs the action that belongs to the type of those options
// (app/command_actions.cpp: a command without an action there does not compile).
//
// Both sides of this header come from the same build: the library hands over its version and a
// plain function pointer, and the entry refuses a library of another version.
//
// src/util and src/cli are linked into both the executable and the library (the library carries
// all of nimbo_core), and each side has its own copy of their static and global variables. State
// may therefore never pass from the executable to an action through a static of util or cli (a
// cached setting, a flag set by the entry): the library would read its own, untouched copy.
// Whatever an action needs arrives in its CommandInvocation. Process-wide facilities that live in
// statics (the interrupt watch, libcurl's global set-up) are started on one side only: the
// library's.
#pragma once

#include <functional>

#include "commands/command_options.h"
#include "util/error.h"

namespace nimbo {

/// What the command library hands over: the version it was built as, and its dispatch function,
/// which runs the action of the command whose options the invocation holds.
struct CommandLibrary {
  const char* version;
  Result<> (*run)(const CommandInvocation& invocation);
};

/// The name of the library's one exported function, `nimbo_command_library`.
inline constexpr const char* kCommandLibrarySymbol = "nimbo_command_library";

/// Loads the command library once and returns it; later calls return the first answer. The
/// library is found from this process's own executable (/proc/self/exe, symbolic links resolved)
/// by settings::kCommandLibraryFromExecutable, never through LD_LIBRARY_PATH or the current
/// directory. Fails with a message naming the library's path when it cannot be loaded, lacks its
/// entry or comes from another version of nimbo.
Result<const CommandLibrary*> LoadCommandLibrary();

/// Where the command records send the commands whose actions live in the library: in `nimbo`,
/// RunInCommandLibrary; in the unit tests, whatever records what the parser filled.
using LibraryRunner = std::function<Result<>(const CommandInvocation& invocation)>;

/// Loads the library and runs the action of the invocation's command there.
Result<> RunInCommandLibrary(const CommandInvocation& invocation);

}  // namespace nimbo

/// The library's entry (src/app/command_actions.cpp), found by name with dlsym.
extern "C" const nimbo::CommandLibrary* nimbo_command_library();
