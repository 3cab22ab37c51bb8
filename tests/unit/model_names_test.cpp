/*
 * Pins down which model names and tags are refused, and the exact message for each. A refusal for
 * control characters or bad UTF-8 shows the text quoted and escaped, so the message itself carries
 * no raw control bytes. A refusal under the client's rules shows the text as it was given. Names
 * and tags get the same wording apart from the word "name" or "tag".
 */
#include "common/model_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace nimbo::emulator {
namespace {

TEST(CheckModelNameTaken, RefusesControlCharactersAndWhatTheClientRefuses) {
  const std::pair<std::string, std::string> refused[] = {
      {"m\nfake",
       "Ill-formatted model name \"m\\nfake\": shouldn't contain control characters "
       "or bytes outside UTF-8"},
      {"\x1b[2Jm",
       "Ill-formatted model name \"\\x1b[2Jm\": shouldn't contain control "
       "characters or bytes outside UTF-8"},
      {"tab\there",
       "Ill-formatted model name \"tab\\there\": shouldn't contain control "
       "characters or bytes outside UTF-8"},
      {"c1\xc2\x9b",
       "Ill-formatted model name \"c1\\u009b\": shouldn't contain control "
       "characters or bytes outside UTF-8"},
      {"del\x7f",
       "Ill-formatted model name \"del\\x7f\": shouldn't contain control characters "
       "or bytes outside UTF-8"},
      {"latin1-\xe9",
       "Ill-formatted model name \"latin1-\\xe9\": shouldn't contain control "
       "characters or bytes outside UTF-8"},
      {std::string("nul\0", 4),
       "Ill-formatted model name \"nul\\x00\": shouldn't contain "
       "control characters or bytes outside UTF-8"},
      // The client's own rules and words.
      {"team/m", "Ill-formatted model name team/m: shouldn't contain /"},
      {"..", "Ill-formatted model name ..: shouldn't be .."},
  };
  for (const auto& [name, message] : refused) {
    Result<> taken = CheckModelNameTaken(name);
    ASSERT_FALSE(taken) << name;
    EXPECT_EQ(taken.error().message, message);
  }
  // Near misses that must pass: "\\x1b" is four printable characters and not an escape byte,
  // "h\xc3\xa9" is valid UTF-8 beyond ASCII, and three dots are an ordinary name although two are
  // refused.
  for (const std::string name : {"", "sentiment", "my model", "h\xc3\xa9", "a:b", "\\x1b", "..."}) {
    EXPECT_TRUE(CheckModelNameTaken(name)) << name;
  }
}

TEST(CheckModelTagTaken, NamesTheTagInItsRefusals) {
  Result<> taken = CheckModelTagTaken("latest\r");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message,
            "Ill-formatted model tag \"latest\\r\": shouldn't contain control characters or "
            "bytes outside UTF-8");
  EXPECT_EQ(CheckModelTagTaken("v/1").error().message,
            "Ill-formatted model tag v/1: shouldn't contain /");
  EXPECT_TRUE(CheckModelTagTaken("latest"));
}

}  // namespace
}  // namespace nimbo::emulator
