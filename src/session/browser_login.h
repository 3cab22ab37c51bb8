// The browser login: the provider's login page in the user's browser, and a callback server on
// the loopback interface that trades the authorization code for tokens.
#pragma once

#include <string>

#include "cli/console.h"
#include "session/identity_client.h"
#include "session/user_config.h"
#include "util/error.h"
#include "util/process.h"

namespace nimbo {

/// How a browser login ended when it did not fail.
enum class BrowserLogin {
  kLoggedIn,
  /// No browser login was possible (the callback port is taken, the browser could not be
  /// opened): the console flow takes over, without a word about the reason.
  kUnavailable,
};

/// Listens on 127.0.0.1:15900, opens the login page with $BROWSER (or xdg-open: run without a
/// shell, the URL its one argument) and serves callbacks while the opener runs, until one of
/// them has stored the session in file; then waits for the opener to end. Fails when the session
/// cannot be saved.
Result<BrowserLogin> StartBrowserLoginFlow(const UserConfigFile& file, const DebugLog& debug);

/// A fresh OAuth state for one login: 256 bits of the operating system's random source in
/// unpadded base64url (43 characters of A-Z a-z 0-9 - _).
Result<std::string> NewLoginState();

/// The provider's authorize URL: response_type, client_id, redirect_uri (verbatim) and state, in
/// that order.
std::string AuthorizeURL(const AuthSettings& auth, const std::string& redirectURI,
                         const std::string& state);

/// Starts $BROWSER (or xdg-open) on url without waiting for it, standard input and output those of
/// this process (a text-mode browser runs on the terminal). Failing to start is "Cannot open
/// login URL through browser".
Result<ChildProcess> StartBrowser(const std::string& url);

/// Waits for a browser started by StartBrowser; a non-zero exit is "Cannot open login URL through
/// browser".
Result<> WaitForBrowser(ChildProcess& opener);

}  // namespace nimbo
