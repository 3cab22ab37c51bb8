#include "cli/help.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "app/command_table.h"
#include "cli/parser.h"
#include "test_support.h"
#include "tests/source_tree.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

// The help texts as the user sees them, one golden file each under tests/golden/help, which the
// integration tests compare the built binary's output with too: nimbo.txt is the application
// help, nimbo-NAME.txt the help of the command NAME. The application help's build settings and
// program name stand there as @VERSION@, @PRODUCTION_WEBSITE@, @SUPPORT_EMAIL@ and @PROGRAM@.
std::string GoldenHelp(const std::string& name, const std::string& program = "nimbo") {
  std::string text =
      testing::ReadFile(std::string(testing::kSourceTree) + "/tests/golden/help/" + name + ".txt");
  const std::pair<std::string, std::string> placeholders[] = {
      {"@PROGRAM@", program},
      {"@VERSION@", settings::kVersion},
      {"@PRODUCTION_WEBSITE@", settings::kProductionWebsite},
      {"@SUPPORT_EMAIL@", settings::kSupportEmail},
  };
  for (const auto& [placeholder, value] : placeholders) {
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
      text.replace(at, placeholder.size(), value);
    }
  }
  return text;
}

TEST(AppHelp, ListsCommandsAndOptionsInColumnsThenTheFooter) {
  EXPECT_EQ(AppHelp(MakeApp("nimbo-dev")), GoldenHelp("nimbo", "nimbo-dev"));
}

TEST(CommandHelp, ShowsNameSynopsisAndOptionsOfEveryCommand) {
  const App app = MakeApp("nimbo");
  for (const Command& command : AllCommands(app)) {
    SCOPED_TRACE(command.name);
    EXPECT_EQ(CommandHelp(app, command), GoldenHelp("nimbo-" + command.name));
  }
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
