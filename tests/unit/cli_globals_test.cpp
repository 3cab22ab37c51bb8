/*
 * Runs InitGlobalConstants under different values of ENV and checks the three global addresses it
 * leaves behind. The environment and those globals are shared by the whole process, so the fixture
 * resets them around the test and the loop resets the addresses before each case.
 */
#include "cli/globals.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "util/build_settings.h"

namespace nimbo {
namespace {

// Puts the addresses back to their production defaults and ENV back as it was.
class EnvironmentTable : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = std::getenv("ENV");
    // Copied, because a later setenv may invalidate the pointer from getenv; nullopt keeps an
    // unset ENV apart from an empty one.
    saved_ = env ? std::optional<std::string>(env) : std::nullopt;
    ResetAddresses();
  }
  void TearDown() override {
    if (saved_) {
      setenv("ENV", saved_->c_str(), 1);
    } else {
      unsetenv("ENV");
    }
    ResetAddresses();
  }
  static void ResetAddresses() {
    MasterAddress = std::string(settings::kProductionWebsite) + "/api";
    WebsiteAddress = settings::kProductionWebsite;
    // Built from WebsiteAddress, so it has to come after that assignment.
    CreateModelURL = WebsiteAddress + "/new";
  }
  std::optional<std::string> saved_;
};

TEST_F(EnvironmentTable, PicksTheServiceAddresses) {
  const std::string production = settings::kProductionWebsite;
  const std::string dev = settings::kDevWebsite;
  struct Case {
    std::optional<std::string> env;
    std::string master;
    std::string website;
  };
  // Only exact names select another service: "Local", "DEV" and "devbox " with its trailing space
  // all give production.
  const std::vector<Case> cases = {
      {"local", "http://0.0.0.0:8080", "http://localhost:3000"},
      {"dev", dev + "/api", dev},
      {"devbox", settings::kDevboxAPI, dev},
      {std::nullopt, production + "/api", production},
      {"", production + "/api", production},
      {"Local", production + "/api", production},
      {"DEV", production + "/api", production},
      {"devbox ", production + "/api", production},
      {"production", production + "/api", production},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("(unset)"));
    ResetAddresses();
    if (c.env) {
      setenv("ENV", c.env->c_str(), 1);
    } else {
      unsetenv("ENV");
    }
    InitGlobalConstants();
    EXPECT_EQ(MasterAddress, c.master);
    EXPECT_EQ(WebsiteAddress, c.website);
    EXPECT_EQ(CreateModelURL, c.website + "/new");
  }
}

}  // namespace
}  // namespace nimbo
