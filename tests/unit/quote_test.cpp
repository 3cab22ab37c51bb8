#include "util/quote.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace nimbo {
namespace {

TEST(Quote, EscapesWhatIsNotPrintableAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"ls", R"("ls")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // Bytes outside valid UTF-8, one escape each: stray, truncated, overlong, surrogate, too big.
      {"a\xff"
       "b",
       R"("a\xffb")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82\xac\x80", "\"\xe2\x82\xac\\x80\""},
      // Printable non-ASCII is kept as it is.
      {"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Non-printable runes: C1 control, no-break space, soft hyphen, zero-width space, line
      // separator, byte order mark, an unassigned code point, private use, a tag character.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xcd\xb8", R"("\u0378")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(Quote(text), expected) << expected;
  }
}

TEST(VisibleText, EscapesWhatCouldDriveATerminalAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Wrong email or password.", "Wrong email or password."},
      // Newline and tab stay; quotes and backslashes are no controls.
      {"two\nlines\tand \"quotes\" \\x1b", "two\nlines\tand \"quotes\" \\x1b"},
      // A title change and a screen clear, as an identity provider might send them.
      {"\x1b]0;owned\x07\x1b[2J", R"(\x1b]0;owned\x07\x1b[2J)"},
      {std::string("\x00\x01\r\b\x1f\x7f", 6), R"(\x00\x01\x0d\x08\x1f\x7f)"},
      // C1 controls written as UTF-8 (CSI, NEL), and as lone bytes, which are no UTF-8.
      {"\xc2\x9b"
       "2J\xc2\x85",
       R"(\u009b2J\u0085)"},
      {"\x9b"
       "2J",
       R"(\x9b2J)"},
      // Bytes outside valid UTF-8: stray, truncated, overlong, surrogate.
      {"a\xff"
       "b\xe2\x82",
       R"(a\xffb\xe2\x82)"},
      {"\xc0\xaf\xed\xa0\x80", R"(\xc0\xaf\xed\xa0\x80)"},
      // Valid UTF-8 is kept, also what %q would escape (no-break space, zero-width space).
      {"h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0\xe2\x80\x8b",
       "h\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xc2\xa0\xe2\x80\x8b"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(VisibleText(text), expected) << expected;
  }
}

TEST(VisibleOnOneLine, EscapesNewlinesAndTabsAsWellAsWhatVisibleTextEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m", "m"},
      // A name that would start a row of its own in a table.
      {"m\nfake                                     | latest | LIVE",
       R"(m\x0afake                                     | latest | LIVE)"},
      {"a\tb\r\n", R"(a\x09b\x0d\x0a)"},
      {"\x1b[31mred\xc2\x9b", R"(\x1b[31mred\u009b)"},
      {"h\xc3\xa9 \\n", "h\xc3\xa9 \\n"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(VisibleOnOneLine(text), expected) << expected;
  }
}

TEST(VisibleExcerpt, CutsLongTextsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"short", 5, "short"},
      {"longer text", 6, "longer... (5 more bytes)"},
      // "\xc3\xa9" is one character: it is kept whole or left out whole.
      {"ab\xc3\xa9z", 3, "ab... (3 more bytes)"},
      {"ab\xc3\xa9z", 4, "ab\xc3\xa9... (1 more byte)"},
      // Invalid bytes count one each; what is kept is escaped.
      {"\xff\xff\xff", 2, R"(\xff\xff... (1 more byte))"},
      {"\x1b[2J and more", 4, R"(\x1b[2J... (9 more bytes))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VisibleExcerpt(c.text, c.limit), c.expected) << c.expected;
  }
}

TEST(ShellWord, QuotesWhatAShellWouldReadSpecially) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"sentiment:latest", "sentiment:latest"},
      {"/tmp/state/identity-ca.pem", "/tmp/state/identity-ca.pem"},
      {"127.0.0.1:8443", "127.0.0.1:8443"},
      {"", "''"},
      {"my model:latest", "'my model:latest'"},
      {"it's", R"('it'\''s')"},
      {"$HOME `x` \\ \"q\" ; & | * ? ~ # !", "'$HOME `x` \\ \"q\" ; & | * ? ~ # !'"},
      {"<b>x</b>", "'<b>x</b>'"},
      {"line\nbreak", "'line\nbreak'"},
      {"h\xc3\xa9", "'h\xc3\xa9'"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ShellWord(text), expected) << text;
  }
}

TEST(ShellWord, WhatTheShellReadsBackIsTheText) {
  for (const std::string text : {"a b", "it's", "''", "\\'", "$(touch x)", "a\nb", "-n"}) {
    const std::string script = "printf %s " + ShellWord(text);
    FILE* shell = popen(("sh -c " + ShellWord(script)).c_str(), "r");
    ASSERT_NE(shell, nullptr);
    std::string out;
    char buffer[256];
    while (std::size_t got = fread(buffer, 1, sizeof buffer, shell)) out.append(buffer, got);
    ASSERT_EQ(pclose(shell), 0) << text;
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace nimbo
