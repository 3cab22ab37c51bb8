#include "cli/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <sstream>

#include "app/command_table.h"
#include "cli/help.h"

namespace nimbo {
namespace {

std::vector<Option> PushOptions() { return CommandPush().options; }

struct ParseCase {
  std::string label;
  std::vector<std::string> words;
  std::string file;
  bool yes;
  std::vector<std::string> args;
};

TEST(ParseOptions, ReadsOptionsAroundPositionalArguments) {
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
    auto parsed = ParseOptions(PushOptions(), c.words, /*interleaved=*/true);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->strings.at("file"), c.file);
    EXPECT_EQ(parsed->switches.at("yes"), c.yes);
    EXPECT_EQ(parsed->args, c.args);
  }
}

TEST(ParseOptions, WithoutInterleavingTheFirstArgumentEndsTheOptions) {
  const std::vector<Option> global = {TextOption("lang, l", "english", ""),
                                      TextOption("config, c", "", ""), Switch("help, h", "")};
  const std::vector<std::string> words = {"-l", "fr", "ls", "-h", "--config", "x"};
  auto parsed = ParseOptions(global, words, /*interleaved=*/false);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->strings.at("lang"), "fr");
  EXPECT_EQ(parsed->strings.at("config"), "");
  EXPECT_FALSE(parsed->switches.at("help"));
  EXPECT_EQ(parsed->args, (std::vector<std::string>{"ls", "-h", "--config", "x"}));
}

TEST(ParseOptions, RefusesWhatItCannotRead) {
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
    auto parsed = ParseOptions(PushOptions(), words, /*interleaved=*/true);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, reason);
  }
}

TEST(ParseOptions, ReadsDurations) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const std::vector<Option> options = {DurationOption("timeout", ""), Switch("yes, y", "")};
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::chrono::nanoseconds>>>
      cases = {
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
    const auto found = parsed->durations.find("timeout");
    if (expected) {
      ASSERT_NE(found, parsed->durations.end());
      EXPECT_EQ(found->second, *expected);
    } else {
      EXPECT_EQ(found, parsed->durations.end());
    }
    EXPECT_FALSE(parsed->strings.contains("timeout"));
  }
}

TEST(ParseOptions, RefusesDurationsThatAreNoTimeLimit) {
  const std::vector<Option> options = {DurationOption("timeout", "")};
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

// A small application whose actions record what they were given.
class RunCommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = MakeApp("nimbo");
    for (Command& command : app_.commands) {
      command.action = [this](const Context& c) -> Result<> {
        seen_.push_back(c);
        if (c.FirstArg() == "fail") return Fail("it failed");
        return {};
      };
    }
  }

  RunOutcome Run(const std::vector<std::string>& words) {
    out_.str("");
    return RunCommandLine(app_, words, out_);
  }

  App app_;
  std::vector<Context> seen_;
  std::ostringstream out_;
};

TEST_F(RunCommandLineTest, ShowsTheApplicationHelp) {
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
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"--version"}, {"-v"}, {"-v", "nope"}}) {
    auto outcome = Run(words);
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(out_.str(), "Nimbo version 0.0.4\n");
  }
  EXPECT_TRUE(seen_.empty());
}

TEST_F(RunCommandLineTest, UnknownCommandRunsTheHook) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"nope", "--bogus"}, {"help", "nope"}, {"-l", "fr", "nope"}}) {
    auto outcome = Run(words);
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.commandNotFound);
    EXPECT_EQ(out_.str(), "Command \"nope\" is not found.\n");
  }
  Run({"say \"hi\"\n"});
  EXPECT_EQ(out_.str(), "Command \"say \\\"hi\\\"\\n\" is not found.\n");
  EXPECT_TRUE(seen_.empty());
}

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

TEST_F(RunCommandLineTest, RunsTheActionWithItsContext) {
  auto outcome = Run({"-l", "fr", "--config=x", "push", "m:latest", "-y", "extra"});
  ASSERT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.commandNotFound);
  EXPECT_EQ(out_.str(), "");
  ASSERT_EQ(seen_.size(), 1u);
  const Context c = seen_[0];
  EXPECT_EQ(c.CommandName(), "push");
  EXPECT_EQ(c.String("file"), "nimbo.yml");
  EXPECT_TRUE(c.Bool("yes"));
  EXPECT_FALSE(c.Bool("help"));
  EXPECT_EQ(c.Args(), (std::vector<std::string>{"m:latest", "extra"}));

  // A duration reaches the action as a span.
  Run({"deploy", "m:latest", "--timeout", "1m30s"});
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].Duration("timeout"), std::chrono::seconds(90));
  EXPECT_EQ(c.Duration("timeout"), std::nullopt);
  seen_.pop_back();

  // The global options change nothing a command sees.
  Run({"push", "m:latest", "-y", "extra"});
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].strings_, c.strings_);
  EXPECT_EQ(seen_[1].switches_, c.switches_);
  EXPECT_EQ(seen_[1].args_, c.args_);
}

TEST_F(RunCommandLineTest, HandsTheActionsErrorBack) {
  auto outcome = Run({"deploy", "fail"});
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message, "it failed");
  EXPECT_EQ(out_.str(), "");
}

}  // namespace
}  // namespace nimbo
