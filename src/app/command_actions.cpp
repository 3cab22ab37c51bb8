// The command library's entry (libnimbo-commands.so, src/app/command_library.h): the actions of the
// commands that talk to the service, to Git or to a local driver, bound to their session set-up
// and found by command name. This file is built into the library (and the unit tests) alone; the
// `nimbo` executable never links it.
#include <algorithm>
#include <iterator>

#include "app/command_library.h"
#include "cli/console.h"
#include "commands/actions.h"
#include "session/session.h"
#include "util/build_settings.h"
#include "util/quote.h"

namespace nimbo {
namespace {

using SessionAction = Result<> (*)(const Context&, const Session&);

// The set-up of every command that talks to the service: the addresses chosen from $ENV, then the
// session check; the action runs only when both succeed, and receives the session.
template <SessionAction action>
Result<> WithSession(const Context& c) {
  auto session = CheckLogin(ServiceAddressesFromEnvironment(), UserConfigFile(GetUserConfigPath()));
  if (!session) return std::unexpected(session.error());
  return action(c, *session);
}

struct NamedAction {
  std::string_view command;
  LibraryAction action;
};

// By command name, as the records of the command table name them.
constexpr NamedAction kActions[] = {
    {"deploy", WithSession<DeployAction>},
    {"init", WithSession<InitAction>},
    {"login", LoginAction},
    {"logs", WithSession<LogsAction>},
    {"ls", WithSession<LsAction>},
    {"predict", WithSession<PredictAction>},
    {"push", WithSession<PushAction>},
    {"serve", WithSession<ServeAction>},
    {"teardown", WithSession<TeardownAction>},
};

Result<> RunCommand(const Context& c) {
  const LibraryAction action = FindLibraryAction(c.CommandName());
  // Only a command table and a library from different builds could get here; the loader
  // refuses those, but a clear error is cheap.
  if (action == nullptr) return Fail("nimbo has no action for " + Quote(c.CommandName()));
  if (Result<> done = action(c); !done) return done;
  // A command whose output did not reach standard output has failed. (The library's own
  // WriteStdout knows why a write failed; the executable's does not.)
  return CheckStandardOutput();
}

constexpr CommandLibrary kCommandLibrary{.version = settings::kVersion, .run = RunCommand};

}  // namespace

LibraryAction FindLibraryAction(std::string_view command) {
  const auto found = std::ranges::find(kActions, command, &NamedAction::command);
  return found == std::end(kActions) ? nullptr : found->action;
}

}  // namespace nimbo

extern "C" const nimbo::CommandLibrary* nimbo_command_library() { return &nimbo::kCommandLibrary; }
