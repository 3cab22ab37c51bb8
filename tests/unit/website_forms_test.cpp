/*
 * Covers the way from a browser's request to the values the website acts on. ReadForm checks the
 * content type and decodes the body into named fields; NewModelNameOf, PredictionInputOf and
 * TypedPredictionOf take such fields and return either a usable text or an error with its message.
 * The tests give those three hand-made fields, so they do not depend on the decoding. CookieOf
 * stands apart and picks one value out of a cookie header.
 */
#include "website/forms.h"

#include <gtest/gtest.h>

#include "util/encoding.h"

namespace nimbo::emulator {
namespace {

constexpr const char* kForm = "application/x-www-form-urlencoded";

// A body is split at "&" and "=" before its escapes are decoded, so %26 and %3D in a value stay
// data: the input row gives "a&b=c" inside one field. The string of 11 bytes is built with its
// length because it holds a zero byte, where a plain literal would end.
TEST(ReadForm, DecodesTheFieldsABrowserSends) {
  struct Case {
    std::string body;
    FormFields expected;
  };
  const Case cases[] = {
      {"", {}},
      {"name=m", {{"name", "m"}}},
      {"form_token=a-b_c&name=my+model", {{"form_token", "a-b_c"}, {"name", "my model"}}},
      // %XX in either case, for any byte; a "+" itself comes as %2B.
      {"name=%3Cb%3Ex%3c%2fb%3e%2B%00%ff", {{"name", std::string("<b>x</b>+\0\xff", 11)}}},
      {"input=%7B%22text%22%3A+%22a%26b%3Dc%22%7D", {{"input", R"({"text": "a&b=c"})"}}},
      // A name without "=" has an empty value; empty pairs are skipped; "=" in a value stays.
      {"flag&&name=a=b&", {{"flag", ""}, {"name", "a=b"}}},
      {"=v", {{"", "v"}}},
  };
  for (const Case& c : cases) {
    Result<FormFields> fields = ReadForm(kForm, c.body);
    ASSERT_TRUE(fields) << c.body << ": " << fields.error().message;
    EXPECT_EQ(*fields, c.expected) << c.body;
  }
}

TEST(ReadForm, RefusesWhatNoBrowserSendsWithTheReason) {
  // Counts from 0 up to and including the limit, so the body names 33 fields, f0 to f32, one more
  // than the 32 in the message. The names differ, which keeps the duplicate check out of the way.
  const std::string tooMany = [] {
    std::string body;
    for (std::size_t i = 0; i <= kMaxFormFields; ++i) body += "f" + std::to_string(i) + "=&";
    return body;
  }();
  // Byte positions count from 1 over the whole body: in a=1&name=x%zz the "%" is byte 11. Names
  // are compared after decoding, so na%6De clashes with name.
  const std::pair<std::string, std::string> cases[] = {
      {"name=%", R"(the form holds a "%" that is not followed by two hexadecimal digits (byte 6))"},
      {"name=%4",
       R"(the form holds a "%" that is not followed by two hexadecimal digits (byte 6))"},
      {"a=1&name=x%zz",
       R"(the form holds a "%" that is not followed by two hexadecimal digits (byte 11))"},
      {"n%g=1", R"(the form holds a "%" that is not followed by two hexadecimal digits (byte 2))"},
      {"name=a&name=b", "the form names a field twice"},
      {"name=a&na%6De=b", "the form names a field twice"},
      {tooMany, "the form has more than 32 fields"},
  };
  for (const auto& [body, reason] : cases) {
    Result<FormFields> fields = ReadForm(kForm, body);
    ASSERT_FALSE(fields) << body;
    EXPECT_EQ(fields.error().message, reason) << body;
  }
}

// Case, surrounding spaces and parameters are ignored, but the type itself must match to its end:
// one extra x is refused, as is an empty type.
TEST(ReadForm, TakesTheFormContentTypeAloneWithAnyParameters) {
  for (const char* type :
       {"application/x-www-form-urlencoded", "Application/X-WWW-Form-Urlencoded; charset=UTF-8",
        " application/x-www-form-urlencoded ;charset=utf-8"}) {
    EXPECT_TRUE(ReadForm(type, "a=1")) << type;
  }
  for (const char* type : {"", "application/json", "multipart/form-data; boundary=x",
                           "application/x-www-form-urlencodedx", "text/plain"}) {
    Result<FormFields> fields = ReadForm(type, "a=1");
    ASSERT_FALSE(fields) << type;
    EXPECT_EQ(fields.error().message, "the form is not sent as application/x-www-form-urlencoded");
  }
}

// The values hold the characters that have a meaning in the format, + & = % and space, plus a lone
// zero byte, which would vanish if lengths were taken from C strings.
TEST(ReadForm, ReadsBackWhatEncodeFormFieldsWrites) {
  const std::map<std::string, std::string> fields = {
      {"name", "a b+c&d=e%f"}, {"input", "{\"x\": [1, 2]}\n"}, {"\xc3\xa9", std::string("\0", 1)}};
  Result<FormFields> read = ReadForm(kForm, EncodeFormFields(fields));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, fields);
}

TEST(NewModelNameOf, TakesTheClientsRulesAndMessagesAndTheRestApisNames) {
  const std::pair<std::string, std::string> refused[] = {
      {"", "Model name cannot be empty"},
      {"team/m", "Ill-formatted model name team/m: shouldn't contain /"},
      {".", "Ill-formatted model name .: shouldn't be ."},
      {"..", "Ill-formatted model name ..: shouldn't be .."},
      // As the REST API takes names: a newline would make a row of its own in `nimbo ls`.
      {"a\nb",
       "Ill-formatted model name \"a\\nb\": shouldn't contain control characters or "
       "bytes outside UTF-8"},
  };
  for (const auto& [name, message] : refused) {
    Result<std::string> taken = NewModelNameOf({{"name", name}});
    ASSERT_FALSE(taken) << name;
    EXPECT_EQ(taken.error().message, message);
  }
  EXPECT_FALSE(NewModelNameOf({}));
  // Accepted names come back unchanged: padding stays and markup is not escaped at this step.
  // "..." passes although "." and ".." do not.
  for (const std::string name : {"sentiment", "my model", " padded ", "<b>x<b>", "a:b", "..."}) {
    EXPECT_EQ(NewModelNameOf({{"name", name}}), name);
  }
}

// The text is checked as JSON but passed on as written, so the blanks around the first input
// survive. Exactly one value is allowed: an empty input and {} {} are both refused.
TEST(PredictionInputOf, SendsJsonOnAsItIs) {
  EXPECT_EQ(PredictionInputOf({{"input", R"( {"text": "a"} )"}}), R"( {"text": "a"} )");
  EXPECT_EQ(PredictionInputOf({{"input", "[1, 2]"}}), "[1, 2]");
  for (const char* input : {"", "{oops", R"({"text": })", "{} {}"}) {
    Result<std::string> taken = PredictionInputOf({{"input", input}});
    ASSERT_FALSE(taken) << input;
    EXPECT_TRUE(taken.error().message.starts_with("The input is not JSON: ")) << input;
  }
}

// The typed form sends what `nimbo predict -i` would: each field read by its input's type, a
// file's bytes in base64, an unchecked checkbox as false.
TEST(TypedPredictionOf, BuildsTheBodyAsTheClientDoes) {
  const std::vector<DeclaredInput> declared = {
      {"text", "str"}, {"count", "int"}, {"flag", "bool"}, {"photo", "image"}};
  // Inputs travel under the prefix "input.", so form_token is passed over and not taken for an
  // unknown input. The photo's 5 bytes, the last of them zero, become the 8 base64 characters
  // iVBORwA=.
  const FormFields good = {{"form_token", "t"},
                           {"input.text", "a\r\nb"},
                           {"input.count", "-4"},
                           {"input.flag", "true"},
                           {"input.photo", std::string("\x89PNG\0", 5)}};
  EXPECT_EQ(TypedPredictionOf(declared, good),
            R"({"count":-4,"flag":true,"photo":"iVBORwA=","text":"a\r\nb"})");
  // Browsers leave an unchecked box out of the form, so the field is erased here, not set to
  // "false".
  FormFields unchecked = good;
  unchecked.erase("input.flag");
  EXPECT_EQ(TypedPredictionOf(declared, unchecked),
            R"({"count":-4,"flag":false,"photo":"iVBORwA=","text":"a\r\nb"})");

  const std::vector<std::pair<FormFields, std::string>> refused = {
      {{{"input.text", "a"}, {"input.count", "x"}, {"input.photo", ""}},
       "input \"count\" must be an int, not \"x\""},
      {{{"input.text", "a"}, {"input.count", "1"}}, "input \"photo\" is missing: choose a file"},
      {{{"input.count", "1"}, {"input.photo", ""}}, "input \"text\" is missing"},
      {{{"input.text", "a"}, {"input.count", "1"}, {"input.photo", ""}, {"input.flag", "yes"}},
       "input \"flag\" must be true or false, not \"yes\""},
      {{{"input.text", "a"}, {"input.count", "1"}, {"input.photo", ""}, {"input.size", "3"}},
       "the model has no input \"size\""},
  };
  for (const auto& [fields, message] : refused) {
    SCOPED_TRACE(message);
    Result<std::string> body = TypedPredictionOf(declared, fields);
    // *body is evaluated only when the assertion fails, which is when there is a value to show.
    ASSERT_FALSE(body) << *body;
    EXPECT_EQ(body.error().message, message);
  }
}

// An empty value is told apart from an absent cookie: "" against nullopt. A name without "="
// counts as absent, and the space after ";" may be missing.
TEST(CookieOf, FindsOneCookieByItsWholeName) {
  const std::string header = "theme=dark; nimbo_session=abc-123; x_nimbo_session=no; empty=";
  EXPECT_EQ(CookieOf(header, "nimbo_session"), "abc-123");
  EXPECT_EQ(CookieOf(header, "theme"), "dark");
  EXPECT_EQ(CookieOf(header, "empty"), "");
  EXPECT_EQ(CookieOf(header, "session"), std::nullopt);
  EXPECT_EQ(CookieOf("", "nimbo_session"), std::nullopt);
  EXPECT_EQ(CookieOf("nimbo_session", "nimbo_session"), std::nullopt);
  EXPECT_EQ(CookieOf("a=1;nimbo_session=x", "nimbo_session"), "x");
}

}  // namespace
}  // namespace nimbo::emulator
