// Process-wide state shared by the command actions. One command runs per process, on one thread.
#pragma once

#include <optional>
#include <string>

#include "api/master_api.h"
#include "cli/context.h"
#include "session/user.h"
#include "util/error.h"

namespace nimbo {

extern const Context* GlobalContext;  // the running command's parsed line; null until set
extern User GlobalUser;
extern std::optional<MasterAPI> GlobalAPI;  // set by CheckLogin
extern std::string MasterAddress;           // base URL of the REST API, no trailing "/"
extern std::string WebsiteAddress;
extern std::string CreateModelURL;     // WebsiteAddress + "/new"
extern std::string SampleModelConfig;  // the starter model file written by init (commands/init.cpp)

/// Picks MasterAddress and WebsiteAddress from $ENV, then CreateModelURL.
void InitGlobalConstants();
/// The global set-up of every command but version and login.
Result<> InitGlobal(const Context& c);

}  // namespace nimbo
