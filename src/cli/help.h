// The help texts the parser shows: the application help and one command's help.
#pragma once

#include <string>

#include "cli/command.h"

namespace nimbo {

/// NAME, USAGE, VERSION, COMMANDS and GLOBAL OPTIONS sections, then the application's footer.
std::string AppHelp(const App& app);

/// NAME (full name and usage line), USAGE (synopsis ending in the arguments line) and, when the
/// command has options, OPTIONS.
std::string CommandHelp(const App& app, const Command& command);

/// One option's help line before alignment: its names with value placeholders, a tab, its usage
/// and, for a text option with a default, " (default: \"...\")".
std::string OptionHelpLine(const Option& option);

}  // namespace nimbo
