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

/// The option's usage text as the help shows it: a back-quoted word loses its quotes.
std::string ShownUsage(const Option& option);
/// What stands for the value of an option that takes one: its usage text's back-quoted word, or
/// "value".
std::string ValuePlaceholder(const Option& option);

/// One option's help line before alignment: its names with value placeholders, a tab, its usage
/// and, for a text option with a default, " (default: \"...\")".
std::string OptionHelpLine(const Option& option);

}  // namespace nimbo
