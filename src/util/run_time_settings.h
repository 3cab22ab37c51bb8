// The run-time settings: every environment variable that changes what nimbo (or the emulator)
// does, with the layer that reads it, its default and its meaning, in one table; and the one
// function that reads them. Nothing else calls getenv. ARCHITECTURE.md's table of settings is
// this one (RunTimeSettingsTable; a unit test checks that the two agree).
//
// Values are read when used and never kept: the executable and the command library each hold
// their own copy of util's statics (app/command_library.h), but share the process environment.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

enum class RunTimeSetting {
  kPath,
  kTerm,
  kNoColor,
  kEnv,
  kServiceUrl,
  kWebsiteUrl,
  kSslCertFile,
  kCurlCaBundle,
  kRetryWaitScale,
  kConfig,
  kHome,
  kAuthDomain,
  kAuthClientId,
  kAuthClientSecret,
  kAuthGrantType,
  kBrowser,
  kGitConfigCount,
  kDriverDev,
  kPythonPath,
};

struct RunTimeSettingRow {
  RunTimeSetting setting;
  std::string_view variable;
  /// The layers that read it, bottom up ("api, repo").
  std::string_view layers;
  /// What holds when it is unset (or empty, where the meaning says so); empty: nothing changes.
  std::string_view fallback;
  std::string_view meaning;
};

/// In the order of RunTimeSetting, which is the order of the layers that read them.
inline constexpr RunTimeSettingRow kRunTimeSettings[] = {
    {RunTimeSetting::kPath, "PATH", "util, emulator", "`/bin:/usr/bin`",
     "where `git`, `docker`, the browser commands and the drivers are found (the drivers also "
     "beside the running executable); children inherit it with the rest of the environment "
     "unless their caller sets one; the emulator passes it on to `git http-backend`, and finds "
     "`bwrap`, the drivers and the `python3` they run on there (that Python's folder goes first "
     "on each sandbox's `PATH`; a sandbox gets nothing else of the emulator's environment)"},
    {RunTimeSetting::kTerm, "TERM", "cli", "",
     "`dumb`: the progress bar draws without colours (it draws with them only on a terminal)"},
    {RunTimeSetting::kNoColor, "NO_COLOR", "cli", "",
     "set and not empty: the progress bar draws without colours, as with `TERM=dumb`"},
    {RunTimeSetting::kEnv, "ENV", "api", "production",
     "the service addresses: `local` (the emulator), `dev`, `devbox`, anything else production"},
    {RunTimeSetting::kServiceUrl, "NIMBO_SERVICE_URL", "api", "what `ENV` selects",
     "set and not empty: the REST API's base URL (http or https, a host, a port and a path at "
     "most: `http://127.0.0.1:41234`), in place of the one `ENV` selects; the session's token "
     "goes over plain http only to its host, or to this machine when it is on this machine"},
    {RunTimeSetting::kWebsiteUrl, "NIMBO_WEBSITE_URL", "api", "what `ENV` selects",
     "set and not empty: the website's address, in place of the one `ENV` selects (the page "
     "named for creating a model is below it)"},
    {RunTimeSetting::kSslCertFile, "SSL_CERT_FILE", "api, repo", "the system's CA store",
     "set and not empty: the CA bundle of every HTTPS request, and of the push's `git` (as "
     "`GIT_SSL_CAINFO`)"},
    {RunTimeSetting::kCurlCaBundle, "CURL_CA_BUNDLE", "api, repo", "the system's CA store",
     "the same, when `SSL_CERT_FILE` is unset or empty"},
    {RunTimeSetting::kRetryWaitScale, "NIMBO_RETRY_WAIT_SCALE", "api", "`1`",
     "a non-negative factor on every wait before a retry (the tests set it small)"},
    {RunTimeSetting::kConfig, "NIMBO_CONFIG", "session", "`~/.nimbo`",
     "set and not empty: the session file; `--config FILE` ahead of the command wins over it"},
    {RunTimeSetting::kHome, "HOME", "session, emulator", "`/tmp`",
     "the home of `~/.nimbo` when the password database has none for the user (set and not "
     "empty); the emulator hides it from sandboxes, as every user's home"},
    {RunTimeSetting::kAuthDomain, "NIMBO_AUTH_DOMAIN", "session", "the build setting",
     "set and not empty: the identity provider's domain (it may carry a port: `127.0.0.1:8443`)"},
    {RunTimeSetting::kAuthClientId, "NIMBO_AUTH_CLIENT_ID", "session", "the build setting",
     "set and not empty: the client identifier at the identity provider"},
    {RunTimeSetting::kAuthClientSecret, "NIMBO_AUTH_CLIENT_SECRET", "session", "the build setting",
     "set and not empty: the client secret at the identity provider"},
    {RunTimeSetting::kAuthGrantType, "NIMBO_AUTH_GRANT_TYPE", "session", "the build setting",
     "set and not empty: the grant type of the console login"},
    {RunTimeSetting::kBrowser, "BROWSER", "session", "`xdg-open`",
     "the commands that open the login page, separated by `:`, tried in turn"},
    {RunTimeSetting::kGitConfigCount, "GIT_CONFIG_COUNT", "repo", "`0`",
     "the user's configuration entries for `git` (`GIT_CONFIG_KEY_n`, `GIT_CONFIG_VALUE_n`) stay; "
     "the push's `git` gets its own after them"},
    {RunTimeSetting::kDriverDev, "DRIVER_DEV", "serve", "",
     "set and not empty: a container serve mounts the host's driver modules over the image's"},
    {RunTimeSetting::kPythonPath, "PYTHONPATH", "serve", "",
     "the driver lookups of `DRIVER_DEV` on the host find the driver modules installed with "
     "nimbo after the user's own"},
};

// Each row stands at the place its setting names, and every setting has one.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kRunTimeSettings); ++i) {
    if (static_cast<std::size_t>(kRunTimeSettings[i].setting) != i) return false;
  }
  return std::size(kRunTimeSettings) == static_cast<std::size_t>(RunTimeSetting::kPythonPath) + 1;
}());

/// The row of a setting.
constexpr const RunTimeSettingRow& RowOf(RunTimeSetting setting) {
  return kRunTimeSettings[static_cast<std::size_t>(setting)];
}

/// The name of the setting's variable: "SSL_CERT_FILE".
constexpr std::string_view VariableName(RunTimeSetting setting) { return RowOf(setting).variable; }

/// The setting's value in this process's environment now; none when unset.
std::optional<std::string> ReadSetting(RunTimeSetting setting);
/// The same, none also when it is set but empty.
std::optional<std::string> NonEmptySetting(RunTimeSetting setting);

/// The table as the Markdown table of ARCHITECTURE.md, with a line break after each row.
std::string RunTimeSettingsTable();

}  // namespace nimbo
