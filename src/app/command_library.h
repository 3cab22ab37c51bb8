// The command library: the actions of the commands that talk to the service, to Git or to a local
// driver live in a shared library installed beside the `nimbo` executable
// (<prefix>/lib/nimbo/libnimbo-commands.so next to <prefix>/bin/nimbo). The executable holds only
// the entry, the command line and the help, and loads the library when one of those actions runs,
// so that help, version and usage errors start without loading libcurl, libgit2, OpenSSL and the
// forty-odd libraries behind them.
//
// Both sides of this header come from the same build: the library hands over a table of plain
// function pointers, and the entry refuses a library of another version.
#pragma once

#include "cli/command.h"
#include "cli/context.h"
#include "util/error.h"

namespace nimbo {

using LibraryAction = Result<> (*)(const Context&);

/// What the command library hands over: the version it was built as, and one action per command
/// that it serves (those talking to the service run the session check first).
struct CommandActions {
  const char* version;
  LibraryAction deploy;
  LibraryAction init;
  LibraryAction login;
  LibraryAction logs;
  LibraryAction ls;
  LibraryAction push;
  LibraryAction serve;
  LibraryAction teardown;
};

/// The name of the library's one exported function, `nimbo_command_actions`.
inline constexpr const char* kCommandActionsSymbol = "nimbo_command_actions";

/// Loads the command library once and returns its actions; later calls return the first answer.
/// The library is found from this process's own executable (/proc/self/exe, symbolic links
/// resolved) by settings::kCommandLibraryFromExecutable, never through LD_LIBRARY_PATH or the
/// current directory. Fails with a message naming the library's path when it cannot be loaded,
/// lacks its entry or comes from another version of nimbo.
Result<const CommandActions*> LoadCommandActions();

/// An action for the command table that loads the command library and runs its `member` action.
Action FromCommandLibrary(LibraryAction CommandActions::*member);

}  // namespace nimbo

/// The library's entry (src/app/command_actions.cpp), found by name with dlsym.
extern "C" const nimbo::CommandActions* nimbo_command_actions();
