// The command table: one builder per command record, and the application that holds them. This is
// the one list of the commands. The records, the help and the actions of `version` and
// `completion` live in the `nimbo` executable; every other action runs in the command library,
// loaded when it runs (app/command_library.h).
#pragma once

#include <string>

#include "cli/command.h"

namespace nimbo {

Command CommandVersion();
Command CommandInit();
Command CommandLogin();
Command CommandTeardown();
Command CommandDeploy();
Command CommandLS();
Command CommandPush();
Command CommandLogs();
Command CommandServe();
Command CommandPredict();
/// `completion` writes its script for the program named programName.
Command CommandCompletion(std::string programName);

/// The help footer: a blank line, the production website and the support address. It always names
/// the production website, whatever ENV selects later.
std::string HelpFooter();

/// The application description: global options and commands sorted by name, the footer and the
/// not-found hook. `helpName` is the program's file name as shown in usage lines.
App MakeApp(std::string helpName);

}  // namespace nimbo
