/*
 * Checks the text helpers against tables of input and expected output, then the plain text form of
 * values through a small wrapper that collects a stream into a string.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace nimbo {
namespace {

TEST(Trim, WhiteSpaceAtBothEndsOnly) {
  // The strings holding a NUL are built with an explicit length of 3, because construction from a
  // bare literal would stop at the NUL and leave both sides empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"name", "name"},
      {"  long, l ", "long, l"},
      {"\tfatal: the remote end hung up\r\n", "fatal: the remote end hung up"},
      {"a \t b", "a \t b"},                              // white space inside stays
      {std::string("\0 x", 3), std::string("\0 x", 3)},  // only white space is taken away
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Trim(text), expected) << text;
}

TEST(LowerFirstLetter, OnlyTheFirstLetterOfACapitalisedWord) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"C", "C"},
      {"Connection refused", "connection refused"},
      {"No such file or directory", "no such file or directory"},
      {"EOF", "EOF"},  // an abbreviation keeps its capitals
      {"eOF", "eOF"},  // already lower case
      {"5 errors", "5 errors"},
      {"ÃtÃ©", "ÃtÃ©"},  // beyond ASCII, left as it is
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(LowerFirstLetter(text), expected) << text;
}

// T is deduced through a reference, so a literal such as "text" reaches AppendPlainText as a char
// array and not as a pointer.
template <class T>
std::string Shown(const T& value) {
  std::ostringstream out;
  AppendPlainText(out, value);
  return out.str();
}

TEST(AppendPlainText, EveryKindOfValue) {
  EXPECT_EQ(Shown(true), "true");
  EXPECT_EQ(Shown(false), "false");
  EXPECT_EQ(Shown(42), "42");
  EXPECT_EQ(Shown("text"), "text");
  EXPECT_EQ(Shown(std::string("a b")), "a b");
  EXPECT_EQ(Shown(std::vector<int>{}), "[]");
  EXPECT_EQ(Shown(std::vector<std::string>{"x", "y"}), "[x y]");
  // The elements of vector<bool> are proxy objects, not bool, and must still come out as words.
  EXPECT_EQ(Shown(std::vector<bool>{true, false}), "[true false]");
  EXPECT_EQ(Shown(std::map<std::string, int>{}), "map[]");
  // std::map iterates by key, so a comes before b although b is listed first.
  EXPECT_EQ(Shown(std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]");
  EXPECT_EQ(
      Shown(std::map<std::string, std::vector<std::map<int, bool>>>{{"k", {{{1, true}}, {}}}}),
      "map[k:[map[1:true] map[]]]");
}

}  // namespace
}  // namespace nimbo
