#include "app/command_table.h"

#include <algorithm>

#include "app/command_library.h"
#include "cli/console.h"
#include "util/build_settings.h"
#include "util/quote.h"

namespace nimbo {
namespace {

constexpr const char* kAppName = "Nimbo";
constexpr const char* kAppUsage = "World's Best Models, Built by the Community.";

Command MakeCommand(std::string name, std::string usage, std::string argsUsage,
                    std::vector<Option> options, Action action) {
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

}  // namespace

Command CommandVersion() {
  return MakeCommand("version", "Print version of CLI", "", {}, VersionAction);
}

Command CommandInit() {
  return MakeCommand("init", "Create a boilerplate yaml file", "-f [yaml] [model]:[tag]",
                     {TextOption("file, f", "nimbo.yml", "Config file to specify the model")},
                     FromCommandLibrary(&CommandActions::init));
}

Command CommandLogin() {
  return MakeCommand("login", "Log in Nimbo", "",
                     {Switch("console, c", "Login using console instead web browser"),
                      Switch("debug", "Show debugging information")},
                     FromCommandLibrary(&CommandActions::login));
}

Command CommandTeardown() {
  return MakeCommand("teardown", "Teardown a model", "[model]:[tag]", {},
                     FromCommandLibrary(&CommandActions::teardown));
}

Command CommandDeploy() {
  return MakeCommand("deploy", "Deploy an existing model", "", {},
                     FromCommandLibrary(&CommandActions::deploy));
}

Command CommandLS() {
  // The single space keeps the usage synopsis from ending in "[arguments...]".
  return MakeCommand("ls", "List your models on Nimbo", " ", {},
                     FromCommandLibrary(&CommandActions::ls));
}

Command CommandPush() {
  return MakeCommand("push", "Push model to Nimbo", "-f [yaml] [model]:[tag]",
                     {TextOption("file, f", "nimbo.yml", "Config file to specify the model."),
                      Switch("yes, y", "Confirm to overwrite if the model is already live.")},
                     FromCommandLibrary(&CommandActions::push));
}

Command CommandLogs() {
  return MakeCommand("logs", "Show the logs of a model", "[model]:[tag]",
                     {Switch("follow, f", "Follow log output")},
                     FromCommandLibrary(&CommandActions::logs));
}

Command CommandServe() {
  return MakeCommand("serve", "Serve the model locally.", "-f [yaml]",
                     {TextOption("file, f", "nimbo.yml", "Config file to specify the model"),
                      Switch("docker", "Serve the model inside a docker container")},
                     FromCommandLibrary(&CommandActions::serve));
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
  app.globalOptions = {TextOption("lang, l", "english", "Language for the greeting"),
                       TextOption("config, c", "", "Load configuration from `FILE`")};
  app.commands = {CommandVersion(),  CommandInit(),   CommandLogin(),
                  CommandTeardown(), CommandDeploy(), CommandLS(),
                  CommandPush(),     CommandLogs(),   CommandServe()};
  std::ranges::sort(app.globalOptions, {}, &Option::name);
  std::ranges::sort(app.commands, {}, &Command::name);
  return app;
}

}  // namespace nimbo
