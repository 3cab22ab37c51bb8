/*
 * Checks option parsing at two levels: ParseOptions directly on a list of words, and
 * RunCommandLine on the whole application that MakeApp builds. Parse tests compare the values and
 * positional arguments, or the exact text of the error; the push cases go through ParsePush, which
 * also runs the command so that typed fields are checked rather than raw values. In the fixture,
 * the action records each invocation in seen_, and out_ receives what is printed, so a test can
 * tell whether a command was reached. Run empties out_ but leaves seen_, which grows through a
 * test.
 */
#include "cli/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

#include "app/command_table.h"
#include "cli/help.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

using std::chrono::nanoseconds;
using Span = std::optional<nanoseconds>;

// What the push command is given for `words`: its typed options as its table fills them, and
// the positional arguments the parser read.
struct ReadPush {
  PushOptions options;
  std::vector<std::string> args;
};

// The action keeps the invocation in a local variable captured by reference, so push must run
// before this function returns. A parse error leaves early; otherwise running the command is what
// turns the raw values into PushOptions.
Result<ReadPush> ParsePush(const std::vector<std::string>& words) {
  std::optional<CommandInvocation> seen;
  const Command push = CommandPush([&seen](const CommandInvocation& invocation) -> Result<> {
    seen = invocation;
    return {};
  });
  auto parsed = ParseOptions(push.options, words, /*interleaved=*/true);
  if (!parsed) return std::unexpected(parsed.error());
  // EXPECT rather than ASSERT, because the ASSERT macros return void and do not compile in a
  // function with a result. The first argument can stay empty: only the command half of the
  // invocation is read below.
  EXPECT_TRUE(push.run(ParsedOptions{}, *parsed));
  if (!seen) return Fail("the push was not run");
  // std::get throws if the variant holds the options of another command, so a wrong binding cannot
  // pass as a push.
  return ReadPush{std::get<PushOptions>(seen->command), parsed->args};
}

// The expected file and yes are the values after defaults, so a case that gives neither expects
// nimbo.yml and false.
struct ParseCase {
  std::string label;
  std::vector<std::string> words;
  std::string file;
  bool yes;
  std::vector<std::string> args;
};

TEST(ParseOptions, ReadsOptionsAroundPositionalArguments) {
  // In "options between", -f takes the word after it, so c becomes the file and a, b and d stay
  // arguments. That word is taken whatever it looks like, which is why {"-f", "-y"} names a file
  // "-y" and leaves the switch off. A "--" is dropped and everything behind it kept as arguments,
  // while a lone "-" is itself an argument and does not stop the options.
  const std::vector<ParseCase> cases = {
      {"defaults", {}, "nimbo.yml", false, {}},
      {"options first", {"-f", "x.yml", "--yes", "m:latest"}, "x.yml", true, {"m:latest"}},
      {"options after", {"m:latest", "--file", "x.yml", "-y"}, "x.yml", true, {"m:latest"}},
      {"options between", {"a", "-y", "b", "-f", "c", "d"}, "c", true, {"a", "b", "d"}},
      {"equals form", {"--file=x.yml", "m"}, "x.yml", false, {"m"}},
      {"equals keeps later equals", {"-f=a=b"}, "a=b", false, {}},
      {"equals with empty value", {"--file="}, "", false, {}},
      {"value may start with a dash", {"-f", "-y"}, "-y", false, {}},
      {"last value wins", {"-f", "a", "--file", "b"}, "b", false, {}},
      {"either dash count for either name", {"-file", "a", "--y"}, "a", true, {}},
      {"switch turned off", {"--yes=false"}, "nimbo.yml", false, {}},
      {"switch with explicit true", {"-y=1"}, "nimbo.yml", true, {}},
      {"double dash ends options", {"-y", "--", "-f", "x"}, "nimbo.yml", true, {"-f", "x"}},
      {"single dash is an argument", {"-", "-y"}, "nimbo.yml", true, {"-"}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = ParsePush(c.words);
    // ASSERT, because the lines below dereference read.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->options.file, c.file);
    EXPECT_EQ(read->options.yes, c.yes);
    EXPECT_EQ(read->args, c.args);
    // The first positional argument is the model; the others are read by nothing.
    EXPECT_EQ(read->options.model, c.args.empty() ? "" : c.args.front());
  }
}

TEST(ParseOptions, WithoutInterleavingTheFirstArgumentEndsTheOptions) {
  // Both names of an option share one string, parted by a comma, and the text after them is the
  // default: "english" for lang, nothing for config.
  const std::vector<Option> global = {TextOption("lang, l", "english", ""),
                                      TextOption("config, c", "", ""), Switch("help, h", "")};
  const std::vector<std::string> words = {"-l", "fr", "ls", "-h", "--config", "x"};
  // Here -l takes fr, and ls is the first word that is neither an option nor a value. Reading
  // stops there: -h and --config come back untouched among the arguments, and the help switch
  // keeps false.
  auto parsed = ParseOptions(global, words, /*interleaved=*/false);
  ASSERT_TRUE(parsed);
  // One value per option, in their order.
  EXPECT_EQ(parsed->values, (std::vector<OptionValue>{"fr", "", false}));
  EXPECT_EQ(parsed->args, (std::vector<std::string>{"ls", "-h", "--config", "x"}));
}

TEST(ParseOptions, RefusesWhatItCannotRead) {
  // The reason repeats the option with the dashes as typed but without its value, so --bogus=1 is
  // reported as --bogus. An option of another command, such as login's --debug, is unknown to
  // push. Three dashes, or no name before the "=", are a syntax error and not an unknown option.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "flag provided but not defined: --bogus"},
      {{"m", "-x"}, "flag provided but not defined: -x"},
      {{"--bogus=1"}, "flag provided but not defined: --bogus"},
      {{"--debug"}, "flag provided but not defined: --debug"},
      {{"-f"}, "flag needs an argument: -f"},
      {{"m", "--file"}, "flag needs an argument: --file"},
      {{"--yes=maybe"}, "invalid boolean value \"maybe\" for --yes"},
      {{"---file", "x"}, "bad flag syntax: ---file"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [words, reason] : cases) {
    SCOPED_TRACE(words.front());
    auto read = ParsePush(words);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, reason);
  }
}

TEST(ParseOptions, ReadsDurations) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The timeout comes first because the check below reads values.at(0): values follow the order of
  // the options, not that of the words.
  const std::vector<Option> options = {DurationOption("timeout", ""), Switch("yes, y", "")};
  const std::vector<std::pair<std::vector<std::string>, Span>> cases = {
      {{}, std::nullopt},  // no default: absent unless given
      {{"--timeout", "90s"}, seconds(90)},
      {{"m", "--timeout=10m", "-y"}, minutes(10)},
      {{"-timeout", "1h30m"}, minutes(90)},
      {{"--timeout", "1s", "--timeout", "2s"}, seconds(2)},
  };
  for (const auto& [words, expected] : cases) {
    SCOPED_TRACE(words.empty() ? "(none)" : words.back());
    auto parsed = ParseOptions(options, words, /*interleaved=*/true);
    ASSERT_TRUE(parsed) << parsed.error().message;
    // The value holds a Span even when the option was not given, so an absent timeout is an empty
    // optional and not zero. For 1h30m it is 60 + 30 = 90 minutes, compared as nanoseconds.
    EXPECT_EQ(std::get<Span>(parsed->values.at(0)), expected);
  }
}

TEST(ParseOptions, RefusesDurationsThatAreNoTimeLimit) {
  const std::vector<Option> options = {DurationOption("timeout", "")};
  // "10" has a number without a unit and "soon" has no number, so they get different reasons. "0s"
  // and "-1m" are well-formed and refused for their value; the dash of "-1m" does not make it an
  // option, since it stands where a value is due.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--timeout"}, "flag needs an argument: --timeout"},
      {{"--timeout", "10"},
       "invalid duration \"10\" for --timeout: the number needs a unit: ns, us, ms, s, m or h"},
      {{"--timeout=soon"},
       "invalid duration \"soon\" for --timeout: a number with a unit is expected, such as 90s, "
       "10m or 1h30m"},
      {{"--timeout", "0s"}, "invalid duration \"0s\" for --timeout: the time must be more than 0"},
      {{"--timeout", "-1m"},
       "invalid duration \"-1m\" for --timeout: the time must be more than 0"},
  };
  for (const auto& [words, reason] : cases) {
    SCOPED_TRACE(words.back());
    auto parsed = ParseOptions(options, words, /*interleaved=*/true);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, reason);
  }
}

// The application whose library commands record what they were given instead of running.
class RunCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = MakeApp("nimbo", [this](const CommandInvocation& invocation) -> Result<> {
      // Recorded before the check for "fail", so a deploy that fails is in seen_ too. get_if gives
      // null for the other commands, which therefore succeed even with a model of that name.
      seen_.push_back(invocation);
      const auto* deploy = std::get_if<DeployOptions>(&invocation.command);
      if (deploy != nullptr && deploy->model == "fail") return Fail("it failed");
      return {};
    });
  }

  RunOutcome Run(const std::vector<std::string>& words) {
    // Drops the text of the run before, so a test can call this in a loop and compare out_ with
    // one complete output.
    out_.str("");
    return RunCommandLine(app_, words, out_);
  }

  // Its action holds the fixture's address, so it must not outlive the fixture.
  App app_;
  std::vector<CommandInvocation> seen_;
  std::ostringstream out_;
};

TEST_F(RunCommandLineTest, ShowsTheApplicationHelp) {
  // Without a command word the help is shown, even after a global option such as -l fr. A -h ahead
  // of ls wins over the command, and together with -v it wins over the version.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"h"}, {"--help"}, {"-h"}, {"-l", "fr"}, {"-h", "ls"}, {"-v", "-h"}}) {
    SCOPED_TRACE(words.empty() ? "(none)" : words.front());
    auto outcome = Run(words);
    EXPECT_TRUE(outcome.result);
    EXPECT_FALSE(outcome.commandNotFound);
    EXPECT_EQ(out_.str(), AppHelp(app_));
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RunCommandLineTest, ShowsACommandsHelp) {
  // Searches by the name member and relies on the table having a push.
  const Command push = *std::ranges::find(app_.commands, "push", &Command::name);
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"help", "push"}, {"h", "push"}, {"push", "--help"}, {"push", "m", "-h"}}) {
    SCOPED_TRACE(words[0] + " " + words[1]);
    auto outcome = Run(words);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(out_.str(), CommandHelp(app_, push));
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RunCommandLineTest, PrintsTheVersion) {
  // With {"-v", "nope"} the version is printed and the unknown command is not reported.
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"-v", "nope"}}) {
    auto outcome = Run(words);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(out_.str(), "Nimbo version " + std::string(settings::kVersion) + "\n");
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RunCommandLineTest, UnknownCommandRunsTheHook) {
  // In {"nope", "--bogus"} the missing command is reported, not the option behind it. The result
  // is a success, so a caller has to read commandNotFound to learn that nothing ran.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"nope", "--bogus"}, {"help", "nope"}, {"-l", "fr", "nope"}}) {
    auto outcome = Run(words);
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.commandNotFound);
    EXPECT_EQ(out_.str(), "Command \"nope\" is not found.\n");
  }
  // The name is printed with its quotes and line break escaped, which keeps the message on one
  // line.
  Run({"say \"hi\"\n"});
  EXPECT_EQ(out_.str(), "Command \"say \\\"hi\\\"\\n\" is not found.\n");
  EXPECT_TRUE(seen_.empty());
}

// The place of the bad option decides which help follows: the application's for one ahead of the
// command name, the command's for one behind it. The reason is both printed and returned.
TEST_F(RunCommandLineTest, IncorrectUsageShowsTheReasonAndTheRelevantHelp) {
  auto outcome = Run({"--bogus", "ls"});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "flag provided but not defined: --bogus");
  EXPECT_EQ(out_.str(),
            "Incorrect Usage: flag provided but not defined: --bogus\n\n" + AppHelp(app_));

  const Command push = *std::ranges::find(app_.commands, "push", &Command::name);
  outcome = Run({"push", "m:latest", "-f"});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "flag needs an argument: -f");
  EXPECT_EQ(out_.str(),
            "Incorrect Usage: flag needs an argument: -f\n\n" + CommandHelp(app_, push));

  // Global options belong before the command name.
  outcome = Run({"ls", "--lang", "fr"});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "flag provided but not defined: --lang");
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RunCommandLineTest, RunsTheCommandWithItsTypedOptions) {
  // Reading the global options ends at push. The command then takes m:latest as the model and -y
  // as the switch; "extra" is accepted but fills no field, and file keeps its default.
  auto outcome = Run({"-l", "fr", "--config=x", "push", "m:latest", "-y", "extra"});
  ASSERT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.commandNotFound);
  EXPECT_EQ(out_.str(), "");
  const CommandInvocation expected{
      GlobalOptions{.config = "x", .lang = "fr"},
      PushOptions{.file = "nimbo.yml", .yes = true, .model = "m:latest"},
  };
  EXPECT_EQ(seen_, std::vector<CommandInvocation>{expected});

  // A duration reaches the command as a span.
  Run({"deploy", "m:latest", "--timeout", "1m30s"});
  // The push above is still in seen_, so this run is entry 1. Its 1m30s is 60 + 30 = 90 seconds.
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(
      seen_[1],
      (CommandInvocation{GlobalOptions{.lang = "english"},
                         DeployOptions{.timeout = std::chrono::seconds(90), .model = "m:latest"}}));
}

// Unlike a usage error, an error from the action is returned without anything being printed.
TEST_F(RunCommandLineTest, HandsTheActionsErrorBack) {
  auto outcome = Run({"deploy", "fail"});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "it failed");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace nimbo
