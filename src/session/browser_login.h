// The browser login: the provider's login page in the user's browser, and a callback server on
// the loopback interface that trades the authorization code for tokens.
#pragma once

#include <string>

#include "session/identity_client.h"
#include "util/error.h"

namespace nimbo {

/// Listens on 127.0.0.1:15900, opens the login page and serves callbacks until one of them has
/// stored a session. Fails, before anything was served, when the port cannot be had or the
/// browser cannot be opened.
Result<> StartBrowserLoginFlow();

/// A fresh OAuth state for one login: 256 bits of the operating system's random source in
/// unpadded base64url (43 characters of A-Z a-z 0-9 - _).
Result<std::string> NewLoginState();

/// The provider's authorize URL: response_type, client_id, redirect_uri (verbatim) and state, in
/// that order.
std::string AuthorizeURL(const AuthSettings& auth, const std::string& redirectURI,
                         const std::string& state);

/// Opens url with $BROWSER (or xdg-open): run without a shell, the URL its one argument, and
/// waited for. Failing to start or a non-zero exit is "Cannot open login URL through browser".
Result<> OpenBrowser(const std::string& url);

}  // namespace nimbo
