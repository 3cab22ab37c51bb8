#include "util/quote.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbo
