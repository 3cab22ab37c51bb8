// The user configuration file: one JSON object holding the session of the signed-in user (the
// identity token, the access token, the profile) and anything else the user keeps there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nimbo {

/// The home directory: the current user's from the user database, then $HOME, then "/tmp".
std::string GetUserHome();
/// The session file: `chosen` (the --config given on the command line) when not empty, else
/// $NIMBO_CONFIG when set and not empty, else GetUserHome() + "/.nimbo".
std::string GetUserConfigPath(std::string_view chosen = {});

/// What an update found in the file it replaced.
struct SessionUpdate {
  /// Set when the file held text that is no JSON object, which the update then replaced: where the
  /// file was broken, never what it held ("PATH: invalid JSON at line 1, column 3 (...)").
  std::optional<Error> replacedUnreadable;
};

/// The file at one path, read anew at every access so that a login made by another process is
/// seen at once. Only a regular file (or a link to one) is read or written: a folder, device or
/// FIFO at the path is an error, never replaced and never waited on.
class UserConfigFile {
 public:
  explicit UserConfigFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  /// Whether anything exists at the path.
  bool Exists() const;
  /// The file's JSON object; an empty object for an empty file. Fails when the file cannot be
  /// read or holds no JSON object; a parse error says where, never what the file holds.
  Result<nlohmann::json> Load() const;
  /// Sets the members of `members` in the file, each value replaced whole, other members kept;
  /// written atomically with mode 0600 whatever mode the old file had (a link stays a link, and
  /// the file it names, even one not yet there, is written). A file that holds no JSON object is
  /// replaced by `members` alone, and the result says so. On failure the file is as before.
  Result<SessionUpdate> Update(const nlohmann::json& members) const;

 private:
  std::string path_;
};

/// profile.username of a loaded configuration; null when absent or not text.
const std::string* UsernameOf(const nlohmann::json& config);

}  // namespace nimbo
