// The starter model file of init must pass the model file checks as written.
#include <gtest/gtest.h>

#include "commands/init.h"
#include "model/validate.h"
#include "model/yaml.h"

namespace nimbo {
namespace {

TEST(StarterModelFile, PassesTheChecksWithAndWithoutNameAndTag) {
  for (const std::string& text :
       {std::string(kStarterModelFile), "name: m\ntag: latest\n" + std::string(kStarterModelFile),
        "name: \ntag: latest\n" + std::string(kStarterModelFile)}) {
    auto config = LoadYAMLFromString(text);
    ASSERT_TRUE(config) << config.error().message;
    auto ok = VerifyModelConfig(*config);
    EXPECT_TRUE(ok) << ok.error().message << "\n" << text;
  }
}

TEST(StarterModelFile, ReadsAsTheStarterModel) {
  auto config = LoadYAMLFromString(kStarterModelFile);
  ASSERT_TRUE(config) << config.error().message;
  Value want(Value::Map{
      {"image", "python3"},
      {"assets", Value()},
      {"resources", Value::Map{{"cpu", 1}, {"memory", "1G"}}},
      {"input_space", Value::Map{{"in", "str"}}},
      {"output_space", Value::Map{{"out", "str"}}},
      {"main", Value::Map{{"type", "python"}, {"entrypoint", "serve.py::predict"}}},
  });
  EXPECT_EQ(*config, want);
}

}  // namespace
}  // namespace nimbo
