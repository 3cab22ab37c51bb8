// Our own command-line parser: reads options and positional arguments by the rules of the
// command table, answers help and version requests, and runs exactly one command.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cli/command.h"
#include "util/error.h"

namespace nimbo {

/// Reads `words` against `options`: one value per option, in their order (cli/command.h). An option
/// is written with one or two dashes before any of its names; a text option takes the next word or
/// the part after "=", a switch takes no word (but
/// "--name=false" is read). "--" ends the options and "-" alone is a positional argument. With
/// `interleaved`, options may stand before or after positional arguments; without it, the first
/// positional argument ends the options and it and every word after it are positional. Fails with
/// the reason shown after "Incorrect Usage: " (an unknown option, a text option without a value,
/// a duration that is not one or not above zero).
Result<ParsedOptions> ParseOptions(const std::vector<Option>& options,
                                   std::span<const std::string> words, bool interleaved);

/// The parser's own switches and command, added after the application's own ones.
Option HelpSwitch();
Option VersionSwitch();
Command HelpCommand();

/// The global options as listed and read: the application's, then help and version.
std::vector<Option> AllGlobalOptions(const App& app);
/// The commands as listed and dispatched: the application's, then help.
std::vector<Command> AllCommands(const App& app);

struct RunOutcome {
  /// The error of the action or of the parser, to be printed by the entry.
  Result<> result;
  /// Set when the command-not-found hook ran, which ends the run unsuccessfully without an error.
  bool commandNotFound = false;
};

/// Runs one command line (`words` without the program path): help and version requests, the
/// "Incorrect Usage" notice, the not-found hook, or the named command's action. Help texts and
/// notices go to `out`; the action prints on its own.
RunOutcome RunCommandLine(const App& app, const std::vector<std::string>& words, std::ostream& out);

}  // namespace nimbo
