#include "api/service_addresses.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

TEST(ServiceAddresses, EnvSelectsTheServiceByExactWord) {
  const std::string production = settings::kProductionWebsite;
  const std::string dev = settings::kDevWebsite;
  struct Case {
    std::optional<std::string> env;
    std::string api;
    std::string website;
  };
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
    testing::ScopedEnv env("ENV", c.env);
    const ServiceAddresses addresses = ServiceAddressesFromEnvironment();
    EXPECT_EQ(addresses.api, c.api);
    EXPECT_EQ(addresses.website, c.website);
    EXPECT_EQ(addresses.createModel, c.website + "/new");
  }
}

}  // namespace
}  // namespace nimbo
