// Where a run's listeners are, as a client on this machine reaches them: written by the run into
// its state directory once they answer, so that `env` beside it can name ports the run took as
// free ones.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/state_directory.h"
#include "listeners.h"
#include "util/error.h"

namespace nimbo::emulator {

struct RunAddresses {
  std::string service;   // NIMBO_SERVICE_URL: "http://127.0.0.1:8080"
  std::string website;   // NIMBO_WEBSITE_URL: "http://127.0.0.1:3000"
  std::string identity;  // NIMBO_AUTH_DOMAIN: "127.0.0.1:8443"
};

/// The addresses of listeners bound to the ports given (the REST API's, the website's, the
/// identity provider's) on their hosts.
RunAddresses AddressesOf(const Listener& api, const Listener& website, const Listener& identity);

/// Writes them into layout.addresses (0600, renamed into place once whole).
Result<> WriteRunAddresses(const StateLayout& layout, const RunAddresses& addresses);

/// Those a run that holds the state directory now has written, waiting up to `wait` for a run to
/// start and write them; none once the wait is over.
Result<std::optional<RunAddresses>> ReadRunAddresses(const StateLayout& layout,
                                                     std::chrono::milliseconds wait);

}  // namespace nimbo::emulator
