// The starter model file of init (src/commands/starter_model.yml) must pass the model file checks
// as written; tests/integration/test_init.py checks that init writes it byte for byte.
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

}  // namespace
}  // namespace nimbo
