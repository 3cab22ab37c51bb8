#include "app/command_table.h"

#include <algorithm>

#include "app/command_library.h"
#include "cli/completion.h"
#include "cli/console.h"
#include "util/build_settings.h"
#include "util/quote.h"

namespace nimbo {
namespace {

constexpr const char* kAppName = "Nimbo";
constexpr const char* kAppUsage = "World's Best Models, Built by the Community.";

// One command record. Without an action of its own, its action runs in the command library
// (RunInCommandLibrary): only version and completion run in the executable itself.
Command MakeCommand(std::string name, std::string usage, std::string argsUsage,
                    std::vector<Option> options, Action action = RunInCommandLibrary) {
  Command command;
  command.name = std::move(name);
  command.usage = std::move(usage);
  command.argsUsage = std::move(argsUsage);
  command.options = std::move(options);
  command.action = std::move(action);
  return command;
}

Result<> VersionAction(const Context&) {
  WriteStdout(std::string(settings::kVersion) + "\n");
  return {};
}

// How long deploy, teardown and push wait for the status they want; no limit unless given.
Option WaitTimeout(std::string_view status) {
  return DurationOption("timeout", "Give up after waiting `DURATION` for " + std::string(status) +
                                       " (such as 90s or 10m)");
}

}  // namespace

Command CommandVersion() {
  return MakeCommand("version", "Print version of CLI", "", {}, VersionAction);
}

Command CommandInit() {
  return MakeCommand("init", "Create a boilerplate yaml file", "-f [yaml] [model]:[tag]",
                     {FileOption("file, f", "nimbo.yml", "Config file to specify the model")});
}

Command CommandLogin() {
  return MakeCommand("login", "Log in Nimbo", "",
                     {Switch("console, c", "Login using console instead web browser"),
                      Switch("debug", "Show debugging information")});
}

Command CommandTeardown() {
  return MakeCommand("teardown", "Teardown a model", "[model]:[tag]", {WaitTimeout("INACTIVE")});
}

Command CommandDeploy() {
  return MakeCommand("deploy", "Deploy an existing model", "", {WaitTimeout("LIVE")});
}

Command CommandLS() {
  // The single space keeps the usage synopsis from ending in "[arguments...]".
  return MakeCommand(
      "ls", "List your models on Nimbo", " ",
      {Switch("json", "Print the models as a JSON array of {\"name\", \"tag\", \"status\"}")});
}

Command CommandPush() {
  return MakeCommand("push", "Push model to Nimbo", "-f [yaml] [model]:[tag]",
                     {FileOption("file, f", "nimbo.yml", "Config file to specify the model."),
                      Switch("yes, y", "Confirm to overwrite if the model is already live."),
                      Switch("detach", "End once the model is LIVE instead of following its log"),
                      WaitTimeout("LIVE")});
}

Command CommandLogs() {
  return MakeCommand("logs", "Show the logs of a model", "[model]:[tag]",
                     {Switch("follow, f", "Follow log output")});
}

Command CommandServe() {
  return MakeCommand("serve", "Serve the model locally.", "-f [yaml]",
                     {FileOption("file, f", "nimbo.yml", "Config file to specify the model"),
                      Switch("docker", "Serve the model inside a docker container")});
}

Command CommandPredict() {
  return MakeCommand("predict", "Send a prediction to a live model", "-d [data] [model]:[tag]",
                     {TextOption("data, d", "-",
                                 "Send `DATA`: JSON text, @FILE to read a file, or - to read "
                                 "standard input")});
}

Command CommandCompletion(std::string programName) {
  Command completion = MakeCommand(
      "completion", "Print a shell completion script", "bash|zsh|fish", {},
      // Made from the command table alone, in the executable: no command library is loaded.
      [programName](const Context& c) -> Result<> {
        auto script = CompletionScript(MakeApp(programName), c.FirstArg());
        if (!script) return std::unexpected(script.error());
        WriteStdout(*script);
        return {};
      });
  completion.argumentChoices = {kCompletionShells.begin(), kCompletionShells.end()};
  return completion;
}

std::string HelpFooter() {
  return std::string("\nVisit Nimbo website at ") + settings::kProductionWebsite +
         "\nIf you have any questions, contact us at " + settings::kSupportEmail + "\n";
}

App MakeApp(std::string helpName) {
  App app;
  app.name = kAppName;
  app.version = settings::kVersion;
  app.usage = kAppUsage;
  app.helpName = std::move(helpName);
  app.helpFooter = HelpFooter();
  app.commandNotFound = [](std::ostream& out, const std::string& name) {
    out << "Command " << Quote(name) << " is not found.\n";
  };
  // Accepted ahead of the command and listed in the help, as they always were, so that command
  // lines and scripts that pass them keep working; nothing reads their values.
  app.globalOptions = {TextOption("lang, l", "english", "Language for the greeting"),
                       FileOption("config, c", "", "Load configuration from `FILE`")};
  app.commands = {CommandVersion(),
                  CommandInit(),
                  CommandLogin(),
                  CommandTeardown(),
                  CommandDeploy(),
                  CommandLS(),
                  CommandPush(),
                  CommandLogs(),
                  CommandServe(),
                  CommandPredict(),
                  CommandCompletion(app.helpName)};
  std::ranges::sort(app.globalOptions, {}, &Option::name);
  std::ranges::sort(app.commands, {}, &Command::name);
  return app;
}

}  // namespace nimbo
