// The emulator's identity provider: the three endpoints of an OpenID Connect provider that the
// client's login flows speak to (/authorize, /oauth/token, /userinfo), served over HTTPS
// (certificates.h), plus a small control API for tests (identity_controls.h).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include "common/routes.h"
#include "identity/identity_controls.h"
#include "util/error.h"

namespace nimbo::emulator {

/// A user as the provider knows them.
struct IdentityUser {
  std::string username;
  std::string nickname;
};

/// What the provider needs of the emulator's user store.
struct IdentityUsers {
  std::function<std::optional<IdentityUser>(const std::string& username)> find;
  /// Whether the user exists and the password is theirs.
  std::function<bool(const std::string& username, const std::string& password)> checkPassword;
  /// A new identity token for the user: the bearer token that the REST side accepts.
  std::function<Result<std::string>(const std::string& username)> issueToken;
};

struct IdentityOptions {
  std::string clientID;  // the registration the client logs in with
  std::string clientSecret;
  std::string grantType;  // the password-realm grant identifier
  /// When not empty, /authorize logs this user in at once and redirects back (tests, the demo).
  std::string autoApprove;
  /// Where codes may be sent (matched exactly, identity/redirect_uri.h): the client's callback
  /// and, added once its port is known, the website's (AddRedirectURIs).
  std::vector<std::string> redirectURIs = {kClientRedirectURI};

  /// The redirect URI of the nimbo client's browser login.
  static constexpr const char* kClientRedirectURI = "http://localhost:15900";
};

/// What a finished login leaves a client with: the token answer's tokens and the profile.
struct IdentitySignIn {
  std::string accessToken;
  std::string idToken;  // a REST API bearer token of the user
  nlohmann::json profile;
};

/// The provider's routes and control routes, mounted on an HTTPS server.
class IdentityService {
 public:
  IdentityService(IdentityUsers users, IdentityOptions options);
  ~IdentityService();
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  /// The provider's routes, and its control routes when test controls are on.
  void Mount(httplib::Server& server, TestControls controls);

  /// Registers more redirect URIs (the website's, once its listener is bound).
  void AddRedirectURIs(const std::vector<std::string>& uris);

  /// Signs username in without a login page, with the tokens and profile a login through the
  /// provider would give (`nimbo-emulator exec` starts its command signed in). Fails for a user
  /// the provider does not know.
  Result<IdentitySignIn> SignIn(const std::string& username);

  struct State;
  static std::span<const Route<State>> Routes();
  static std::span<const ControlRoute<IdentityTestControls>> ControlRoutes();

 private:
  std::unique_ptr<State> state_;
};

}  // namespace nimbo::emulator
