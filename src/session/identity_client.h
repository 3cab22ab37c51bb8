// The client side of the identity provider, shared by the two login flows: its settings, its
// URLs, the profile request and the reading of its refusals.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nimbo {

/// The identity provider registration this client logs in with. Each value comes from its
/// environment variable when that is set and not empty, otherwise from the build settings.
struct AuthSettings {
  std::string domain;        // $NIMBO_AUTH_DOMAIN: host, optionally with ":port"
  std::string clientID;      // $NIMBO_AUTH_CLIENT_ID
  std::string clientSecret;  // $NIMBO_AUTH_CLIENT_SECRET: never printed
  std::string grantType;     // $NIMBO_AUTH_GRANT_TYPE: the password-realm grant identifier
};

AuthSettings GetAuthSettings();

/// "https://" + domain + path.
std::string AuthURL(const AuthSettings& auth, const std::string& path);

/// The identity provider's requests carry a password, a client secret, a code or a token: none of
/// them follows a redirect (HttpRequest::redirects is Redirects::kNever), so nothing is re-sent
/// to another place or in clear text.
///
/// GETs the provider's /userinfo with the access token as bearer and returns the JSON object it
/// answers. Fails on a transport failure, an answer outside 2xx (a refused token must not be
/// stored as a profile) or a body that is not a JSON object. No error text holds the token.
Result<nlohmann::json> FetchProfile(const AuthSettings& auth, const std::string& accessToken);

/// The message of a refused answer of the provider: "error_description" when it is text,
/// otherwise "error", otherwise the status alone. The body itself is never shown, since a
/// provider may echo what it was sent.
std::string ProviderRefusal(long status, const std::string& body);

}  // namespace nimbo
