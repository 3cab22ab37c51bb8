// The client side of the identity provider, shared by the two login flows: its settings, its
// URLs, the profile request, the reading of its refusals, and the storing of a login.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/console.h"
#include "session/user_config.h"
#include "util/error.h"

namespace nimbo {

/// The identity provider registration this client logs in with. Each value comes from its
/// environment variable when that is set and not empty, otherwise from the build settings.
struct AuthSettings {
  std::string domain;        // $NIMBO_AUTH_DOMAIN: host, optionally with ":port"
  std::string clientID;      // $NIMBO_AUTH_CLIENT_ID
  std::string clientSecret;  // $NIMBO_AUTH_CLIENT_SECRET: never printed
  std::string grantType;     // $NIMBO_AUTH_GRANT_TYPE: the password-realm grant identifier
  /// A CA bundle to trust for the provider; empty: $SSL_CERT_FILE as for every request.
  std::string caFile = {};
};

AuthSettings GetAuthSettings();

/// "https://" + domain + path.
std::string AuthURL(const AuthSettings& auth, const std::string& path);

/// The identity provider's requests carry a password, a client secret, a code or a token: none of
/// them follows a redirect (HttpRequest::redirects is Redirects::kNever), so nothing is re-sent
/// to another place or in clear text.
///
/// The tokens that the provider's token endpoint hands out.
struct ProviderTokens {
  std::string accessToken;
  nlohmann::json idToken;  // text, or null when the provider sent none
};

/// The PKCE code challenge of a code verifier by the S256 method (RFC 7636, section 4.2): the
/// SHA-256 of the verifier in unpadded base64url. The authorization request carries it; only the
/// holder of the verifier can then trade the code, whoever else sees the code on its way back.
std::string PkceChallengeS256(std::string_view codeVerifier);

/// Trades an authorization code for tokens at the provider's /oauth/token (RFC 6749, section
/// 4.1.3), with HTTP Basic client authentication, the redirect URI the code was sent to and the
/// PKCE code verifier whose challenge the authorization request carried (RFC 7636, section 4.5;
/// a provider that does not know PKCE ignores it). Fails with "Cannot fetch token: " and the
/// provider's reason when it refuses, or the answer holds no access token.
Result<ProviderTokens> ExchangeAuthorizationCode(const AuthSettings& auth, const std::string& code,
                                                 const std::string& redirectURI,
                                                 const std::string& codeVerifier);

/// The tokens in the token endpoint's answer (status and body) to the authorization-code grant:
/// an answer outside 2xx is the provider's refusal; the body must be a JSON object with a text
/// "access_token"; a missing "id_token" is null.
Result<ProviderTokens> DecodeCodeExchangeAnswer(long status, const std::string& body);

/// GETs the provider's /userinfo with the access token as bearer and returns the JSON object it
/// answers. Fails on a transport failure, an answer outside 2xx (a refused token must not be
/// stored as a profile) or a body that is not a JSON object. No error text holds the token.
Result<nlohmann::json> FetchProfile(const AuthSettings& auth, const std::string& accessToken);

/// The body of an answer of /userinfo with its status, as FetchProfile reads it: the JSON object,
/// or the error (an answer outside 2xx, a body that is not a JSON object).
Result<nlohmann::json> DecodeProfileAnswer(long status, const std::string& body);

/// The message of a refused answer of the provider: "error_description" when it is text,
/// otherwise "error", otherwise the status alone, as ProviderText shows it. The body itself is
/// never shown, since a provider may echo what it was sent.
std::string ProviderRefusal(long status, const std::string& body);

/// A text the identity provider wrote, as the login shows it: control characters escaped, and cut
/// after 500 bytes, since a provider may echo a whole request in its reasons.
std::string ProviderText(std::string_view text);

/// Gives the profile the "username" the service knows the user by: the "nickname" when the
/// provider sent no "username" or a null one (null when there is no "nickname" either).
void FillUsername(nlohmann::json& profile);

/// Stores a login in the session file: "JWT" (the identity token: text, or null), "AccessToken"
/// and "profile" (with FillUsername applied), other members kept. When the file held no JSON
/// object, prints one line, "Error: " and where it was broken, and replaces it.
Result<> StoreLogin(const UserConfigFile& file, const nlohmann::json& idToken,
                    const std::string& accessToken, nlohmann::json profile, const DebugLog& debug);

}  // namespace nimbo
