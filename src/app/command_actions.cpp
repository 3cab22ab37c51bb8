// The command library's entry (libnimbo-commands.so, src/app/command_library.h): the actions of the
// commands that talk to the service, to Git or to a local driver, bound to their session set-up.
// This file is built into the library alone; the `nimbo` executable never links it.
#include "app/command_library.h"
#include "commands/actions.h"
#include "session/session.h"
#include "util/build_settings.h"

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

constexpr CommandActions kCommandActions{
    .version = settings::kVersion,
    .deploy = WithSession<DeployAction>,
    .init = WithSession<InitAction>,
    .login = LoginAction,
    .logs = WithSession<LogsAction>,
    .ls = WithSession<LsAction>,
    .push = WithSession<PushAction>,
    .serve = WithSession<ServeAction>,
    .teardown = WithSession<TeardownAction>,
};

}  // namespace
}  // namespace nimbo

extern "C" const nimbo::CommandActions* nimbo_command_actions() { return &nimbo::kCommandActions; }
