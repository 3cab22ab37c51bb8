// Where the service lives: chosen once per command from $ENV and the two address settings, then
// passed along unchanged.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace nimbo {

struct ServiceAddresses {
  std::string api;          // base URL of the REST API, no trailing "/"
  std::string website;      // the website, no trailing "/"
  std::string createModel;  // the website's page for creating a model: website + "/new"
};

/// The addresses for an $ENV value, compared exactly: "local" (the emulator on this machine),
/// "dev", "devbox"; any other value, "Local" or "DEV" among them, selects production.
ServiceAddresses ServiceAddressesFor(std::string_view env);

/// ServiceAddressesFor($ENV), production when ENV is unset; then $NIMBO_SERVICE_URL, when set and
/// not empty, in place of the REST API's address, and $NIMBO_WEBSITE_URL in place of the
/// website's (an emulator on ports of its own). Fails naming the variable whose value is no
/// http or https URL with a host (a query, a fragment or a user name in it are refused too).
Result<ServiceAddresses> ServiceAddressesFromEnvironment();

}  // namespace nimbo
