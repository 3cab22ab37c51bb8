// The actions of the commands, one per workflow; the command table binds them to their records.
#pragma once

#include "cli/context.h"
#include "util/error.h"

namespace nimbo {

Result<> DeployAction(const Context& c);    // commands/lifecycle.cpp
Result<> TeardownAction(const Context& c);  // commands/lifecycle.cpp
Result<> LsAction(const Context& c);        // commands/lifecycle.cpp
Result<> LogsAction(const Context& c);      // commands/lifecycle.cpp
Result<> InitAction(const Context& c);      // commands/init.cpp
Result<> PushAction(const Context& c);      // commands/push.cpp
Result<> ServeAction(const Context& c);     // commands/serve.cpp
Result<> LoginAction(const Context& c);     // session/login.cpp

/// The error of a command whose workflow this build does not have yet.
Result<> NotAvailableYet(const Context& c);

}  // namespace nimbo
