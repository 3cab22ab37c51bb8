// The signed-in user as the commands see it: who they are and the service client that speaks
// for them. Made once per command by CheckLogin and passed along.
#pragma once

#include <string>

#include "api/master_api.h"
#include "api/service_addresses.h"
#include "session/user_config.h"
#include "util/error.h"

namespace nimbo {

struct Session {
  ServiceAddresses addresses;
  /// The user's name on the service (profile.username of the session file).
  std::string username;
  /// Bound to addresses.api and the identity token; its authToken() is the bearer header value.
  MasterAPI api;
};

/// The session check run before every command that talks to the service: reads the session file
/// and pings the service with its token. Fails with "Please login first. Run \"nimbo login\"."
/// when there is no usable session (no file, no token or user name in it, a ping refused), and
/// with "Unable to connect to <service domain>" when the service cannot be reached or answers 503.
Result<Session> CheckLogin(const ServiceAddresses& addresses, const UserConfigFile& file);

}  // namespace nimbo
