/*
 * Checks how NAME=VALUE words become one JSON object that fits the inputs a model declares. Single
 * values are converted first, by type, where the name of a source file affects both what is
 * accepted and the error text. Whole word lists follow, with @FILE values fetched through a reader
 * backed by a table, so these tests need no files on disk. The last test reads the declarations
 * themselves, names and types, out of parsed YAML.
 */
#include "model/typed_inputs.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model/yaml.h"

namespace nimbo {
namespace {

// One input of each type the model file's checks allow.
const std::vector<DeclaredInput> kEveryType = {
    {"s", "str"},  {"i", "int"},  {"f", "float"}, {"f32", "float32"}, {"f64", "float64"},
    {"b", "bool"}, {"j", "json"}, {"a", "array"}, {"img", "image"},   {"raw", "bytes"},
};

// The name is fixed, which is why the expected errors of single values speak of input "x".
DeclaredInput Typed(const std::string& type) { return {"x", type}; }

struct ValueCase {
  std::string type;
  std::string text;
  // Empty when the text was given directly as the value; otherwise the name of the file the text
  // was read from.
  std::string fromFile;
  // The JSON text of the value, or the whole error message when it starts with "input ".
  std::string expected;
};

TEST(TypedInputValue, ReadsEachTypeAndRefusesWhatIsNotOfIt) {
  // The int limit is that of 64 bits: 9223372036854775807 passes, and one more is refused instead
  // of wrapping. A line end is accepted after a number or bool read from a file, so "7\n" from
  // n.txt gives 7, and the error for "abc\n" quotes it without the line end. Floats keep a
  // fraction, so 3 becomes 3.0. The values nan, inf and 1e999 are refused, since JSON has no form
  // for a number that is not finite.
  const std::vector<ValueCase> cases = {
      {"str", "ça \"va\"\n", "", "\"ça \\\"va\\\"\\n\""},
      {"str", "12", "", "\"12\""},
      {"str", "line\n", "t.txt", "\"line\\n\""},  // a file's text is kept whole
      {"str", "\xff", "t.txt", "input \"x\" must be UTF-8 text, and t.txt is not"},
      {"int", "-42", "", "-42"},
      {"int", "9223372036854775807", "", "9223372036854775807"},
      {"int", "7\n", "n.txt", "7"},
      {"int", "x", "", "input \"x\" must be an int, not \"x\""},
      {"int", "1.5", "", "input \"x\" must be an int, not \"1.5\""},
      {"int", " 1", "", "input \"x\" must be an int, not \" 1\""},
      {"int", "", "", "input \"x\" must be an int, not \"\""},
      {"int", "9223372036854775808", "", "input \"x\" must be an int, not \"9223372036854775808\""},
      {"int", "abc\n", "n.txt", "input \"x\" must be an int, not \"abc\" (the text of n.txt)"},
      {"float", "0.25", "", "0.25"},
      {"float", "3", "", "3.0"},
      {"float32", "-1e3", "", "-1000.0"},
      {"float64", "2.5\n", "f.txt", "2.5"},
      {"float", "nan", "", "input \"x\" must be a float, not \"nan\""},
      {"float64", "inf", "", "input \"x\" must be a float64, not \"inf\""},
      {"float32", "1e999", "", "input \"x\" must be a float32, not \"1e999\""},
      {"float", "0x10", "", "input \"x\" must be a float, not \"0x10\""},
      {"bool", "true", "", "true"},
      {"bool", "false\n", "b.txt", "false"},
      {"bool", "yes", "", "input \"x\" must be true or false, not \"yes\""},
      {"bool", "True", "", "input \"x\" must be true or false, not \"True\""},
      {"json", "{\"a\": [1, null]}", "", "{\"a\":[1,null]}"},
      {"json", "\"text\"", "", "\"text\""},
      {"json", "{x", "", "input \"x\" must be JSON, not \"{x\""},
      {"array", "[1, \"b\"]", "", "[1,\"b\"]"},
      {"array", "{\"a\": 1}", "", "input \"x\" must be a JSON array, not \"{\\\"a\\\": 1}\""},
      {"image", "\x89PNG\r\n\x1a\n", "p.png", "\"iVBORw0KGgo=\""},
      {"bytes", "", "empty.bin", "\"\""},
      {"bytes", "abc", "", "input \"x\" is bytes: give it as @FILE"},
      {"image", "abc", "", "input \"x\" is an image: give it as @FILE"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.type + " " + c.text);
    auto value = TypedInputValue(Typed(c.type), c.text, c.fromFile);
    // The prefix cannot be mistaken for a value: the JSON text of a string starts with a quotation
    // mark, and no other JSON value starts with the letters "input".
    if (c.expected.starts_with("input ")) {
      // A streamed operand is evaluated only when the assertion fails, so dump() runs only if
      // there is a value, and error() below only if there is none.
      ASSERT_FALSE(value) << value->dump();
      EXPECT_EQ(value.error().message, c.expected);
    } else {
      ASSERT_TRUE(value) << value.error().message;
      EXPECT_EQ(value->dump(), c.expected);
    }
  }
}

TEST(TypedInputValue, ShowsALongValueCut) {
  // The trailing x makes the 501 bytes invalid as an int, and the message must stay below 150
  // bytes while telling that more bytes were left out.
  auto value = TypedInputValue(Typed("int"), std::string(500, '9') + "x", "");
  ASSERT_FALSE(value);
  EXPECT_LT(value.error().message.size(), 150u);
  EXPECT_NE(value.error().message.find("more bytes"), std::string::npos);
}

// The files the @FILE words of a test name, read from a table instead of the disk.
InputFileReader FilesFrom(std::map<std::string, std::string> files) {
  // The table is captured by copy, because the reader outlives the parameter it was made from.
  return [files](const std::string& path) -> Result<std::string> {
    const auto found = files.find(path);
    if (found == files.end()) return Fail("open " + path + ": no such file or directory");
    return found->second;
  };
}

TEST(BuildPredictionInputs, BuildsTheObjectOfEveryDeclaredInput) {
  const std::vector<std::string> words = {
      "s=@note.txt", "i=3",    "f=0.5",   "f32=1",        "f64=@n.txt",
      "b=true",      "j=null", "a=[1,2]", "img=@pic.png", "raw=@raw.bin",
  };
  // The image and the bytes arrive as Base64: 01 02 03 becomes AQID, and 00 fe becomes AP4= with
  // padding. The explicit length of 2 keeps the leading NUL in the string.
  auto inputs = BuildPredictionInputs(kEveryType, words,
                                      FilesFrom({{"note.txt", "hello\n"},
                                                 {"n.txt", "-2.5\n"},
                                                 {"pic.png", "\x01\x02\x03"},
                                                 {"raw.bin", std::string("\0\xfe", 2)}}));
  ASSERT_TRUE(inputs) << inputs.error().message;
  // The JSON object sorts its members by name, so the text does not follow the order of the words.
  EXPECT_EQ(inputs->dump(),
            R"({"a":[1,2],"b":true,"f":0.5,"f32":1.0,"f64":-2.5,"i":3,"img":"AQID","j":null,)"
            R"("raw":"AP4=","s":"hello\n"})");
}

TEST(BuildPredictionInputs, RefusesBeforeAnythingIsSent) {
  const std::vector<DeclaredInput> declared = {{"age", "int"}, {"name", "str"}};
  const auto files = FilesFrom({{"age.txt", "x"}});
  // Two rows also fix which error wins. With age=@age.txt alone, name is missing too, yet the bad
  // value of age is reported. With no words at all, the first declared input, age, is the one
  // named.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"age=1"}, "input \"name\" is missing: give it with -i name=VALUE"},
      {{}, "input \"age\" is missing: give it with -i age=VALUE"},
      {{"age=1", "name=a", "size=3"}, "the model has no input \"size\"; its inputs are: age, name"},
      {{"age=1", "age=2", "name=a"}, "input \"age\" is given twice"},
      {{"age"}, "-i \"age\" is not of the form NAME=VALUE"},
      {{"age=x", "name=a"}, "input \"age\" must be an int, not \"x\""},
      {{"age=@age.txt"}, "input \"age\" must be an int, not \"x\" (the text of age.txt)"},
      {{"age=@gone.txt"}, "open gone.txt: no such file or directory"},
  };
  for (const auto& [words, message] : cases) {
    SCOPED_TRACE(message);
    auto inputs = BuildPredictionInputs(declared, words, files);
    ASSERT_FALSE(inputs) << inputs->dump();
    EXPECT_EQ(inputs.error().message, message);
  }
  // A model without inputs gets its own wording, since a list of its inputs would be empty.
  auto none = BuildPredictionInputs({}, {"a=1"}, files);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "the model has no input \"a\": it declares none");
}

// The word is split at its first equals sign, so q=a=b names q and leaves a=b as the value.
TEST(BuildPredictionInputs, AnEqualsSignBelongsToTheValue) {
  auto inputs = BuildPredictionInputs({{"q", "str"}}, {"q=a=b"}, FilesFrom({}));
  ASSERT_TRUE(inputs) << inputs.error().message;
  EXPECT_EQ(inputs->dump(), R"({"q":"a=b"})");
}

TEST(DeclaredInputs, ReadsTheSpaceOfAModelFileInItsOrder) {
  // Here z stands before a on purpose: a result sorted by name would fail the comparison below,
  // which takes order into account.
  auto config = LoadYAMLFromString("input_space:\n  z: int\n  a: image\noutput_space: {}\n");
  ASSERT_TRUE(config);
  auto inputs = DeclaredInputs(*config);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(*inputs, (std::vector<DeclaredInput>{{"z", "int"}, {"a", "image"}}));

  // A key without a value is null in YAML, and that counts as no inputs rather than as an error.
  auto empty = LoadYAMLFromString("input_space:\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(DeclaredInputs(*empty).value(), std::vector<DeclaredInput>{});

  // This is well-formed YAML of the wrong shape, so loading succeeds and the refusal comes from
  // DeclaredInputs.
  auto broken = LoadYAMLFromString("input_space: [a, b]\n");
  ASSERT_TRUE(broken);
  ASSERT_FALSE(DeclaredInputs(*broken));
  EXPECT_EQ(DeclaredInputs(*broken).error().message,
            "\"input_space\" must be a mapping of inputs to types");
}

}  // namespace
}  // namespace nimbo
