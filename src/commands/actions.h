// The actions of the commands, one per workflow; the command library runs them by command name
// (app/command_actions.cpp). Actions that talk to the service receive the session that the
// session check made.
#pragma once

#include "cli/context.h"
#include "session/session.h"
#include "util/error.h"

namespace nimbo {

Result<> DeployAction(const Context& c, const Session& session);    // commands/lifecycle.cpp
Result<> TeardownAction(const Context& c, const Session& session);  // commands/lifecycle.cpp
Result<> LsAction(const Context& c, const Session& session);        // commands/lifecycle.cpp
Result<> LogsAction(const Context& c, const Session& session);      // commands/lifecycle.cpp
Result<> InitAction(const Context& c, const Session& session);      // commands/init.cpp
Result<> PushAction(const Context& c, const Session& session);      // commands/push.cpp
Result<> ServeAction(const Context& c, const Session& session);     // commands/serve.cpp
Result<> PredictAction(const Context& c, const Session& session);   // commands/predict.cpp
Result<> LoginAction(const Context& c);                             // commands/login.cpp

}  // namespace nimbo
