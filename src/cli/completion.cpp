/*
 * Turns an App into the source text of a bash, zsh or fish completion script. CompletionScript
 * picks the writer; each writer takes the command list from AllCommands and lets Commands pair
 * every entry with its options and argument choices. Names and usage lines are quoted for the
 * target shell by ShellWord, FishWord and ZshSpecText on their way into the script. No state is
 * kept between calls.
 */
#include "cli/completion.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "cli/help.h"
#include "cli/parser.h"
#include "util/quote.h"

namespace nimbo {
namespace {

// One word for a POSIX shell (bash, zsh): single quotes, a single quote inside written '\''.
std::string ShellWord(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // A single-quoted word cannot contain a single quote, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One word for fish: single quotes, in which only a backslash and a single quote are escaped.
std::string FishWord(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// A name as typed on the command line: "-f" for a short name, "--file" for a long one.
std::string Dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// A shell function name made from the program's file name.
std::string FunctionName(const std::string& program, std::string_view suffix) {
  // The leading underscore keeps a digit from coming first. With the suffix "_complete", "my-app"
  // gives "_my_app_complete"; "my_app" would give the same name.
  std::string name = "_";
  for (const char c : program) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name + std::string(suffix);
}

// The scripts split these lists at spaces again, so a word that holds a space would come back as
// two. No words give an empty string.
std::string Joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The dashed names of the options that pass `keep`, long names first as the help lists them.
std::vector<std::string> DashedNames(const std::vector<Option>& options,
                                     const std::function<bool(const Option&)>& keep) {
  std::vector<std::string> names;
  for (const Option& option : options) {
    if (!keep(option)) continue;
    // Both spellings become separate words, "file, f" giving --file and -f, so a script can match
    // whichever was typed.
    for (const std::string& name : option.Names()) names.push_back(Dashed(name));
  }
  return names;
}

// What completion needs to know of one command, or of the words before any command.
struct Completable {
  std::vector<Option> options;
  std::vector<std::string> choices;  // what the first positional argument can be
  bool choicesAreCommands = false;   // help's: each can be described by its usage line
};

std::vector<std::string> CommandNames(const App& app) {
  std::vector<std::string> names;
  for (const Command& command : AllCommands(app)) names.push_back(command.name);
  return names;
}

// Each command with its options (every command answers --help) and argument choices; help's
// argument is a command name.
std::vector<std::pair<const Command*, Completable>> Commands(const App& app,
                                                             const std::vector<Command>& all) {
  // The pointers in the result point into `all`, which must outlive it; the writers therefore hold
  // the command list in a local.
  std::vector<std::pair<const Command*, Completable>> out;
  for (const Command& command : all) {
    Completable c{command.options, command.argumentChoices};
    // The command's own list does not carry the help switch, so it is added to this copy.
    c.options.push_back(HelpSwitch());
    // An empty `run` marks the parser's help command.
    if (!command.run) {
      c.choices = CommandNames(app);
      c.choicesAreCommands = true;
    }
    out.emplace_back(&command, std::move(c));
  }
  return out;
}

// The case pattern of a command: its names, quoted.
std::string CasePattern(const Command& command) {
  std::string pattern = ShellWord(command.name);
  if (!command.shortName.empty()) pattern += "|" + ShellWord(command.shortName);
  return pattern;
}

// Writes four assignments, used both for the global settings and for each command's case branch.
// All four are written even when empty, so a command's branch leaves nothing behind from the
// global lists.
std::string BashSettings(const Completable& c, std::string_view indent) {
  const auto all = [](const Option&) { return true; };
  const std::string in(indent);
  return in + "options=" + ShellWord(Joined(DashedNames(c.options, all))) + "\n" + in +
         "value_options=" + ShellWord(Joined(DashedNames(c.options, TakesValue))) + "\n" + in +
         "file_options=" +
         ShellWord(Joined(DashedNames(c.options, [](const Option& o) { return o.takesFile; }))) +
         "\n" + in + "choices=" + ShellWord(Joined(c.choices)) + "\n";
}

// The script has two functions: one maps a command name to its option lists, the other walks the
// words before the cursor, calls the first when it meets the command, and then chooses candidates
// for the current word.
std::string BashScript(const App& app) {
  const std::string program = app.helpName;
  const std::string complete = FunctionName(program, "_complete");
  const std::string settings = FunctionName(program, "_command_settings");
  const std::vector<Command> all = AllCommands(app);

  std::string s;
  s += "# bash completion for " + program + ", written by `" + program + " completion bash`.\n";
  s += "# Load it with: source <(" + program + " completion bash)\n\n";
  s += "# Sets options, value_options, file_options and choices for the command $1.\n";
  s += settings + "() {\n  case $1 in\n";
  for (const auto& [command, c] : Commands(app, all)) {
    s += "    " + CasePattern(*command) + ")\n" + BashSettings(c, "      ") + "      ;;\n";
  }
  // An unknown command returns 1, on which the calling function stops without offering anything.
  s += "    *) return 1 ;;\n  esac\n}\n\n";
  s += complete + "() {\n";
  s += "  local cur=${COMP_WORDS[COMP_CWORD]} prev= option= command= word i arguments=0 skip=0\n";
  // Bash scopes variables dynamically: the settings function assigns these locals of its caller,
  // so the lists do not leak into the user's shell.
  s += "  local options value_options file_options choices\n";
  // At word 0 the index would be -1, so prev stays empty there.
  s += "  (( COMP_CWORD > 0 )) && prev=${COMP_WORDS[COMP_CWORD-1]}\n";
  s += "  # \"--file=x\" arrives as the words \"--file\" \"=\" \"x\".\n";
  // Finds the option whose value is being typed. For "--file=x" the cursor is on x, prev is "="
  // and the option is two words back; right after "--file=" the current word is "=" itself, so
  // prev is the option and cur is emptied. For "--file x" it is simply prev.
  s += "  if [[ $cur == = ]]; then\n    option=$prev cur=\n";
  s += "  elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n";
  s += "    option=${COMP_WORDS[COMP_CWORD-2]}\n  else\n    option=$prev\n  fi\n";
  s += "  # Before the command: the global options and the command names.\n";
  s += BashSettings(Completable{AllGlobalOptions(app), CommandNames(app)}, "  ");
  s += "  for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "    word=${COMP_WORDS[i]}\n";
  // Must come before the skip test. In "--file = x" the option has already set skip; if "=" used
  // it up, x would count as an argument. Setting skip here also covers a switch written
  // "--name=false".
  s += "    if [[ $word == = ]]; then skip=1; continue; fi\n";
  s += "    if (( skip )); then skip=0; continue; fi  # an option's value\n";
  s += "    if [[ $word == -* ]]; then\n";
  // The spaces around both sides make this a whole-word match, so "-f" is not found inside
  // "--file".
  s += "      [[ \" $value_options \" == *\" $word \"* ]] && skip=1\n";
  // The first word that is neither an option nor a value is the command. Its settings replace the
  // global lists, so the options after it are judged by the command's own list.
  s += "    elif [[ -z $command ]]; then\n";
  s += "      command=$word\n";
  s += "      " + settings + " \"$command\" || return 0\n";
  s += "    else\n      (( arguments++ ))\n    fi\n  done\n";
  s += "  COMPREPLY=()\n";
  // File options are tested first because they take values too and would otherwise end in the next
  // branch, which offers nothing. mapfile reads one candidate per line, which keeps a file name
  // with spaces whole.
  s += "  if [[ -n $option && \" $file_options \" == *\" $option \"* ]]; then\n";
  s += "    compopt -o filenames 2>/dev/null\n";
  s += "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n";
  s += "  elif [[ -n $option && \" $value_options \" == *\" $option \"* ]]; then\n";
  s += "    return 0  # a value only the user knows\n";
  s += "  elif [[ $cur == -* ]]; then\n";
  s += "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n";
  // Only the first positional argument has choices. Before any command the count is also 0 and
  // choices still holds the command names.
  s += "  elif (( arguments == 0 )); then\n";
  s += "    mapfile -t COMPREPLY < <(compgen -W \"$choices\" -- \"$cur\")\n";
  s += "  fi\n  return 0\n}\n\n";
  s += "complete -F " + complete + " " + ShellWord(program) + "\n";
  return s;
}

// Text inside an _arguments spec's [description] or after its colons.
std::string ZshSpecText(std::string_view text) {
  // These characters delimit the parts of a spec, so "a:b [c]" has to be written "a\:b \[c\]".
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

// The _arguments specs of the options, one per name, names of one option excluding each other.
std::vector<std::string> ZshOptionSpecs(const std::vector<Option>& options) {
  std::vector<std::string> specs;
  for (const Option& option : options) {
    std::vector<std::string> names;
    for (const std::string& name : option.Names()) names.push_back(Dashed(name));
    // A repeatable option stays offered after it was given; another is offered once, by any name.
    const std::string exclusion = option.kind == OptionKind::kTextList ? "*"
                                  : names.size() > 1                   ? "(" + Joined(names) + ")"
                                                                       : "";
    std::string rest = "[" + ZshSpecText(ShownUsage(option)) + "]";
    if (TakesValue(option)) {
      // The action `_files` completes file names; a single space shows the message but offers no
      // matches.
      rest +=
          ":" + ZshSpecText(ValuePlaceholder(option)) + ":" + (option.takesFile ? "_files" : " ");
    }
    // "+" lets a short option's value follow in the same word or the next; "=" does so for a long
    // one, after an equals sign. A file option "file, f" with usage text U and placeholder P gives
    // '(--file -f)--file=[U]:P:_files' and '(--file -f)-f+[U]:P:_files'.
    for (const std::string& name : names) {
      const std::string suffix = !TakesValue(option) ? "" : name.size() == 2 ? "+" : "=";
      specs.push_back(ShellWord(exclusion + name + suffix + rest));
    }
  }
  return specs;
}

// The specs must arrive already quoted, as they are joined with line continuations only. -C lets
// _arguments adjust curcontext for the "->" states.
std::string ZshArguments(const std::vector<std::string>& specs, std::string_view indent) {
  std::string s = "_arguments -C";
  for (const std::string& spec : specs) s += " \\\n" + std::string(indent) + spec;
  return s;
}

std::string ZshScript(const App& app) {
  const std::string program = app.helpName;
  const std::string function = FunctionName(program, "");
  const std::vector<Command> all = AllCommands(app);

  // compinit recognises a file in $fpath by this tag, which has to be on the first line.
  std::string s = "#compdef " + program + "\n";
  s += "# zsh completion for " + program + ", written by `" + program + " completion zsh`.\n";
  s += "# Load it with: source <(" + program + " completion zsh) after compinit, or save it as " +
       function + " in a folder of $fpath.\n\n";
  s += function + "() {\n";
  // ret starts as failure and turns 0 once a step has added matches.
  s += "  local curcontext=$curcontext state state_descr line ret=1\n";
  s += "  typeset -A opt_args\n";
  std::vector<std::string> global = ZshOptionSpecs(AllGlobalOptions(app));
  // The first positional word leads to the state "command", the later ones to "argument". The
  // double colon in "*::" narrows $words to the remaining arguments, so $words[1] is the command
  // in the case below.
  global.push_back(ShellWord("1: :->command"));
  global.push_back(ShellWord("*:: :->argument"));
  s += "  " + ZshArguments(global, "    ") + " && ret=0\n";
  s += "  case $state in\n";
  s += "    command)\n      local -a commands=(\n";
  for (const Command& command : all) {
    s += "        " + ShellWord(command.name + ":" + command.usage) + "\n";
  }
  s += "      )\n";
  s += "      _describe -t commands command commands && ret=0\n      ;;\n";
  s += "    argument)\n";
  // Swaps the last part of the context for program and command, so that zsh styles can be set per
  // command.
  s += "      curcontext=${curcontext%:*:*}:" + program + "-$words[1]:\n";
  s += "      case $words[1] in\n";
  for (const auto& [command, c] : Commands(app, all)) {
    std::vector<std::string> specs = ZshOptionSpecs(c.options);
    std::string choices;
    for (const std::string& choice : c.choices) {
      if (!choices.empty()) choices += ' ';
      choices += ZshSpecText(choice);
    }
    // Without choices the list is "()", which offers nothing; the "*" spec after it accepts
    // further arguments without suggesting any.
    specs.push_back(ShellWord("1: :(" + choices + ")"));
    specs.push_back(ShellWord("*: :"));
    s += "        " + CasePattern(*command) + ")\n";
    s += "          " + ZshArguments(specs, "            ") + " && ret=0\n          ;;\n";
  }
  s += "      esac\n      ;;\n  esac\n  return ret\n}\n\n";
  // Saved in $fpath, the file is the function's body; sourced, it defines it and registers it.
  s += "if [[ $funcstack[1] == " + function + " ]]; then\n  " + function + " \"$@\"\nelse\n";
  s += "  compdef " + function + " " + ShellWord(program) + "\nfi\n";
  return s;
}

// One `complete` line of fish for an option under a condition.
std::string FishOption(const std::string& program, const std::string& condition,
                       const Option& option) {
  std::string line = "complete -c " + FishWord(program) + " -n " + FishWord(condition);
  // All names go on one line, so fish treats them as one option: "file, f" gives -l 'file' -s 'f'.
  for (const std::string& name : option.Names()) {
    line += (name.size() == 1 ? " -s " : " -l ") + FishWord(name);
  }
  if (option.takesFile) {
    // -r demands a value and -F brings file names back, which the script's first `complete` line
    // turns off for the whole program. -x demands a value and offers no files.
    line += " -r -F";
  } else if (TakesValue(option)) {
    line += " -x";
  }
  return line + " -d " + FishWord(ShownUsage(option)) + "\n";
}

std::string FishScript(const App& app) {
  const std::string program = app.helpName;
  const std::string p = FishWord(program);
  const std::vector<Command> all = AllCommands(app);

  std::string s;
  s += "# fish completion for " + program + ", written by `" + program + " completion fish`.\n";
  s += "# Load it with: " + program + " completion fish | source\n\n";
  s += "complete -c " + p + " -f\n";
  // This fish helper holds true until a subcommand has been typed.
  const std::string beforeCommand = "__fish_use_subcommand";
  for (const Option& option : AllGlobalOptions(app))
    s += FishOption(program, beforeCommand, option);
  for (const Command& command : all) {
    s += "complete -c " + p + " -n " + beforeCommand + " -a " + FishWord(command.name) + " -d " +
         FishWord(command.usage) + "\n";
  }
  for (const auto& [command, c] : Commands(app, all)) {
    std::string names = command->name;
    if (!command->shortName.empty()) names += " " + command->shortName;
    const std::string condition = "__fish_seen_subcommand_from " + names;
    for (const Option& option : c.options) s += FishOption(program, condition, option);
    // Command names get one line each so that every one carries its own description; plain choices
    // share one line, since -a splits its text at spaces.
    if (c.choicesAreCommands) {
      for (const Command& topic : all) {
        s += "complete -c " + p + " -n " + FishWord(condition) + " -a " + FishWord(topic.name) +
             " -d " + FishWord(topic.usage) + "\n";
      }
    } else if (!c.choices.empty()) {
      s += "complete -c " + p + " -n " + FishWord(condition) + " -a " +
           FishWord(Joined(c.choices)) + "\n";
    }
  }
  return s;
}

}  // namespace

// Shell names are matched exactly, so "Bash" fails. An empty name gets a question instead of a
// message quoting nothing.
Result<std::string> CompletionScript(const App& app, std::string_view shell) {
  if (shell == "bash") return BashScript(app);
  if (shell == "zsh") return ZshScript(app);
  if (shell == "fish") return FishScript(app);
  if (shell.empty()) return Fail("Which shell? Try: " + app.helpName + " completion bash|zsh|fish");
  return Fail("No completion for the shell " + Quote(shell) + ". Try: " + app.helpName +
              " completion bash|zsh|fish");
}

}  // namespace nimbo
