// The command table: one builder per command record, and the application that holds them. This is
// the one list of the commands. The records, the help and the actions of `version` and
// `completion` live in the `nimbo` executable; every other action runs in the command library,
// loaded when it runs (app/command_library.h).
#pragma once

#include <string>

#include "app/command_library.h"
#include "cli/command.h"
#include "cli/option_table.h"
#include "commands/command_options.h"

namespace nimbo {

// Each builds one command record. The options of a command whose action lives in the command
// library go, filled in and with the global options, to `run` (RunInCommandLibrary in nimbo).
Command CommandVersion();
Command CommandInit(LibraryRunner run = RunInCommandLibrary);
Command CommandLogin(LibraryRunner run = RunInCommandLibrary);
Command CommandTeardown(LibraryRunner run = RunInCommandLibrary);
Command CommandDeploy(LibraryRunner run = RunInCommandLibrary);
Command CommandLS(LibraryRunner run = RunInCommandLibrary);
Command CommandPush(LibraryRunner run = RunInCommandLibrary);
Command CommandLogs(LibraryRunner run = RunInCommandLibrary);
Command CommandServe(LibraryRunner run = RunInCommandLibrary);
Command CommandPredict(LibraryRunner run = RunInCommandLibrary);
/// `completion` writes its script for the program named programName.
Command CommandCompletion(std::string programName);

/// The global options, sorted by name as the help lists them, bound to GlobalOptions.
OptionTable<GlobalOptions> GlobalOptionTable();

/// The help footer: a blank line, the production website and the support address. It always names
/// the production website, whatever ENV selects later.
std::string HelpFooter();

/// The application description: global options and commands sorted by name, the footer and the
/// not-found hook. `helpName` is the program's file name as shown in usage lines; `run` as above.
App MakeApp(std::string helpName, LibraryRunner run = RunInCommandLibrary);

}  // namespace nimbo
