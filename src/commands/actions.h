// The actions of the commands, one per workflow; the command library runs each with the options
// of its command (app/command_actions.cpp). Actions that talk to the service receive the session
// that the session check made.
#pragma once

#include "commands/command_options.h"
#include "session/session.h"
#include "session/user_config.h"
#include "util/error.h"

namespace nimbo {

Result<> DeployAction(const DeployOptions& options, const Session& session);      // lifecycle.cpp
Result<> TeardownAction(const TeardownOptions& options, const Session& session);  // lifecycle.cpp
Result<> LsAction(const LsOptions& options, const Session& session);              // lifecycle.cpp
Result<> LogsAction(const LogsOptions& options, const Session& session);          // lifecycle.cpp
Result<> InitAction(const InitOptions& options, const Session& session);          // init.cpp
Result<> PushAction(const PushOptions& options, const Session& session);          // push.cpp
Result<> ServeAction(const ServeOptions& options, const Session& session);        // serve.cpp
Result<> PredictAction(const PredictOptions& options, const Session& session);    // predict.cpp
/// Signs in and stores the session in `file` (login.cpp).
Result<> LoginAction(const LoginOptions& options, const UserConfigFile& file);

}  // namespace nimbo
