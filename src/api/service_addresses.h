// Where the service lives: chosen once per command from $ENV, then passed along unchanged.
#pragma once

#include <string>
#include <string_view>

namespace nimbo {

struct ServiceAddresses {
  std::string api;          // base URL of the REST API, no trailing "/"
  std::string website;      // the website, no trailing "/"
  std::string createModel;  // the website's page for creating a model: website + "/new"
};

/// The addresses for an $ENV value, compared exactly: "local" (the emulator on this machine),
/// "dev", "devbox"; any other value, "Local" or "DEV" among them, selects production.
ServiceAddresses ServiceAddressesFor(std::string_view env);

/// ServiceAddressesFor($ENV), production when ENV is unset.
ServiceAddresses ServiceAddressesFromEnvironment();

}  // namespace nimbo
