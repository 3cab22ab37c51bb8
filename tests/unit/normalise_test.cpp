/*
 * Fixes the text forms that values of a model file take. ScalarText turns one scalar into text,
 * and the Normalise functions apply such forms throughout nested lists and mappings, keys
 * included. PlainText and EncodeNormalisedJSON then write a whole value on one line, the first in
 * Go's print style and the second as compact JSON. The expected strings are exact, so a change in
 * number format or key order shows up here.
 */
#include "model/normalise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbo {
namespace {

// Floats take the fewest digits that still read back as the same number, hence the 17 digits for
// 0.1 + 0.2. The cases sit on both sides of each switch to an exponent: 999999.0 stays plain while
// 1000000.0 becomes 1e+06, and 0.0001 stays plain while 0.00001 becomes 1e-05. Negative zero keeps
// its sign.
TEST(ScalarText, EveryScalarKindAndFloatForm) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {"text", "text"},
      {1, "1"},
      {-3, "-3"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {true, "true"},
      {false, "false"},
      {Value(), "<nil>"},
      {0.5, "0.5"},
      {1.0, "1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {1000000.0, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {-2.5e-7, "-2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "+Inf"},
      {-inf, "-Inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(ScalarText(c.in), c.want) << c.want;
}

TEST(NormaliseValue, KeysOfAnyKindBecomeTextAndScalarsText) {
  // Neither key is text and neither value is: 1 and true become "1" and "true", 2.0 loses its
  // fraction and null turns into "<nil>".
  Value in(Value::Map{{1, 2.0}, {true, nullptr}});
  EXPECT_EQ(NormaliseValue(in), Value(Value::Map{{"1", "2"}, {"true", "<nil>"}}));
  EXPECT_EQ(NormaliseMap(in.AsMap()), NormaliseValue(in));
  EXPECT_EQ(NormaliseValue(1000000.0), Value("1e+06"));
  EXPECT_EQ(NormaliseValue("as is"), Value("as is"));
}

TEST(NormaliseValue, NestedListsKeepLengthAndOrder) {
  // Empty lists must survive as empty lists, and the null inside the mapping becomes a text
  // element instead of being dropped, so positions do not shift.
  Value in(Value::List{Value::List{1, Value::List{true, 0.00001}}, Value::List{},
                       Value::Map{{2.5, Value::List{Value()}}}});
  Value want(Value::List{Value::List{"1", Value::List{"true", "1e-05"}}, Value::List{},
                         Value::Map{{"2.5", Value::List{"<nil>"}}}});
  EXPECT_EQ(NormaliseValue(in), want);
  EXPECT_EQ(NormaliseList(in.AsList()), want);
}

TEST(NormaliseValue, TextMappingStaysAMapping) {
  Value defaults(Value::Map{{"cpu", "1"}, {"memory", "1Gi"}});
  // Text is left alone, so normalising a value that is already normalised changes nothing.
  EXPECT_EQ(NormaliseValue(defaults), defaults);
}

TEST(NormaliseMap, KeysWithTheSameTextFormBecomeOne) {
  // The number 1 and the text "1" are different keys before normalising and the same key after it.
  // The later entry's value wins: "text" replaces "int".
  Value::Map in = {{1, "int"}, {"x", "y"}, {"1", "text"}};
  EXPECT_EQ(NormaliseMap(in), Value(Value::Map{{"1", "text"}, {"x", "y"}}));
}

TEST(PlainText, ValuesAsGoPrintsThem) {
  // Texts are printed without quotes and elements are parted by one space. Byte order also holds
  // for numeric keys, so 10 comes before 2.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {"text", "text"},
      {Value(), "<nil>"},
      {1.5, "1.5"},
      {Value::List{}, "[]"},
      {Value::Map{}, "map[]"},
      {Value::List{"a", 1, true, Value()}, "[a 1 true <nil>]"},
      // Keys in the byte order of their text forms, whatever the order of the file.
      {Value::Map{{"b", Value::List{"x", Value::List{}}}, {"a", Value::Map{}}, {"c", 1}},
       "map[a:map[] b:[x []] c:1]"},
      {Value::Map{{"memory", "1Gi"}, {"cpu", "1"}}, "map[cpu:1 memory:1Gi]"},
      {Value::Map{{10, "ten"}, {2, "two"}, {false, Value::List{}}}, "map[10:ten 2:two false:[]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainText(c.in), c.want) << c.want;
}

TEST(EncodeNormalisedJSON, CompactWithKeysInByteOrder) {
  // The inputs hold just text, lists and mappings, as normalising leaves them. In byte order "B"
  // (42 hex) precedes "a" (61 hex), at every level of nesting. Control characters are escaped,
  // while "é" is written as its own two bytes.
  struct Case {
    Value in;
    std::string want;
  } cases[] = {
      {"text", R"("text")"},
      {Value::List{}, "[]"},
      {Value::Map{}, "{}"},
      {Value::List{"a", Value::List{"b"}}, R"(["a",["b"]])"},
      // The mapping's own order is not kept: objects are written with their keys in byte order.
      {Value::Map{{"z", "1"}, {"B", "2"}, {"a", Value::Map{{"y", ""}, {"x", Value::List{}}}}},
       R"({"B":"2","a":{"x":[],"y":""},"z":"1"})"},
      {Value::Map{{"q", "say \"hi\"\\\n\x01"}}, R"({"q":"say \"hi\"\\\n\u0001"})"},
      {"\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    auto json = EncodeNormalisedJSON(c.in);
    ASSERT_TRUE(json) << c.want;
    EXPECT_EQ(*json, c.want);
  }
}

// The JSON library reports bad UTF-8 by throwing; here it has to arrive as an error in the result,
// with the library's message intact. Index 0 counts within the offending text, not within the
// whole document.
TEST(EncodeNormalisedJSON, TextThatIsNotUTF8) {
  auto json = EncodeNormalisedJSON(Value(Value::Map{{"a", "\xff"}}));
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message,
            "[json.exception.type_error.316] invalid UTF-8 byte at index 0: 0xFF");
}

}  // namespace
}  // namespace nimbo
