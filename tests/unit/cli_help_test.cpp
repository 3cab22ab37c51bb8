#include "cli/help.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "app/command_table.h"
#include "cli/parser.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

// The command as the parser dispatches it: the application's commands, then the parser's help.
Command Find(const App& app, const std::string& name) {
  for (const Command& c : AllCommands(app)) {
    if (c.name == name) return c;
  }
  ADD_FAILURE() << "no command " << name;
  return {};
}

TEST(AppHelp, ListsCommandsAndOptionsInColumnsThenTheFooter) {
  const std::string expected =
      "NAME:\n"
      "   Nimbo - World's Best Models, Built by the Community.\n"
      "\n"
      "USAGE:\n"
      "   nimbo-dev [global options] command [command options] [arguments...]\n"
      "\n"
      "VERSION:\n"
      "   0.0.4\n"
      "\n"
      "COMMANDS:\n"
      "   completion  Print a shell completion script\n"
      "   deploy      Deploy an existing model\n"
      "   init        Create a boilerplate yaml file\n"
      "   login       Log in Nimbo\n"
      "   logs        Show the logs of a model\n"
      "   ls          List your models on Nimbo\n"
      "   predict     Send a prediction to a live model\n"
      "   push        Push model to Nimbo\n"
      "   serve       Serve the model locally.\n"
      "   teardown    Teardown a model\n"
      "   version     Print version of CLI\n"
      "   help, h     Shows a list of commands or help for one command\n"
      "\n"
      "GLOBAL OPTIONS:\n"
      "   --config FILE, -c FILE  Load configuration from FILE\n"
      "   --lang value, -l value  Language for the greeting (default: \"english\")\n"
      "   --help, -h              show help\n"
      "   --version, -v           print the version\n"
      "\n"
      "Visit Nimbo website at " +
      std::string(settings::kProductionWebsite) +
      "\n"
      "If you have any questions, contact us at " +
      settings::kSupportEmail + "\n";
  EXPECT_EQ(AppHelp(MakeApp("nimbo-dev")), expected);
}

TEST(CommandHelp, ShowsNameSynopsisAndOptions) {
  const App app = MakeApp("nimbo");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"push",
       "NAME:\n"
       "   nimbo push - Push model to Nimbo\n"
       "\n"
       "USAGE:\n"
       "   nimbo push [command options] -f [yaml] [model]:[tag]\n"
       "\n"
       "OPTIONS:\n"
       "   --file value, -f value  Config file to specify the model. (default: \"nimbo.yml\")\n"
       "   --yes, -y               Confirm to overwrite if the model is already live.\n"
       "   --detach                End once the model is LIVE instead of following its log\n"
       "   --timeout DURATION      Give up after waiting DURATION for LIVE (such as 90s or 10m)\n"},
      {"login",
       "NAME:\n"
       "   nimbo login - Log in Nimbo\n"
       "\n"
       "USAGE:\n"
       "   nimbo login [command options] [arguments...]\n"
       "\n"
       "OPTIONS:\n"
       "   --console, -c  Login using console instead web browser\n"
       "   --debug        Show debugging information\n"},
      {"deploy",
       "NAME:\n"
       "   nimbo deploy - Deploy an existing model\n"
       "\n"
       "USAGE:\n"
       "   nimbo deploy [command options] [arguments...]\n"
       "\n"
       "OPTIONS:\n"
       "   --timeout DURATION  Give up after waiting DURATION for LIVE (such as 90s or 10m)\n"},
      // The arguments line of ls is a single space.
      {"ls",
       "NAME:\n"
       "   nimbo ls - List your models on Nimbo\n"
       "\n"
       "USAGE:\n"
       "   nimbo ls [command options]  \n"
       "\n"
       "OPTIONS:\n"
       "   --json  Print the models as a JSON array of {\"name\", \"tag\", \"status\"}\n"},
      {"version",
       "NAME:\n"
       "   nimbo version - Print version of CLI\n"
       "\n"
       "USAGE:\n"
       "   nimbo version [arguments...]\n"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CommandHelp(app, Find(app, name)), expected);
  }
}

TEST(CommandHelp, OfTheHelpCommand) {
  const App app = MakeApp("nimbo");
  EXPECT_EQ(CommandHelp(app, Find(app, "help")),
            "NAME:\n"
            "   nimbo help - Shows a list of commands or help for one command\n"
            "\n"
            "USAGE:\n"
            "   nimbo help [command]\n");
}

TEST(OptionHelpLine, PlaceholdersAndDefaults) {
  const std::vector<std::pair<Option, std::string>> cases = {
      {TextOption("config, c", "", "Load configuration from `FILE`"),
       "--config FILE, -c FILE\tLoad configuration from FILE"},
      {TextOption("out, o", "a.txt", "Write `PATH` and `more`"),
       "--out PATH, -o PATH\tWrite PATH and `more` (default: \"a.txt\")"},
      {TextOption("file", "", "Unbalanced `quote"), "--file value\tUnbalanced `quote"},
      {TextOption("x", "1", "Short only"), "-x value\tShort only (default: \"1\")"},
      {Switch("debug", "Show debugging information"), "--debug\tShow debugging information"},
      {Switch("yes, y", "Say `yes`"), "--yes, -y\tSay yes"},
      {DurationOption("timeout", "Wait `SPAN` at most"), "--timeout SPAN\tWait SPAN at most"},
      {DurationOption("wait, w", "Wait so long"), "--wait value, -w value\tWait so long"},
  };
  for (const auto& [option, expected] : cases) {
    EXPECT_EQ(OptionHelpLine(option), expected);
  }
}

}  // namespace
}  // namespace nimbo
