/*
 * Pins both directions between YAML text and Value, and the rules that keep them in step. Loading
 * resolves unquoted scalars by their spelling and gives a mapping or an error message; saving
 * writes sorted keys in block style and quotes texts that would read back as another kind. The
 * round-trip test joins the two halves, so a change to how scalars are read may need a matching
 * change to what is quoted. Reading from disk is tested through a fixture, the rest works on
 * strings.
 */
#include "model/yaml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

namespace nimbo {
namespace {

namespace fs = std::filesystem;

const double kInf = std::numeric_limits<double>::infinity();

// One temporary directory per test, removed afterwards.
class YAMLFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nimbo-yaml-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so it needs a writable buffer, and pattern is the
    // directory's path only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // caller opens the path. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  fs::path dir_;
};

std::string Load(const std::string& text) {
  auto v = LoadYAMLFromString(text);
  return v ? "ok" : v.error().message;
}

// A scalar becomes another kind only if its whole spelling fits: nULL, yEs and 0x stay texts. A
// leading 0 means octal, so 017 is 1 * 8 + 7 = 15, while 08 has no octal reading and stays a text.
// Integers stop at 64 bits: 9223372036854775808, one above the largest, is kept as a text and not
// rounded, whereas a float that is too large, 1e999, becomes infinity.
TEST(ResolvePlainScalar, YAML11Kinds) {
  struct Case {
    std::string text;
    Value want;
  } cases[] = {
      {"", Value()},
      {"~", Value()},
      {"null", Value()},
      {"Null", Value()},
      {"NULL", Value()},
      {"nULL", "nULL"},
      {"y", true},
      {"Y", true},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"n", false},
      {"N", false},
      {"no", false},
      {"NO", false},
      {"off", false},
      {"OFF", false},
      {"false", false},
      {"False", false},
      {"FALSE", false},
      {"yEs", "yEs"},
      {"0", 0},
      {"-0", 0},
      {"123", 123},
      {"+12", 12},
      {"-3", -3},
      {"1_000", 1000},
      {"0x1f", 31},
      {"0x_1F", 31},
      {"-0x10", -16},
      {"017", 15},
      {"0b101", 5},
      {"0b", "0b"},
      {"0x", "0x"},
      {"08", "08"},
      {"_1", "_1"},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", "9223372036854775808"},
      {"1.0", 1.0},
      {"1.", 1.0},
      {".5", 0.5},
      {"-1.5", -1.5},
      {"1_000.5", 1000.5},
      {"1e3", 1000.0},
      {"1.5E-3", 0.0015},
      {"6.02e+23", 6.02e23},
      {"1e999", kInf},
      {".inf", kInf},
      {"+.Inf", kInf},
      {"-.INF", -kInf},
      {"1e", "1e"},
      {".", "."},
      {"1.2.3", "1.2.3"},
      {"1Gi", "1Gi"},
      {"serve.py::predict", "serve.py::predict"},
      {"12:30", "12:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePlainScalar(c.text), c.want) << c.text;
  }
  // NaN is not equal to itself, so these spellings cannot stand in the table above.
  for (std::string nan : {".nan", ".NaN", ".NAN"}) {
    Value v = ResolvePlainScalar(nan);
    ASSERT_TRUE(v.IsFloat()) << nan;
    EXPECT_TRUE(std::isnan(v.AsFloat())) << nan;
  }
}

// Top-level keys keep their spelling, so 1.50 stays "1.50" and yes does not become true; deeper
// keys are resolved like values, even to null. That lets validation quote an unknown key as the
// file has it.
TEST(LoadYAML, TopLevelKeysAreTextAsWrittenNestedKeysAndValuesResolved) {
  auto v = LoadYAMLFromString(
      "1: a\nyes: 'yes'\n1.50: ~\nnested:\n  1: x\n  yes: y\n  1.5: \"1.5\"\n  ~: [a, 2, 0x1f]\n");
  ASSERT_TRUE(v) << v.error().message;
  Value::Map nested = {{1, "x"}, {true, true}, {1.5, "1.5"}, {Value(), Value::List{"a", 2, 31}}};
  Value::Map want = {{"1", "a"}, {"yes", "yes"}, {"1.50", Value()}, {"nested", nested}};
  EXPECT_EQ(*v, Value(want));
}

// The loader does not bend values to what a key expects: name: 123 is an integer and tag: yes a
// boolean, and refusing them is left to VerifyModelConfig.
TEST(LoadYAML, ScalarsOfTheModelFile) {
  auto v = LoadYAMLFromString("name: 123\ntag: yes\nresources:\n  memory: 1Gi\n  cpu: 1\n");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v->Find("name"), Value(123));
  EXPECT_EQ(*v->Find("tag"), Value(true));
  EXPECT_EQ(*v->Find("resources")->Find("memory"), Value("1Gi"));
  EXPECT_EQ(*v->Find("resources")->Find("cpu"), Value(1));
}

// Null or nothing at the top counts as an empty mapping, so validation answers with the missing
// key, not a loading error.
TEST(LoadYAML, EmptyDocumentsAreEmptyMappings) {
  for (std::string text : {"", "# only a comment\n", "---\n", "~\n", "--- # c\n...\n"}) {
    auto v = LoadYAMLFromString(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message;
    EXPECT_EQ(*v, Value(Value::Map{})) << text;
  }
}

// An alias stands for the resolved value, so *s gives true, not the text yes. Tags override the
// spelling: !!int reads even the quoted "7" as a number, and a bare ! keeps on as a text.
TEST(LoadYAML, AnchorsAliasesAndTags) {
  auto v = LoadYAMLFromString(
      "envs:\n  base: &b {x: 1, y: [a]}\n  copy: *b\n  s: &s yes\n  t: *s\n"
      "  str: !!str 123\n  f: !!float 1\n  i: !!int \"7\"\n  bang: ! on\n"
      "input_space: !!map {a: str}\n");
  ASSERT_TRUE(v) << v.error().message;
  const Value& envs = *v->Find("envs");
  EXPECT_EQ(*envs.Find("copy"), *envs.Find("base"));
  EXPECT_EQ(*envs.Find("t"), Value(true));
  EXPECT_EQ(*envs.Find("str"), Value("123"));
  EXPECT_EQ(*envs.Find("f"), Value(1.0));
  EXPECT_EQ(*envs.Find("i"), Value(7));
  EXPECT_EQ(*envs.Find("bang"), Value("on"));
}

// Lines and columns count from 1, and an unclosed quote is reported where the text ends, with its
// start in brackets. Nested keys are compared after resolving, so yes and true clash. In the last
// row the escape \xff inside quotes is plain ASCII and passes; the raw byte on the second line is
// the fault. Its offset counts from 0: the first line takes 10 bytes, then b, colon and space 3
// more, hence 13.
TEST(LoadYAML, ReaderErrors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"image: python3\nmain:\n\ttype: python\n",
       "yaml: line 3, column 1: found character that cannot start any token"},
      {"image: \"python3\nmain: x\n",
       "yaml: line 3, column 1: found unexpected end of stream (while scanning a quoted scalar "
       "that starts at line 1, column 8)"},
      {"image: 'python3\n",
       "yaml: line 2, column 1: found unexpected end of stream (while scanning a quoted scalar "
       "that starts at line 1, column 8)"},
      {"image: a\nmain: b\nimage: c\n",
       "yaml: line 3, column 1: mapping key \"image\" already defined at line 1, column 1"},
      {"envs:\n  yes: 1\n  true: 2\n",
       "yaml: line 3, column 3: mapping key \"true\" already defined at line 2, column 3"},
      {"- a\n- b\n",
       "yaml: line 1, column 1: the top level must be a mapping of keys to values, "
       "not a list"},
      {"just text\n",
       "yaml: line 1, column 1: the top level must be a mapping of keys to values, "
       "not a text"},
      {"image: a\n~: b\n",
       "yaml: line 2, column 1: the top-level key \"~\" is null (write it in quotes if it is "
       "meant as a name)"},
      {"? [a, b]\n: c\n", "yaml: line 1, column 3: a mapping key must be a scalar, not a list"},
      {"a: 1\n---\nb: 2\n", "yaml: line 2, column 1: the file holds more than one document"},
      {"a: *nowhere\n", "yaml: line 1, column 4: unknown anchor \"nowhere\""},
      {"a: !!binary aGk=\n", "yaml: line 1, column 4: unsupported tag tag:yaml.org,2002:binary"},
      {"a: !custom x\n", "yaml: line 1, column 4: unsupported tag !custom"},
      {"a: !!int abc\n", "yaml: line 1, column 4: cannot read \"abc\" as !!int"},
      {"a: \"\\xff\"\nb: \xff\n", "yaml: invalid leading UTF-8 octet at byte 13 (#xff)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.text), c.want) << c.text;
}

TEST(LoadYAML, AliasBombIsRefused) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'h'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    text += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" +
            prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev +
            ", *" + prev + "]\n";
  }
  EXPECT_EQ(Load(text), "yaml: line 5, column 36: aliases expand to more than 100000 values");
}

// The outer mapping is level 1, so the 512th bracket opens level 513. Three characters come before
// the first bracket, which puts that one at column 515.
TEST(LoadYAML, DeepNestingIsRefused) {
  std::string text = "a: " + std::string(600, '[') + std::string(600, ']') + "\n";
  EXPECT_EQ(Load(text), "yaml: line 1, column 515: nesting deeper than 512 levels");
}

TEST_F(YAMLFileTest, ReadErrorsNameThePath) {
  std::string missing = (dir_ / "nimbo.yml").string();
  auto v = LoadYAML(missing);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "open " + missing + ": no such file or directory");
  auto d = LoadYAML(dir_.string());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message, "read " + dir_.string() + ": is a directory");
}

TEST_F(YAMLFileTest, LoadsAFileAndAnEmptyFile) {
  auto v = LoadYAML(Write("nimbo.yml", "image: python3\nassets:\n- a.bin\n"));
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(*v, Value(Value::Map{{"image", "python3"}, {"assets", Value::List{"a.bin"}}}));
  auto e = LoadYAML(Write("empty.yml", ""));
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ(*e, Value(Value::Map{}));
}

// Keys are given unsorted and come out sorted at both depths, while list items keep their order.
// cpu is quoted because a plain 1 would load as an integer; 1Gi has no other reading and stays
// plain. An empty list is written as [], since a key with nothing after it would load as null.
TEST(SaveYAMLToString, SortedKeysBlockStyle) {
  Value config(Value::Map{
      {"main", Value::Map{{"type", "python"}, {"entrypoint", "serve.py::predict"}}},
      {"image", "nimbo/python3"},
      {"assets", Value::List{}},
      {"input_space", Value::Map{{"in", "str"}}},
      {"resources", Value::Map{{"memory", "1Gi"}, {"cpu", "1"}}},
      {"setup", Value::List{"pip install x", "echo y"}},
  });
  auto text = SaveYAMLToString(config);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "assets: []\n"
            "image: nimbo/python3\n"
            "input_space:\n"
            "  in: str\n"
            "main:\n"
            "  entrypoint: serve.py::predict\n"
            "  type: python\n"
            "resources:\n"
            "  cpu: \"1\"\n"
            "  memory: 1Gi\n"
            "setup:\n"
            "- pip install x\n"
            "- echo y\n");
}

// Numeric keys sort by value, integers and floats together: -1, 2.5, 10. The text "10" follows
// them and is quoted, so it stays distinct from the integer 10. Whole floats keep a .0, without
// which 1.0 would come back as an integer.
TEST(SaveYAMLToString, NumbersBeforeTextAndEveryScalarKind) {
  Value::Map a = {{"z", Value()}, {10, true}, {2.5, false}, {-1, 1.0}, {"10", 1e20}, {"_", -kInf}};
  Value config(Value::Map{{"b", 1}, {"a", a}});
  auto text = SaveYAMLToString(config);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text,
            "a:\n"
            "  -1: 1.0\n"
            "  2.5: false\n"
            "  10: true\n"
            "  \"10\": 1.0e+20\n"
            "  _: -.inf\n"
            "  z: null\n"
            "b: 1\n");
}

// Quoting goes further than this loader needs: 08 and 12:30 are quoted although ResolvePlainScalar
// reads both as texts.
TEST(SaveYAMLToString, TextsThatReadAsOtherKindsAreQuoted) {
  for (std::string text : {"yes",   "y",
                           "N",     "on",
                           "1",     "1.0",
                           "null",  "~",
                           "",      ".inf",
                           "-.Inf", ".nan",
                           "0x1f",  "1_000",
                           "1e3",   "<<",
                           "08",    "2024-01-02",
                           "12:30", "YeS",
                           "0o17",  "99999999999999999999"}) {
    auto saved = SaveYAMLToString(Value(Value::Map{{"k", text}}));
    ASSERT_TRUE(saved) << text << ": " << saved.error().message;
    EXPECT_EQ(*saved, "k: \"" + text + "\"\n") << text;
  }
  for (std::string text : {"python3", "1Gi", "serve.py::predict", "yess", "a b"}) {
    auto saved = SaveYAMLToString(Value(Value::Map{{"k", text}}));
    ASSERT_TRUE(saved) << text << ": " << saved.error().message;
    EXPECT_EQ(*saved, "k: " + text + "\n") << text;
  }
}

TEST(SaveYAMLToString, RoundTripOfEveryScalarKind) {
  Value::List values = {Value(),
                        true,
                        false,
                        0,
                        -7,
                        std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(),
                        0.0,
                        -0.0,
                        1.0,
                        0.1,
                        1.0 / 3,
                        1e20,
                        -2.5e-300,
                        5e-324,
                        std::numeric_limits<double>::max(),
                        kInf,
                        -kInf,
                        "text",
                        "yes",
                        "",
                        " leading and trailing ",
                        "line\nbreaks\n\nand\ttabs",
                        "quotes ' \" and \\ backslash",
                        "# not a comment",
                        "key: value",
                        "- dash",
                        "unicode \xc3\xa9\xe2\x82\xac",
                        "control \x01\x7f",
                        std::string(300, 'x')};
  Value config(Value::Map{{"envs", values}, {"keys", Value::Map{{"yes", 1}, {true, 2}, {1, 3}}}});
  auto text = SaveYAMLToString(config);
  ASSERT_TRUE(text) << text.error().message;
  auto back = LoadYAMLFromString(*text);
  ASSERT_TRUE(back) << back.error().message << "\n" << *text;
  // Stops before the loop if items were lost, since the loop indexes the loaded list by the size
  // of the original.
  ASSERT_EQ(back->Find("envs")->AsList().size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& got = back->Find("envs")->AsList()[i];
    EXPECT_EQ(got, values[i]) << i << "\n" << *text;
    // -0.0 equals 0.0, so a lost minus sign would slip through the comparison above.
    if (values[i].IsFloat()) {
      EXPECT_EQ(std::signbit(got.AsFloat()), std::signbit(values[i].AsFloat())) << i;
    }
  }
  // NaN would fail an equality check, so it is left out of the list and judged by its written
  // form.
  Value nan_map(Value::Map{{"v", std::numeric_limits<double>::quiet_NaN()}});
  auto nan_text = SaveYAMLToString(nan_map);
  ASSERT_TRUE(nan_text);
  EXPECT_EQ(*nan_text, "v: .nan\n");
  // Written sorted: booleans, numbers, texts.
  EXPECT_EQ(*back->Find("keys"), Value(Value::Map{{true, 2}, {1, 3}, {"yes", 1}}));
}

// The save fails and returns no text; the bad byte is neither replaced nor dropped.
TEST(SaveYAMLToString, InvalidUTF8IsAnError) {
  auto text = SaveYAMLToString(Value(Value::Map{{"work_path", "bad \xff"}}));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "yaml: cannot write a text that is not valid UTF-8");
}

}  // namespace
}  // namespace nimbo
