// The application description handed to our command-line parser: commands and options as data,
// from which the parser, the help and the not-found hook all read.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "util/error.h"

namespace nimbo {

enum class OptionKind {
  kText,      // takes a value: the next word or "--name=value"
  kSwitch,    // false unless given; "--name=false" is accepted too
  kDuration,  // a text option whose value is a time span ("90s", "10m"), checked by the parser
  kTextList,  // a text option that may be given again: every value, in the order given
};

struct Option {
  OptionKind kind = OptionKind::kSwitch;
  /// The long name, then ", " and the short name when there is one: "file, f".
  std::string name;
  std::string usage;
  /// The default value of a text option; may be empty.
  std::string value;
  /// The value names a file: shell completion offers file names for it.
  bool takesFile = false;
  /// The long name of an option that may not be given together with this one (none when empty):
  /// the parser refuses the pair as a usage error.
  std::string excludes;

  /// The long name.
  std::string LongName() const;
  /// Every name written on the command line without dashes, long name first: {"file", "f"}.
  std::vector<std::string> Names() const;
};

Option TextOption(std::string name, std::string value, std::string usage);
/// A text option whose value is the path of a file.
Option FileOption(std::string name, std::string value, std::string usage);
Option Switch(std::string name, std::string usage);
/// A time span with no default: absent unless given, then a positive span (util/duration.h).
Option DurationOption(std::string name, std::string usage);
/// A text option that may be given any number of times; no default.
Option TextListOption(std::string name, std::string usage);

/// Whether the option reads the next word (or the part after "=") as its value.
inline bool TakesValue(const Option& option) { return option.kind != OptionKind::kSwitch; }

/// What the parser read for one option, by its kind: the text of a text option (its default when
/// not given), whether a switch is on, the span of a duration option (none when not given), the
/// values of a text list option (none when not given).
using OptionValue = std::variant<std::string, bool, std::optional<std::chrono::nanoseconds>,
                                 std::vector<std::string>>;

/// One command line read against one list of options.
struct ParsedOptions {
  /// One value per option, in the order of the list.
  std::vector<OptionValue> values;
  /// The positional arguments, in order.
  std::vector<std::string> args;
};

/// Runs a command with what the parser read for the application's global options and for the
/// command's own (each list as the App and the Command hold it): it fills the command's typed
/// options (cli/option_table.h) and calls the command's action.
using CommandRun = std::function<Result<>(const ParsedOptions& global, const ParsedOptions& own)>;

struct Command {
  std::string name;
  std::string shortName;  // only the parser's own help command has one
  /// One line shown in the command list and in the command's help.
  std::string usage;
  /// Shown at the end of the command's usage synopsis; empty means "[arguments...]".
  std::string argsUsage;
  std::vector<Option> options;
  /// The words the first positional argument can be, when it is one of a few (for completion).
  std::vector<std::string> argumentChoices;
  /// Empty for the parser's own help command, which the parser answers itself.
  CommandRun run;

  bool HasName(const std::string& word) const {
    return word == name || (!shortName.empty() && word == shortName);
  }
};

/// Called with the name of a command that does not exist.
using CommandNotFoundHook = std::function<void(std::ostream& out, const std::string& name)>;

struct App {
  std::string name;
  std::string version;
  std::string usage;
  /// The program's file name, shown in the usage lines ("nimbo").
  std::string helpName;
  /// Appended to the standard application help, never to a command's help.
  std::string helpFooter;
  std::vector<Option> globalOptions;
  std::vector<Command> commands;
  CommandNotFoundHook commandNotFound;
};

}  // namespace nimbo
