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
    const ServiceAddresses addresses = ServiceAddressesFromEnvironment().value();
    EXPECT_EQ(addresses.api, c.api);
    EXPECT_EQ(addresses.website, c.website);
    EXPECT_EQ(addresses.createModel, c.website + "/new");
  }
}

// An emulator on ports of its own: the two settings replace what ENV picks, each on its own.
TEST(ServiceAddresses, AddressSettingsOverrideEnv) {
  const std::string production = settings::kProductionWebsite;
  struct Case {
    std::optional<std::string> env, service, website;
    std::string api, site;
  };
  const std::vector<Case> cases = {
      {"local", "http://127.0.0.1:41234", "http://localhost:41236", "http://127.0.0.1:41234",
       "http://localhost:41236"},
      {"local", "http://127.0.0.1:41234/", std::nullopt, "http://127.0.0.1:41234",
       "http://localhost:3000"},
      {std::nullopt, "https://models.example/api/", "", "https://models.example/api", production},
      {"local", "", "http://[::1]:5000", "http://0.0.0.0:8080", "http://[::1]:5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service.value_or("(unset)") + " " + c.website.value_or("(unset)"));
    testing::ScopedEnv env("ENV", c.env);
    testing::ScopedEnv service("NIMBO_SERVICE_URL", c.service);
    testing::ScopedEnv website("NIMBO_WEBSITE_URL", c.website);
    const Result<ServiceAddresses> addresses = ServiceAddressesFromEnvironment();
    ASSERT_TRUE(addresses) << addresses.error().message;
    EXPECT_EQ(addresses->api, c.api);
    EXPECT_EQ(addresses->website, c.site);
    EXPECT_EQ(addresses->createModel, c.site + "/new");
  }
}

TEST(ServiceAddresses, BadAddressSettingIsNamed) {
  for (const std::string variable : {"NIMBO_SERVICE_URL", "NIMBO_WEBSITE_URL"}) {
    for (const std::string bad :
         {"127.0.0.1:8080", "ftp://127.0.0.1/", "file:///tmp/x", "http://", "localhost",
          "http://127.0.0.1:8080/?x=1", "http://127.0.0.1:8080/#top",
          "http://user:secret@127.0.0.1:8080"}) {
      SCOPED_TRACE(variable + "=" + bad);
      testing::ScopedEnv env("ENV", "local");
      testing::ScopedEnv setting(variable, bad);
      const Result<ServiceAddresses> addresses = ServiceAddressesFromEnvironment();
      ASSERT_FALSE(addresses);
      EXPECT_EQ(addresses.error().message,
                variable + " must be an http or https URL with a host, such as " +
                    "http://127.0.0.1:8080, not \"" + bad + "\"");
    }
  }
}

}  // namespace
}  // namespace nimbo
