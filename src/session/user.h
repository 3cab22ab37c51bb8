// The user session: one JSON file in the home directory, read anew at every access.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nimbo {

/// The home directory: the current user's from the user database, then $HOME, then "/tmp".
std::string GetUserHome();
/// $NIMBO_CONFIG when set and not empty, otherwise GetUserHome() + "/.nimbo".
std::string GetUserConfigPath();

/// The session handle. It holds no data: every accessor reads the configuration file.
class User {
 public:
  /// GetUserConfigPath(), with its debug line.
  std::string GetConfigPath() const;
  /// Whether the configuration file exists.
  bool Initialized() const;
  /// The file's JSON object; an empty object (and an "Error: ..." line) when it cannot be read.
  nlohmann::json LoadUserConfig() const;
  /// Merges the members of newConfig (whole-value replacement) into the file, written atomically
  /// with mode 0600. Problems are printed as "Error: ..." lines.
  void UpdateUserConfig(const nlohmann::json& newConfig) const;
  /// profile.username, empty when absent or not text.
  std::string Username() const;
  /// The identity token, empty when absent or not text.
  std::string JWT() const;
};

/// The session check run before every command that talks to the service: sets GlobalUser and
/// GlobalAPI and pings the service.
Result<> CheckLogin();

}  // namespace nimbo
