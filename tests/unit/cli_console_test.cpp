/*
 * Feeds typed answers from string streams to the yes-or-no question and compares the result, the
 * prompts written and the error text. ReadConfirmation hands a failure back as an error, so its
 * cases run in-process. AskForConfirmation ends the process with status 1 instead, so its failures
 * need death tests. DebugLog writes to standard output, which is captured around the calls.
 */
#include "cli/console.h"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <sstream>

namespace nimbo {
namespace {

struct AnswerCase {
  std::string input;
  bool answer;
  int repeats;  // how many times the request to type yes or no is printed
};

TEST(ReadConfirmation, AcceptsExactlyTheTenWords) {
  // Case matters beyond the listed spellings: for "yEs\nok\ny\n" both "yEs" and "ok" bring a
  // prompt, and "y" then answers, so repeats is 2. A last line without a line break still counts.
  const std::vector<AnswerCase> cases = {
      {"y\n", true, 0},          {"Y\n", true, 0},
      {"yes\n", true, 0},        {"Yes\n", true, 0},
      {"YES\n", true, 0},        {"n\n", false, 0},
      {"N\n", false, 0},         {"no\n", false, 0},
      {"No\n", false, 0},        {"NO\n", false, 0},
      {"  \tyes  \n", true, 0},  {"yes", true, 0},
      {"no  ", false, 0},        {"y\r\n", true, 0},
      {"yEs\nok\ny\n", true, 2}, {"nope\nyess\nNO\n", false, 2},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    auto answer = ReadConfirmation(in, out);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, c.answer);
    std::string prompts;
    for (int i = 0; i < c.repeats; ++i) prompts += "Please type yes or no and then press enter:\n";
    EXPECT_EQ(out.str(), prompts);
  }
}

TEST(ReadConfirmation, ReadsOnlyItsOwnLine) {
  std::istringstream in("y\nnext line\n");
  std::ostringstream out;
  ASSERT_TRUE(ReadConfirmation(in, out));
  std::string rest;
  // An empty string here would mean that the answer's line break was left in the stream.
  std::getline(in, rest);
  EXPECT_EQ(rest, "next line");
}

TEST(ReadConfirmation, FailsOnAnUnreadableAnswer) {
  // An unknown word alone is no error: "maybe" leads to another read, which then meets the end of
  // input. A blank line fails at once, and so does a second word, even after a valid "y".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n", "unexpected empty line, expected a yes or no answer"},
      {"   \n", "unexpected empty line, expected a yes or no answer"},
      {"", "unexpected end of input, expected a yes or no answer"},
      {"  ", "unexpected end of input, expected a yes or no answer"},
      {"maybe\n", "unexpected end of input, expected a yes or no answer"},
      {"y n\n", "expected one word on the line, found more after \"y\""},
      {"y yes\n", "expected one word on the line, found more after \"y\""},
  };
  for (const auto& [input, reason] : cases) {
    SCOPED_TRACE(input);
    std::istringstream in(input);
    std::ostringstream out;
    auto answer = ReadConfirmation(in, out);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, reason);
  }
}

TEST(AskForConfirmationDeathTest, StopsWithATimestampedLineOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto ask = [](const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    // The death test matches its pattern against the child's standard error, so the message must
    // go to std::cerr; a string stream would be lost with the child.
    AskForConfirmation(in, out, std::cerr);
  };
  EXPECT_EXIT(ask("\n"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} unexpected empty line, "
              "expected a yes or no answer\n$");
  EXPECT_EXIT(ask("y also\n"), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} expected one word on the line, found more after \"y\"\n$");
}

TEST(AskForConfirmation, ReturnsTheAnswer) {
  std::istringstream in("ok\nyes\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_TRUE(AskForConfirmation(in, out, err));
  EXPECT_EQ(out.str(), "Please type yes or no and then press enter:\n");
  EXPECT_EQ(err.str(), "");
}

TEST(DebugLog, PrintsOnlyWhenEnabled) {
  const std::vector<std::pair<bool, std::string>> cases = {
      {false, ""},
      {true, "[a b]\n[1 true x]\n[]\n[[x y] map[a:1 b:2] [] false]\n"},
  };
  for (const auto& [enabled, expected] : cases) {
    const DebugLog log(enabled);
    ::testing::internal::CaptureStdout();
    log.Print("a", "b");
    log.Print(1, true, std::string("x"));
    log.Print();
    log.Print(std::vector<std::string>{"x", "y"}, std::map<std::string, int>{{"a", 1}, {"b", 2}},
              std::vector<int>{}, false);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), expected) << enabled;
  }
}

}  // namespace
}  // namespace nimbo
