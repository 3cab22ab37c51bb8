#include "app/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/command_library.h"
#include "cli/context.h"

namespace nimbo {
namespace {

// The commands whose actions run in the executable itself, without the command library.
const std::set<std::string> kExecutableCommands = {"version", "completion"};

TEST(CommandTable, EveryOtherCommandHasItsActionInTheLibrary) {
  const App app = MakeApp("nimbo");
  for (const Command& command : app.commands) {
    SCOPED_TRACE(command.name);
    ASSERT_TRUE(command.action);
    if (kExecutableCommands.contains(command.name)) {
      EXPECT_EQ(FindLibraryAction(command.name), nullptr);
      continue;
    }
    EXPECT_NE(FindLibraryAction(command.name), nullptr);
  }
}

TEST(CommandTable, TheLibrarysDispatchNamesAnUnknownCommand) {
  Context c;
  c.command_ = "nope";
  const auto result = nimbo_command_library()->run(c);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "nimbo has no action for \"nope\"");
}

TEST(CommandTable, SortedByNameAsTheHelpListsThem) {
  const App app = MakeApp("nimbo");
  std::vector<std::string> names;
  for (const Command& command : app.commands) names.push_back(command.name);
  EXPECT_EQ(names, (std::vector<std::string>{"completion", "deploy", "init", "login", "logs", "ls",
                                             "predict", "push", "serve", "teardown", "version"}));
}

}  // namespace
}  // namespace nimbo
