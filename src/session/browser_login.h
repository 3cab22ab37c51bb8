// The browser login: the provider's login page in the user's browser, and a callback server on
// the loopback interface that trades the authorization code for tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/console.h"
#include "session/identity_client.h"
#include "session/user_config.h"
#include "util/error.h"

namespace nimbo {

/// How a browser login ended when it did not fail.
enum class BrowserLogin {
  kLoggedIn,
  /// No browser login was possible (the callback port is taken, the browser could not be
  /// opened): the console flow takes over, without a word about the reason.
  kUnavailable,
};

/// Listens on 127.0.0.1:15900 and [::1]:15900 (on 127.0.0.1 alone where this machine has no IPv6
/// loopback), opens the login page with the first of BrowserCommands($BROWSER) that starts and
/// ends well (each run without a shell and waited for; the next is tried when one cannot start or
/// ends with a failure) and serves callbacks meanwhile, until one of them has stored the session
/// in file. The login asks for the code with PKCE (S256). When the port is taken in either family
/// (said in a debug line naming the address) or no command opens the page, no browser login is
/// possible. Fails when the session cannot be saved.
Result<BrowserLogin> StartBrowserLoginFlow(const UserConfigFile& file, const DebugLog& debug);

/// A fresh OAuth state for one login: 256 bits of the operating system's random source in
/// unpadded base64url (43 characters of A-Z a-z 0-9 - _).
Result<std::string> NewLoginState();

/// The provider's authorize URL: response_type, client_id, redirect_uri (verbatim), state,
/// code_challenge and code_challenge_method=S256, in that order.
std::string AuthorizeURL(const AuthSettings& auth, const std::string& redirectURI,
                         const std::string& state, const std::string& codeChallenge);

/// The commands that may open url, in the order they are tried: each entry of browserSetting (the
/// value of $BROWSER, a list separated by ":", empty entries skipped) split into words at blanks,
/// every "%s" in a word replaced by url, or url added as the last word when no word holds "%s".
/// No entry at all: xdg-open with url.
std::vector<std::vector<std::string>> BrowserCommands(std::string_view browserSetting,
                                                      const std::string& url);

}  // namespace nimbo
