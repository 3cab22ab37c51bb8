// The command library's entry (libnimbo-commands.so, src/app/command_library.h): the actions of the
// commands that talk to the service, to Git or to a local driver, bound to their session set-up
// and found by the type of the command's options. This file is built into the library (and the
// unit tests) alone; the `nimbo` executable never links it.
#include <variant>

#include "app/command_library.h"
#include "cli/console.h"
#include "commands/actions.h"
#include "session/session.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

// The session file: --config, else $NIMBO_CONFIG, else ~/.nimbo.
UserConfigFile SessionFile(const GlobalOptions& global) {
  return UserConfigFile(GetUserConfigPath(global.config));
}

// The set-up of every command that talks to the service: the addresses chosen from $ENV and the
// address settings, then the session check; the action runs only when both succeed, and receives
// the session.
template <class Options>
Result<> WithSession(const GlobalOptions& global, const Options& options,
                     Result<> (*action)(const Options&, const Session&)) {
  Result<ServiceAddresses> addresses = ServiceAddressesFromEnvironment();
  if (!addresses) return std::unexpected(addresses.error());
  auto session = CheckLogin(*addresses, SessionFile(global));
  if (!session) return std::unexpected(session.error());
  return action(options, *session);
}

// The action of each command, by the type of its options: a command of the table without one
// here does not compile.
Result<> Run(const GlobalOptions& global, const DeployOptions& options) {
  return WithSession(global, options, DeployAction);
}
Result<> Run(const GlobalOptions& global, const InitOptions& options) {
  return WithSession(global, options, InitAction);
}
Result<> Run(const GlobalOptions& global, const LoginOptions& options) {
  return LoginAction(options, SessionFile(global));
}
Result<> Run(const GlobalOptions& global, const LogsOptions& options) {
  return WithSession(global, options, LogsAction);
}
Result<> Run(const GlobalOptions& global, const LsOptions& options) {
  return WithSession(global, options, LsAction);
}
Result<> Run(const GlobalOptions& global, const PredictOptions& options) {
  return WithSession(global, options, PredictAction);
}
Result<> Run(const GlobalOptions& global, const PushOptions& options) {
  return WithSession(global, options, PushAction);
}
Result<> Run(const GlobalOptions& global, const ServeOptions& options) {
  return WithSession(global, options, ServeAction);
}
Result<> Run(const GlobalOptions& global, const TeardownOptions& options) {
  return WithSession(global, options, TeardownAction);
}

Result<> RunCommand(const CommandInvocation& invocation) {
  Result<> done =
      std::visit([&invocation](const auto& options) { return Run(invocation.global, options); },
                 invocation.command);
  if (!done) return done;
  // A command whose output did not reach standard output has failed. (The library's own
  // WriteStdout knows why a write failed; the executable's does not.)
  return CheckStandardOutput();
}

constexpr CommandLibrary kCommandLibrary{.version = settings::kVersion, .run = RunCommand};

}  // namespace
}  // namespace nimbo

extern "C" const nimbo::CommandLibrary* nimbo_command_library() { return &nimbo::kCommandLibrary; }
