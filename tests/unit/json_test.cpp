#include "util/json.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbo {
namespace {

std::string Nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// The text of a parse: the value written back, or "error " and the message.
std::string Parsed(const std::string& text) {
  auto parsed = ParseJson(text);
  return parsed ? parsed->dump() : "error " + parsed.error().message;
}

TEST(ParseJson, NestingIsBoundedAndTheRefusalSaysWhere) {
  const std::string deepest = Nested(kMaxJsonDepth);
  const std::string tooDeep = "(nested deeper than 512 levels)";
  const struct {
    std::string text, expected;
  } cases[] = {
      {deepest, deepest},
      {Nested(kMaxJsonDepth + 1), "error invalid JSON at line 1, column 513 " + tooDeep},
      // The object is the first level: its 512th bracket opens the 513th.
      {"{\n\"a\": " + Nested(600), "error invalid JSON at line 2, column 517 " + tooDeep},
      // Brackets inside strings are text, escaped quotes included.
      {"[\"" + std::string(600, '[') + "\"]", "[\"" + std::string(600, '[') + "\"]"},
      {R"(["\"[[[", {"a":[]}])", R"(["\"[[[",{"a":[]}])"},
      // Closing brackets beyond the opened ones are the parser's to refuse.
      {"]]]" + deepest,
       "error invalid JSON at line 1, column 1 (value - unexpected ']'; expected '[', '{', or a "
       "literal)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.text), c.expected) << c.text.substr(0, 40);
  }
}

TEST(ParseJson, ADocumentNestedWithoutEndIsRefusedNotACrash) {
  // Copying or writing such a value would recurse once per level, past any thread's stack.
  const std::string text = "{\"x\":" + Nested(200000) + "}";
  EXPECT_EQ(Parsed(text),
            "error invalid JSON at line 1, column 517 (nested deeper than 512 levels)");
}

}  // namespace
}  // namespace nimbo
