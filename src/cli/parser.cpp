/*
 * Reads a command line in two passes and runs at most one command's action. RunCommandLine first
 * parses the words against the global options, stopping at the command name, then parses the rest
 * against that command's options. ParseOptions ties results to options by position: values[i]
 * belongs to options[i]. The parser's own switches are appended after the application's, so their
 * indexes follow from the list sizes and their values can be cut off before the action runs. Words
 * that cannot be read end in UsageError, unknown command names in NotFound.
 */
#include "cli/parser.h"

#include <algorithm>
#include <optional>

#include "cli/help.h"
#include "util/duration.h"
#include "util/text.h"

namespace nimbo {
namespace {

// The place of the option named `name` in `options`.
std::optional<std::size_t> FindOption(const std::vector<Option>& options, std::string_view name) {
  // Names are compared without dashes and the first match wins, so an application option that also
  // uses "h" is found before the help switch appended after it.
  for (std::size_t i = 0; i < options.size(); ++i) {
    for (const std::string& n : options[i].Names()) {
      if (n == name) return i;
    }
  }
  return std::nullopt;
}

// Whether the switch at `index` of the list the options were read against is on.
bool SwitchOn(const ParsedOptions& parsed, std::size_t index) {
  return std::get<bool>(parsed.values.at(index));
}

// The words a switch accepts after "=", as other command-line tools read them.
std::optional<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  // The match is exact: "yes" or "tRUE" gives nullopt, which ParseOptions reports as an invalid
  // boolean value.
  if (std::ranges::find(kTrue, text) != std::end(kTrue)) return true;
  if (std::ranges::find(kFalse, text) != std::end(kFalse)) return false;
  return std::nullopt;
}

// A duration option's value: a time limit, so it must be above zero.
Result<std::chrono::nanoseconds> ReadTimeLimit(std::string_view text) {
  auto span = ParseDuration(text);
  // A text that is no duration keeps the error of ParseDuration; the check here only adds the
  // refusal of zero and negative spans.
  if (span && span->count() <= 0) return Fail("the time must be more than 0");
  return span;
}

const Command* FindCommand(const std::vector<Command>& commands, const std::string& name) {
  // The pointer returned points into `commands`, so the caller must keep that vector alive and
  // unchanged while using it.
  for (const Command& command : commands) {
    if (command.HasName(name)) return &command;
  }
  return nullptr;
}

RunOutcome UsageError(std::ostream& out, const Error& error, const std::string& help) {
  out << "Incorrect Usage: " << error.message << "\n\n" << help;
  out.flush();
  // The error is both shown here and returned in the outcome, so the caller can still tell that
  // the run failed.
  return {std::unexpected(error), false};
}

RunOutcome NotFound(const App& app, std::ostream& out, const std::string& name) {
  if (app.commandNotFound) app.commandNotFound(out, name);
  out.flush();
  return {{}, true};
}

}  // namespace

// Names() holds at least one entry even for an empty name, so front() is valid.
std::string Option::LongName() const { return Names().front(); }

std::vector<std::string> Option::Names() const {
  std::vector<std::string> names;
  std::string_view rest = name;
  while (true) {
    // "help, h" is cut into "help" and " h", and Trim removes the space. Without a comma left,
    // substr takes the whole rest and the loop ends.
    const auto comma = rest.find(',');
    names.push_back(Trim(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

namespace {

Option MakeOption(OptionKind kind, std::string name, std::string usage, std::string value = {}) {
  Option option;
  option.kind = kind;
  option.name = std::move(name);
  option.usage = std::move(usage);
  option.value = std::move(value);
  return option;
}

}  // namespace

Option TextOption(std::string name, std::string value, std::string usage) {
  return MakeOption(OptionKind::kText, std::move(name), std::move(usage), std::move(value));
}

Option FileOption(std::string name, std::string value, std::string usage) {
  Option option = TextOption(std::move(name), std::move(value), std::move(usage));
  // The kind stays kText, so parsing treats the value like any other text; only this mark sets the
  // option apart.
  option.takesFile = true;
  return option;
}

Option Switch(std::string name, std::string usage) {
  return MakeOption(OptionKind::kSwitch, std::move(name), std::move(usage));
}

Option DurationOption(std::string name, std::string usage) {
  return MakeOption(OptionKind::kDuration, std::move(name), std::move(usage));
}

Option TextListOption(std::string name, std::string usage) {
  return MakeOption(OptionKind::kTextList, std::move(name), std::move(usage));
}

Result<ParsedOptions> ParseOptions(const std::vector<Option>& options,
                                   std::span<const std::string> words, bool interleaved) {
  // Each slot starts with the variant type of its option's kind. The list branch below and
  // OptionTable::Fill call std::get for that type, which throws if the slot holds another.
  ParsedOptions parsed;
  for (const Option& option : options) {
    switch (option.kind) {
      case OptionKind::kText:
        parsed.values.emplace_back(option.value);
        break;
      case OptionKind::kSwitch:
        parsed.values.emplace_back(false);
        break;
      case OptionKind::kDuration:  // no default: absent unless given
        parsed.values.emplace_back(std::optional<std::chrono::nanoseconds>());
        break;
      case OptionKind::kTextList:
        parsed.values.emplace_back(std::vector<std::string>());
        break;
    }
  }
  // Kept apart from the values, because a text equal to its default looks the same whether it was
  // given or not.
  std::vector<bool> given(options.size(), false);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // The "--" itself is dropped and the words after it are taken as they stand, even those with
    // dashes. A "--" that follows an option needing a value has already been consumed as that
    // value.
    if (word == "--") {
      parsed.args.insert(parsed.args.end(), words.begin() + i + 1, words.end());
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      if (!interleaved) {
        parsed.args.insert(parsed.args.end(), words.begin() + i, words.end());
        break;
      }
      parsed.args.push_back(word);
      continue;
    }
    // One dash and two mean the same, so "-abc" is a single option named "abc", not three short
    // ones.
    const std::size_t dashes = word[1] == '-' ? 2 : 1;
    std::string_view body = std::string_view(word).substr(dashes);
    // Rejects forms without a usable name, such as "---x" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + word);
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits: "--set=a=b" has the name "set" and the value "a=b". "--set="
    // gives an empty value, which differs from no value and so does not take the next word.
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const std::string written = word.substr(0, dashes) + std::string(body);
    const auto found = FindOption(options, body);
    if (!found) return Fail("flag provided but not defined: " + written);
    const Option& option = options[*found];
    OptionValue& slot = parsed.values[*found];
    given[*found] = true;
    if (TakesValue(option)) {
      if (!value) {
        if (i + 1 >= words.size()) return Fail("flag needs an argument: " + written);
        // The next word is taken whatever it looks like, even with a leading dash. Advancing `i`
        // keeps the loop from reading it again as an option or argument.
        value = words[++i];
      }
      if (option.kind == OptionKind::kDuration) {
        auto span = ReadTimeLimit(*value);
        if (!span) {
          return Fail("invalid duration \"" + std::string(*value) + "\" for " + written + ": " +
                      span.error().message);
        }
        slot = std::optional<std::chrono::nanoseconds>(*span);
      } else if (option.kind == OptionKind::kTextList) {
        // A list grows with each use, while the other kinds overwrite their slot, so their last
        // use wins.
        std::get<std::vector<std::string>>(slot).emplace_back(*value);
      } else {
        slot = std::string(*value);
      }
    } else {
      bool on = true;
      // A switch reads a value only after "="; in "--name false" the word "false" is left as a
      // positional argument.
      if (value) {
        const auto b = ParseBool(*value);
        if (!b) return Fail("invalid boolean value \"" + std::string(*value) + "\" for " + written);
        on = *b;
      }
      slot = on;
    }
  }
  // Runs after all words are read, so the order of the two options does not matter, and it is
  // enough that one of them names the other. What counts is that an option was written, not its
  // value.
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (!given[i] || options[i].excludes.empty()) continue;
    const auto other = FindOption(options, options[i].excludes);
    if (other && given[*other]) {
      return Fail("--" + options[*other].LongName() + " and --" + options[i].LongName() +
                  " cannot be used together");
    }
  }
  return parsed;
}

Option HelpSwitch() { return Switch("help, h", "show help"); }

Option VersionSwitch() { return Switch("version, v", "print the version"); }

Command HelpCommand() {
  Command help;
  help.name = "help";
  help.shortName = "h";
  help.usage = "Shows a list of commands or help for one command";
  help.argsUsage = "[command]";
  return help;
}

std::vector<Option> AllGlobalOptions(const App& app) {
  std::vector<Option> options = app.globalOptions;
  // The order matters: RunCommandLine finds help at the size of the application's list and version
  // right after it.
  options.push_back(HelpSwitch());
  options.push_back(VersionSwitch());
  return options;
}

std::vector<Command> AllCommands(const App& app) {
  std::vector<Command> commands = app.commands;
  commands.push_back(HelpCommand());
  return commands;
}

RunOutcome RunCommandLine(const App& app, const std::vector<std::string>& words,
                          std::ostream& out) {
  // The parser's own switches follow the application's global options, help then version.
  const std::size_t helpSwitch = app.globalOptions.size();
  const std::size_t versionSwitch = helpSwitch + 1;
  auto global = ParseOptions(AllGlobalOptions(app), words, /*interleaved=*/false);
  if (!global) return UsageError(out, global.error(), AppHelp(app));
  // Tested before version and before the command is looked up, so help wins when both switches are
  // given, and an unknown command name after it is not reported.
  if (SwitchOn(*global, helpSwitch)) {
    out << AppHelp(app) << std::flush;
    return {};
  }
  if (SwitchOn(*global, versionSwitch)) {
    out << app.name << " version " << app.version << "\n" << std::flush;
    return {};
  }
  if (global->args.empty()) {
    out << AppHelp(app) << std::flush;
    return {};
  }

  // Kept in a local variable because `command` and `topic` point into it.
  const std::vector<Command> commands = AllCommands(app);
  const std::string& name = global->args.front();
  const Command* command = FindCommand(commands, name);
  if (command == nullptr) return NotFound(app, out, name);

  // Every command answers --help/-h, which is not one of its listed options.
  std::vector<Option> options = command->options;
  const std::size_t commandHelpSwitch = options.size();
  options.push_back(HelpSwitch());
  // The first argument is the command name, so reading starts at the second. Interleaving lets
  // this command's options stand after its arguments as well.
  auto parsed = ParseOptions(options, std::span(global->args).subspan(1), /*interleaved=*/true);
  if (!parsed) return UsageError(out, parsed.error(), CommandHelp(app, *command));
  if (SwitchOn(*parsed, commandHelpSwitch)) {
    out << CommandHelp(app, *command) << std::flush;
    return {};
  }

  if (!command->run) {  // the parser's own help command
    if (parsed->args.empty()) {
      out << AppHelp(app) << std::flush;
      return {};
    }
    // The search covers the help command too, so "help help" shows its own text. Arguments after
    // the first are ignored.
    const Command* topic = FindCommand(commands, parsed->args.front());
    if (topic == nullptr) return NotFound(app, out, parsed->args.front());
    out << CommandHelp(app, *topic) << std::flush;
    return {};
  }

  // The action prints on its own, so text still buffered in `out` has to go first to keep the
  // order.
  out.flush();
  // The command sees its own options and the application's, not the parser's switches.
  global->values.resize(helpSwitch);
  // `name` refers to the first of these arguments and must not be used after this.
  global->args.clear();
  // Cuts the help value, the last one, so that the values again match the command's own options
  // one to one.
  parsed->values.resize(commandHelpSwitch);
  return RunOutcome{command->run(*global, *parsed), false};
}

}  // namespace nimbo
