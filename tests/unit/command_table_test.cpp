/*
 * Checks that the command table turns command lines into the right typed options. Invocation sends
 * the words through RunCommandLine to an action that only records, so parsing, defaults and the
 * binding of fields are tested together while no library command does its work. It returns the
 * recorded value, or nothing when the action was not reached. The tests compare whole
 * CommandInvocation values, so a value in a wrong field fails a case as surely as a missing one.
 */
#include "app/command_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/parser.h"

namespace nimbo {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The application whose library commands record what they were given instead of running.
class CommandTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = MakeApp("nimbo", [this](const CommandInvocation& invocation) -> Result<> {
      seen_.push_back(invocation);
      return {};
    });
  }

  // What the command library is handed for `words`; none when nothing reached it (a usage
  // error, or a command that runs in the executable).
  std::optional<CommandInvocation> Invocation(const std::vector<std::string>& words) {
    // Cleared on each call, so a result cannot stem from earlier words.
    seen_.clear();
    std::ostringstream out;
    ::testing::internal::CaptureStdout();  // version prints
    // The outcome is dropped: for the callers a usage error is simply the absence of an
    // invocation.
    RunCommandLine(app_, words, out);
    ::testing::internal::GetCapturedStdout();
    // front() below would hide a second record, so more than one is reported here.
    EXPECT_LE(seen_.size(), 1u);
    if (seen_.empty()) return std::nullopt;
    return seen_.front();
  }

  App app_;
  std::vector<CommandInvocation> seen_;
};

// What the global options hold when no word sets them; expected wherever a case puts none ahead of
// the command.
const GlobalOptions kDefaultGlobals{.config = "", .lang = "english"};

TEST_F(CommandTableTest, FillsEachCommandsTypedOptions) {
  struct Case {
    std::vector<std::string> words;
    CommandInvocation expected;
  };
  // Fields that an initializer leaves out keep the struct's own defaults, so a case names just
  // what matters to it. The same letter depends on its place: -c is the config file ahead of a
  // command but the console switch of login, and -f is a file for push but follow for logs. Both
  // -i and --input add to one list in the order given, and predict's data stays "-" beside them.
  const std::vector<Case> cases = {
      {{"deploy"}, {kDefaultGlobals, DeployOptions{}}},
      {{"deploy", "--timeout", "90s", "m:latest"},
       {kDefaultGlobals, DeployOptions{.timeout = seconds(90), .model = "m:latest"}}},
      {{"init"}, {kDefaultGlobals, InitOptions{.file = "nimbo.yml"}}},
      {{"init", "-f", "x.yml", "m:latest"},
       {kDefaultGlobals, InitOptions{.file = "x.yml", .model = "m:latest"}}},
      {{"login"}, {kDefaultGlobals, LoginOptions{}}},
      {{"login", "-c", "--debug"}, {kDefaultGlobals, LoginOptions{.console = true, .debug = true}}},
      {{"logs", "m:latest"}, {kDefaultGlobals, LogsOptions{.model = "m:latest"}}},
      {{"logs", "-f", "m:latest"},
       {kDefaultGlobals, LogsOptions{.follow = true, .model = "m:latest"}}},
      {{"ls"}, {kDefaultGlobals, LsOptions{}}},
      {{"ls", "m", "--json"}, {kDefaultGlobals, LsOptions{.json = true, .model = "m"}}},
      {{"predict", "m:latest"},
       {kDefaultGlobals, PredictOptions{.data = "-", .model = "m:latest"}}},
      {{"predict", "-d", "@in.json", "m:latest"},
       {kDefaultGlobals, PredictOptions{.data = "@in.json", .model = "m:latest"}}},
      {{"predict", "-i", "a=1", "m:latest", "--input", "b=@x.png", "-o", "out.json"},
       {kDefaultGlobals, PredictOptions{.data = "-",
                                        .inputs = {"a=1", "b=@x.png"},
                                        .output = "out.json",
                                        .model = "m:latest"}}},
      {{"push"}, {kDefaultGlobals, PushOptions{.file = "nimbo.yml"}}},
      {{"push", "-f", "x.yml", "-y", "--detach", "--timeout", "10m", "m:latest"},
       {kDefaultGlobals, PushOptions{.file = "x.yml",
                                     .yes = true,
                                     .detach = true,
                                     .timeout = minutes(10),
                                     .model = "m:latest"}}},
      {{"serve"}, {kDefaultGlobals, ServeOptions{.file = "nimbo.yml"}}},
      {{"serve", "--docker", "-f", "x.yml"},
       {kDefaultGlobals, ServeOptions{.file = "x.yml", .docker = true}}},
      {{"serve", "--watch"}, {kDefaultGlobals, ServeOptions{.file = "nimbo.yml", .watch = true}}},
      {{"teardown", "m:latest"}, {kDefaultGlobals, TeardownOptions{.model = "m:latest"}}},
      {{"teardown", "--timeout=1m", "m:latest"},
       {kDefaultGlobals, TeardownOptions{.timeout = minutes(1), .model = "m:latest"}}},
      {{"-c", "/s/session.json", "-l", "fr", "ls"},
       {GlobalOptions{.config = "/s/session.json", .lang = "fr"}, LsOptions{}}},
      {{"--config=s.json", "login", "--console"},
       {GlobalOptions{.config = "s.json", .lang = "english"}, LoginOptions{.console = true}}},
  };
  for (const Case& c : cases) {
    // Several cases start with the same command, so the trace shows the whole line.
    std::string line;
    for (const std::string& word : c.words) line += word + " ";
    SCOPED_TRACE(line);
    // An empty optional is unequal to any expected value, so a usage error fails here without
    // being dereferenced.
    EXPECT_EQ(Invocation(c.words), c.expected);
  }
}

// A value for the option other than its default, written as "--name=value" or "--name".
std::string GivenForm(const Option& option) {
  // The "=" form keeps an option and its value in a single word, which is how the callers pass it
  // on.
  const std::string dashed = "--" + option.LongName();
  switch (option.kind) {
    case OptionKind::kText:
      return dashed + "=given-" + option.LongName();
    case OptionKind::kSwitch:
      return dashed;
    case OptionKind::kDuration:
      return dashed + "=7s";
    case OptionKind::kTextList:
      // Only the first "=" ends the option's name, so --input=given=input hands over
      // "given=input", an item in the same key=value form as a=1.
      return dashed + "=given=" + option.LongName();
  }
  // Reached only by a value outside the enum. The switch has no default, so compiler warnings can
  // point at a kind that was added without a case.
  return dashed;
}

// Every option of every command, given alone, reaches the command library as a change of its
// own: no option is bound to no field, and no two options of a command to the same one.
TEST_F(CommandTableTest, EveryOptionFillsAFieldOfItsOwn) {
  for (const Command& command : app_.commands) {
    SCOPED_TRACE(command.name);
    // The command without options is the baseline from which each of its options has to differ.
    const auto defaults = Invocation({command.name});
    if (!defaults) continue;  // runs in the executable: version, completion
    std::vector<CommandInvocation> changes;
    for (const Option& option : command.options) {
      const std::string given = GivenForm(option);
      SCOPED_TRACE(given);
      const auto invocation = Invocation({command.name, given});
      ASSERT_TRUE(invocation);
      // Fails when an option is accepted but its value lands in no field.
      EXPECT_NE(*invocation, *defaults);
      // Two switches, or two durations, bound to one field would give equal invocations, because
      // GivenForm gives them equal values.
      for (const CommandInvocation& other : changes) EXPECT_NE(*invocation, other);
      changes.push_back(*invocation);
    }
  }
  // The global options likewise, ahead of a command.
  const auto plain = Invocation({"ls"});
  std::vector<CommandInvocation> changes;
  for (const Option& option : app_.globalOptions) {
    SCOPED_TRACE(option.name);
    const auto invocation = Invocation({GivenForm(option), "ls"});
    ASSERT_TRUE(invocation);
    EXPECT_NE(invocation, plain);
    for (const CommandInvocation& other : changes) EXPECT_NE(*invocation, other);
    changes.push_back(*invocation);
  }
}

TEST_F(CommandTableTest, OnlyVersionAndCompletionRunInTheExecutable) {
  std::vector<std::string> inExecutable;
  for (const Command& command : app_.commands) {
    // The extra word is no usage error for the library commands, which still reach the action. No
    // invocation therefore means that the command ran elsewhere.
    if (!Invocation({command.name, "bash"})) inExecutable.push_back(command.name);
  }
  EXPECT_EQ(inExecutable, (std::vector<std::string>{"completion", "version"}));
}

TEST(CommandTable, SortedByNameAsTheHelpListsThem) {
  // Built without an action, since only the names are read and nothing is run.
  const App app = MakeApp("nimbo");
  std::vector<std::string> names;
  for (const Command& command : app.commands) names.push_back(command.name);
  // The complete list is compared, so a new command also has to be entered here, at its place in
  // the alphabet.
  EXPECT_EQ(names, (std::vector<std::string>{"completion", "deploy", "init", "login", "logs", "ls",
                                             "predict", "push", "serve", "teardown", "version"}));
}

}  // namespace
}  // namespace nimbo
