#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace nimbo {
namespace {

TEST(Trim, WhiteSpaceAtBothEndsOnly) {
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

}  // namespace
}  // namespace nimbo
