/*
 * Pins what a model file's mapping must hold, the wording of refusals and the defaults written
 * into an accepted mapping. The validation tables go through Verify, which loads a YAML text,
 * validates the result and folds the outcome into one string, so a row needs just a text and the
 * answer wanted. The last tests let FillModelDefaults change a loaded mapping in place and look at
 * both the notices returned and the keys left behind.
 */
#include "model/validate.h"

#include <gtest/gtest.h>

#include "model/yaml.h"

namespace nimbo {
namespace {

// A model file that passes every check; cases replace or append lines.
const std::string kValid =
    "image: python3\n"
    "input_space:\n"
    "  in: str\n"
    "output_space:\n"
    "  out: str\n"
    "main:\n"
    "  type: python\n"
    "  entrypoint: serve.py::predict\n";

// A loading error gets "load: " in front, so a row whose YAML cannot be read never passes for one
// that validation refused.
std::string Verify(const std::string& text) {
  auto config = LoadYAMLFromString(text);
  if (!config) return "load: " + config.error().message;
  auto ok = VerifyModelConfig(*config);
  return ok ? "ok" : ok.error().message;
}

TEST(VerifyVariableFormat, Pattern) {
  for (std::string ok : {"x_1", "", "ABC", "in"}) EXPECT_TRUE(VerifyVariableFormat(ok)) << ok;
  // The two bytes \xc3\xa9 are one letter in UTF-8 but lie outside a-z, so they are refused. The
  // name "x\n" guards the end of the pattern: some regex engines let $ match before a final
  // newline.
  for (std::string bad : {"my-var", "a b", "\xc3\xa9", "x\n"}) {
    auto r = VerifyVariableFormat(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message,
              "Variable \"" + bad + "\" does not match required format ^[a-zA-Z0-9_]*$");
  }
}

// Required keys are reported one at a time: the empty text loads as an empty mapping, lacks all
// four and is told about image alone. Null is fine for optional keys such as name, setup or
// resources, but not for image or input_space. An entrypoint is demanded for type python, while
// custom and x pass without one; an empty entrypoint is refused even for http.
TEST(VerifyModelConfig, Messages) {
  // Rows with values of a wrong kind show what the loader has already done to them. An unquoted y
  // arrives as a boolean, so the message can name it just as true and adds the hint about quotes;
  // 'y' in quotes stays a text and passes. List items are counted from 1: in [a, 2] the integer is
  // item 2.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {kValid, "ok"},
      {kValid + "name: m\ntag: latest\nassets:\n- a.bin\nsetup: ~\nenvs: {A: 1}\n", "ok"},
      {kValid + "version: 2\n", "Unknown key in YAML: \"version\""},
      {kValid + "1: 2\n", "Unknown key in YAML: \"1\""},
      {"input_space: {}\noutput_space: {}\nmain: {type: python, entrypoint: a}\n",
       "Required key image is not in YAML"},
      {"image: python3\noutput_space: {}\nmain: {type: x}\n",
       "Required key input_space is not in YAML"},
      {"image: python3\ninput_space: {}\nmain: {type: x}\n",
       "Required key output_space is not in YAML"},
      {"image: python3\ninput_space: {}\noutput_space: {}\n", "Required key main is not in YAML"},
      {"", "Required key image is not in YAML"},
      {"image: nimbo/python3\ninput_space: {}\noutput_space: {}\nmain: {type: x}\n",
       "Image \"nimbo/python3\" is not supported"},
      {"image: python3\ninput_space: {my-var: str}\noutput_space: {}\nmain: {type: x}\n",
       "Variable \"my-var\" does not match required format ^[a-zA-Z0-9_]*$"},
      {"image: python3\ninput_space: {x_1: str, '': int}\noutput_space: {}\nmain: {type: x}\n",
       "ok"},
      {"image: python3\ninput_space: {x: tensor}\noutput_space: {}\nmain: {type: x}\n",
       "Input type tensor is not valid"},
      {"image: python3\ninput_space: {}\noutput_space: {x: tensor}\nmain: {type: x}\n",
       "Output type tensor is not valid"},
      {"image: python3\ninput_space: {}\noutput_space: {o: Str}\nmain: {type: x}\n",
       "Output type Str is not valid"},
      {kValid + "resources: {cpu: 1, gpu: 1}\n", "Resource type gpu is not supported"},
      {kValid + "resources: {cpu: 2}\n", "ok"},
      {kValid + "resources: ~\n", "ok"},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: {type: python}\n",
       "In \"main\", please specify \"entrypoint\""},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: {type: python, entrypoint: ~}\n",
       "In \"main\", please specify \"entrypoint\""},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: {type: http, entrypoint: ''}\n",
       "The main entrypoint cannot be empty string"},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: {entrypoint: a.py}\n",
       "Please specify main type"},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: {type: ~}\n",
       "Please specify main type"},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: {type: custom}\n", "ok"},
      // Values of another kind than the format has.
      {"image:\ninput_space: {}\noutput_space: {}\nmain: {type: x}\n",
       "\"image\" must be a text naming a runtime image, not null"},
      {"image: 3\ninput_space: {}\noutput_space: {}\nmain: {type: x}\n",
       "\"image\" must be a text naming a runtime image, not an integer (write it in quotes to "
       "make it a text)"},
      {"image: python3\ninput_space: [a]\noutput_space: {}\nmain: {type: x}\n",
       "\"input_space\" must be a mapping of variable names to types, not a list"},
      {"image: python3\ninput_space:\noutput_space: {}\nmain: {type: x}\n",
       "\"input_space\" must be a mapping of variable names to types, not null"},
      {"image: python3\ninput_space: {}\noutput_space: str\nmain: {type: x}\n",
       "\"output_space\" must be a mapping of variable names to types, not a text"},
      {"image: python3\ninput_space: {y: str}\noutput_space: {}\nmain: {type: x}\n",
       "Variable name true in \"input_space\" is read as a boolean, not a text (YAML reads y, n, "
       "yes, no, on, off as booleans); write the name in quotes"},
      {"image: python3\ninput_space: {'y': str}\noutput_space: {}\nmain: {type: x}\n", "ok"},
      {"image: python3\ninput_space: {}\noutput_space: {1: str}\nmain: {type: x}\n",
       "Variable name 1 in \"output_space\" is read as an integer, not a text; write the name in "
       "quotes"},
      {"image: python3\ninput_space: {x: [str]}\noutput_space: {}\nmain: {type: x}\n",
       "Input type of variable \"x\" must be a text, not a list"},
      {"image: python3\ninput_space: {}\noutput_space: {x: }\nmain: {type: x}\n",
       "Output type of variable \"x\" must be a text, not null"},
      {kValid + "resources: [cpu]\n",
       "\"resources\" must be a mapping of resource types to values, not a list"},
      {kValid + "resources: {1: 2}\n", "Resource type 1 is not supported"},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: python\n",
       "\"main\" must be a mapping with \"type\" and \"entrypoint\", not a text"},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: {type: yes}\n",
       "In \"main\", \"type\" must be a text, not a boolean (write it in quotes to make it a "
       "text)"},
      {"image: python3\ninput_space: {}\noutput_space: {}\nmain: {type: http, entrypoint: 8}\n",
       "In \"main\", \"entrypoint\" must be a text, not an integer (write it in quotes to make "
       "it a text)"},
      {kValid + "name: 123\n",
       "\"name\" must be a text, not an integer (write it in quotes to make it a text)"},
      {kValid + "tag: yes\n",
       "\"tag\" must be a text, not a boolean (write it in quotes to make it a text)"},
      {kValid + "tag: [a]\n", "\"tag\" must be a text, not a list"},
      {kValid + "name: ~\ntag:\n", "ok"},
      {kValid + "assets: a.bin\n", "\"assets\" must be a list of texts, not a text"},
      {kValid + "assets: [a, 2]\n",
       "\"assets\" must be a list of texts; item 2 is an integer (write it in quotes to make it a "
       "text)"},
      {kValid + "setup: {a: b}\n", "\"setup\" must be a list of texts, not a mapping"},
      {kValid + "setup: [[a]]\n", "\"setup\" must be a list of texts; item 1 is a list"},
  };
  for (const Case& c : cases) EXPECT_EQ(Verify(c.text), c.want) << c.text;
}

// A single problem comes back even where the text has two, so the walk over the keys must follow
// the file, not a sorted or hashed order.
TEST(VerifyModelConfig, FileOrderDecidesWhichProblemIsNamed) {
  // zeta stands first in the file but last in the alphabet, so a sorted walk would name alpha
  // instead.
  EXPECT_EQ(Verify(kValid + "zeta: 1\nalpha: 2\n"), "Unknown key in YAML: \"zeta\"");
  EXPECT_EQ(
      Verify("image: python3\ninput_space: {a: x, b: y}\noutput_space: {}\nmain: {type: x}\n"),
      "Input type x is not valid");
}

// Keys present but null count as unset: assets and setup, one left empty and one ~, both become
// empty lists. Of the changes made here, only the resources default yields a notice; the lists and
// the image prefix are filled in silently.
TEST(FillModelDefaults, Defaults) {
  auto config = LoadYAMLFromString(kValid + "assets:\nsetup: ~\n");
  ASSERT_TRUE(config);
  EXPECT_EQ(FillModelDefaults(*config),
            std::vector<std::string>{"Using default resource setting map[cpu:1 memory:1Gi]"});
  EXPECT_EQ(*config->Find("assets"), Value(Value::List{}));
  EXPECT_EQ(*config->Find("setup"), Value(Value::List{}));
  // The amounts are texts, "1" and not the integer 1, unlike a cpu: 1 read from a file.
  EXPECT_EQ(*config->Find("resources"), Value(Value::Map{{"cpu", "1"}, {"memory", "1Gi"}}));
  EXPECT_EQ(*config->Find("image"), Value("nimbo/python3"));
}

// A resources mapping that is written is kept as it stands: {cpu: 2} gains no memory entry, and
// cpu stays an integer. The image still gets its prefix.
TEST(FillModelDefaults, WrittenValuesStay) {
  auto config = LoadYAMLFromString(kValid + "assets: [a.bin]\nsetup: [pip install x]\n" +
                                   "resources: {cpu: 2}\n");
  ASSERT_TRUE(config);
  // FillModelDefaults changes its argument, so the expected value has to be built from a copy
  // taken beforehand.
  Value before = *config;
  EXPECT_EQ(FillModelDefaults(*config), std::vector<std::string>{});
  Value want = before;
  want.Set("image", "nimbo/python3");
  EXPECT_EQ(*config, want);
  // The callers run the defaults once: a second run would prefix the image again.
  FillModelDefaults(*config);
  EXPECT_EQ(*config->Find("image"), Value("nimbo/nimbo/python3"));
}

}  // namespace
}  // namespace nimbo
