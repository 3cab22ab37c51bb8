/*
 * Builds the description of the whole command line: the global options and one record per command,
 * each with its help texts, its options and the function that runs it. When a record runs, its
 * option table turns the parsed words into a typed struct, which goes to an action. `version` and
 * `completion` act right here, while the other records wrap their options in a CommandInvocation
 * and pass it to the LibraryRunner given to MakeApp. The same tables serve parsing, help and
 * completion, so an option is declared in one place.
 */
#include "app/command_table.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "app/command_library.h"
#include "cli/completion.h"
#include "cli/console.h"
#include "util/build_settings.h"
#include "util/quote.h"

namespace nimbo {
namespace {

constexpr const char* kAppName = "Nimbo";
constexpr const char* kAppUsage = "World's Best Models, Built by the Community.";

// Each action takes its own options type, while Command::run takes ParsedOptions for every
// command; MakeCommand bridges the two, so that records of different types fit in one list.
template <class Fields>
using TypedAction = std::function<Result<>(const GlobalOptions&, const Fields&)>;

// One command record: its options are the rows of `table`, and its run fills the global options
// and the command's own before it calls `action` with them.
template <class Fields>
Command MakeCommand(std::string name, std::string usage, std::string argsUsage,
                    OptionTable<Fields> table, TypedAction<Fields> action) {
  Command command;
  command.name = std::move(name);
  command.usage = std::move(usage);
  command.argsUsage = std::move(argsUsage);
  // Taken before the table is moved into the closure below. The closure keeps the table because
  // Fill is needed again when the command runs.
  command.options = table.Options();
  command.run = [table = std::move(table), action = std::move(action)](const ParsedOptions& global,
                                                                       const ParsedOptions& own) {
    // The global table is built anew for each run, by the same function that gives MakeApp its
    // globalOptions, so what is parsed and what is filled agree.
    return action(GlobalOptionTable().Fill(global), table.Fill(own));
  };
  return command;
}

// A record whose action runs in the command library: the options go there as they were filled.
template <class Fields>
Command LibraryCommand(std::string name, std::string usage, std::string argsUsage,
                       OptionTable<Fields> table, LibraryRunner run) {
  return MakeCommand<Fields>(
      std::move(name), std::move(usage), std::move(argsUsage), std::move(table),
      [run = std::move(run)](const GlobalOptions& global, const Fields& options) {
        // The type of the options is all that tells the library which command was meant, so two
        // commands must not share one options type. A new command needs a type that
        // CommandInvocation can hold, a record here, a place in MakeApp's list and a Run overload
        // in app/command_actions.cpp.
        return run(CommandInvocation{global, options});
      });
}

// Empty, yet needed: MakeCommand is built around an options type, even for a command without
// options.
struct VersionOptions {};

struct CompletionOptions {
  std::string shell;
};

// How long deploy, teardown and push wait for the status they want; no limit unless given.
std::string WaitTimeoutUsage(std::string_view status) {
  return "Give up after waiting `DURATION` for " + std::string(status) + " (such as 90s or 10m)";
}

}  // namespace

OptionTable<GlobalOptions> GlobalOptionTable() {
  // Accepted ahead of the command and listed in the help, as they always were, so that command
  // lines and scripts that pass them keep working. --config selects the session file; nothing
  // reads --lang.
  return OptionTable<GlobalOptions>()
      .Text(&GlobalOptions::lang, "lang, l", "english", "Language for the greeting")
      .File(&GlobalOptions::config, "config, c", "", "Load configuration from `FILE`")
      .SortedByName();
}

Command CommandVersion() {
  return MakeCommand<VersionOptions>("version", "Print version of CLI", "", {},
                                     [](const GlobalOptions&, const VersionOptions&) -> Result<> {
                                       // The result of the write is not looked at here; RunApp
                                       // checks standard output after the action and turns a
                                       // failed write into exit status 1.
                                       WriteStdout(std::string(settings::kVersion) + "\n");
                                       return {};
                                     });
}

Command CommandInit(LibraryRunner run) {
  using O = InitOptions;
  // The Fields type is deduced from the table, so the member pointers, the options struct and the
  // action reached in the library cannot drift apart.
  return LibraryCommand(
      "init", "Create a boilerplate yaml file", "-f [yaml] [model]:[tag]",
      OptionTable<O>()
          .File(&O::file, "file, f", "nimbo.yml", "Config file to specify the model")
          .FirstArgument(&O::model),
      std::move(run));
}

Command CommandLogin(LibraryRunner run) {
  using O = LoginOptions;
  // The short name c also belongs to the global --config. The two sit in separate tables and are
  // filled from separate ParsedOptions, so the position on the command line, before or after
  // `login`, tells them apart.
  return LibraryCommand(
      "login", "Log in Nimbo", "",
      OptionTable<O>()
          .Switch(&O::console, "console, c", "Login using console instead web browser")
          .Switch(&O::debug, "debug", "Show debugging information"),
      std::move(run));
}

Command CommandTeardown(LibraryRunner run) {
  using O = TeardownOptions;
  // INACTIVE here, against LIVE for deploy and push, is only the word shown in the help; the
  // waiting itself is done by the action.
  return LibraryCommand("teardown", "Teardown a model", "[model]:[tag]",
                        OptionTable<O>()
                            .Duration(&O::timeout, "timeout", WaitTimeoutUsage("INACTIVE"))
                            .FirstArgument(&O::model),
                        std::move(run));
}

Command CommandDeploy(LibraryRunner run) {
  using O = DeployOptions;
  return LibraryCommand("deploy", "Deploy an existing model", "",
                        OptionTable<O>()
                            .Duration(&O::timeout, "timeout", WaitTimeoutUsage("LIVE"))
                            .FirstArgument(&O::model),
                        std::move(run));
}

Command CommandLS(LibraryRunner run) {
  using O = LsOptions;
  // The single space keeps the usage synopsis from ending in "[arguments...]".
  return LibraryCommand(
      "ls", "List your models on Nimbo", " ",
      OptionTable<O>()
          .Switch(&O::json, "json",
                  "Print the models as a JSON array of {\"name\", \"tag\", \"status\"}")
          .FirstArgument(&O::model),
      std::move(run));
}

Command CommandPush(LibraryRunner run) {
  using O = PushOptions;
  // The file has a default, so an action cannot tell from the filled value whether -f was left out
  // or given as nimbo.yml.
  return LibraryCommand(
      "push", "Push model to Nimbo", "-f [yaml] [model]:[tag]",
      OptionTable<O>()
          .File(&O::file, "file, f", "nimbo.yml", "Config file to specify the model.")
          .Switch(&O::yes, "yes, y", "Confirm to overwrite if the model is already live.")
          .Switch(&O::detach, "detach", "End once the model is LIVE instead of following its log")
          .Duration(&O::timeout, "timeout", WaitTimeoutUsage("LIVE"))
          .FirstArgument(&O::model),
      std::move(run));
}

Command CommandLogs(LibraryRunner run) {
  using O = LogsOptions;
  // Here f is short for a switch, whereas in init, push and serve it is short for --file and takes
  // a value.
  return LibraryCommand("logs", "Show the logs of a model", "[model]:[tag]",
                        OptionTable<O>()
                            .Switch(&O::follow, "follow, f", "Follow log output")
                            .FirstArgument(&O::model),
                        std::move(run));
}

Command CommandServe(LibraryRunner run) {
  using O = ServeOptions;
  // Unlike the other commands with a --file option, this one binds no first argument, so its
  // options carry no model name.
  return LibraryCommand(
      "serve", "Serve the model locally.", "-f [yaml]",
      OptionTable<O>()
          .File(&O::file, "file, f", "nimbo.yml", "Config file to specify the model")
          .Switch(&O::docker, "docker", "Serve the model inside a docker container")
          .Switch(&O::watch, "watch",
                  "Reload the model, without dropping a request, when its files change"),
      std::move(run));
}

Command CommandPredict(LibraryRunner run) {
  using O = PredictOptions;
  // The usage text shows -d and -i as alternatives, and the Excluding row ties the two options
  // together by their long names; renaming either means changing it there as well. Because data
  // defaults to "-", a prediction with neither option has standard input as its data.
  return LibraryCommand(
      "predict", "Send a prediction to a live model", "[-d data | -i NAME=VALUE...] [model]:[tag]",
      OptionTable<O>()
          .Text(&O::data, "data, d", "-",
                "Send `DATA`: JSON text, @FILE to read a file, or - to read standard input")
          .TextList(&O::inputs, "input, i",
                    "Set the input `NAME=VALUE`, read as the type the model declares (VALUE "
                    "@FILE reads a file, as images and bytes must); once per input")
          .File(&O::output, "output, o", "", "Write the answer to `FILE` instead of the screen")
          .Excluding("input", "data")
          .FirstArgument(&O::model),
      std::move(run));
}

Command CommandCompletion(std::string programName) {
  // The Fields type is spelled out because a lambda cannot be deduced as a TypedAction.
  Command completion = MakeCommand<CompletionOptions>(
      "completion", "Print a shell completion script", "bash|zsh|fish",
      OptionTable<CompletionOptions>().FirstArgument(&CompletionOptions::shell),
      // Made from the command table alone, in the executable: no command library is loaded.
      [programName](const GlobalOptions&, const CompletionOptions& options) -> Result<> {
        // MakeApp also builds this record, but the call sits inside the action and happens only
        // when `completion` runs; made while the record is being built, it would recurse without
        // end. The name is captured by value because the action outlives this function.
        auto script = CompletionScript(MakeApp(programName), options.shell);
        // An error from CompletionScript goes back to the caller before anything is printed.
        if (!script) return std::unexpected(script.error());
        WriteStdout(*script);
        return {};
      });
  // Taken from the list kCompletionShells, so that a shell added there is offered as an argument
  // without a change here.
  completion.argumentChoices = {kCompletionShells.begin(), kCompletionShells.end()};
  return completion;
}

std::string HelpFooter() {
  return std::string("\nVisit Nimbo website at ") + settings::kProductionWebsite +
         "\nIf you have any questions, contact us at " + settings::kSupportEmail + "\n";
}

App MakeApp(std::string helpName, LibraryRunner run) {
  App app;
  app.name = kAppName;
  app.version = settings::kVersion;
  app.usage = kAppUsage;
  // helpName is moved from here on, which is why the completion record below reads app.helpName.
  app.helpName = std::move(helpName);
  app.helpFooter = HelpFooter();
  // Only words the message; the exit status 1 for an unknown command comes from RunApp, by the
  // outcome's commandNotFound. Quote is applied because the name is whatever the user typed.
  app.commandNotFound = [](std::ostream& out, const std::string& name) {
    out << "Command " << Quote(name) << " is not found.\n";
  };
  app.globalOptions = GlobalOptionTable().Options();
  // Each record of a library command gets its own copy of run, so a test can pass one runner and
  // see the options of all of them.
  app.commands = {CommandVersion(),
                  CommandInit(run),
                  CommandLogin(run),
                  CommandTeardown(run),
                  CommandDeploy(run),
                  CommandLS(run),
                  CommandPush(run),
                  CommandLogs(run),
                  CommandServe(run),
                  CommandPredict(run),
                  CommandCompletion(app.helpName)};
  // The order of the list above does not matter: the commands end up by name, from completion and
  // deploy to teardown and version.
  std::ranges::sort(app.commands, {}, &Command::name);
  return app;
}

}  // namespace nimbo
