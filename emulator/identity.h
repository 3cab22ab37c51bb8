// The emulator's identity provider: the three endpoints of an OpenID Connect provider that the
// client's login flows speak to (/authorize, /oauth/token, /userinfo), over HTTPS with a
// throwaway certificate authority of its own, plus a small control API for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nimbo {

/// What the provider needs of the emulator's user store.
struct IdentityUsers {
  /// Whether the user exists and the password is theirs.
  std::function<bool(const std::string& username, const std::string& password)> checkPassword;
  /// Whether the user exists (the auto-approving login page logs in without a password).
  std::function<bool(const std::string& username)> exists;
  /// The user's profile as /userinfo answers it.
  std::function<nlohmann::json(const std::string& username)> profile;
  /// A new identity token for the user: the bearer token that the REST side accepts.
  std::function<std::string(const std::string& username)> issueToken;
};

struct IdentityOptions {
  std::string host = "127.0.0.1";
  int port = 8443;
  std::filesystem::path dataDir;  // the CA and server certificate live here
  std::string clientID;           // the registration the client logs in with
  std::string clientSecret;
  std::string grantType;  // the password-realm grant identifier
  /// When not empty, /authorize logs this user in at once and redirects back (tests, the demo).
  std::string autoApprove;
};

/// The certificate files of the provider, made on first start and kept in the data directory.
struct IdentityCertificates {
  std::filesystem::path caFile;  // what a client trusts: SSL_CERT_FILE
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

/// Makes the CA and a server certificate for localhost and 127.0.0.1 in dir unless they are
/// there already; private keys are written with mode 0600.
Result<IdentityCertificates> EnsureIdentityCertificates(const std::filesystem::path& dir);

class IdentityProvider {
 public:
  /// Listens on host:port (a taken port is an error) and serves on a thread of its own.
  static Result<std::unique_ptr<IdentityProvider>> Start(IdentityOptions options,
                                                         IdentityUsers users);
  ~IdentityProvider();
  IdentityProvider(const IdentityProvider&) = delete;
  IdentityProvider& operator=(const IdentityProvider&) = delete;

  const IdentityCertificates& Certificates() const;

  struct State;

 private:
  IdentityProvider() = default;
  std::unique_ptr<State> state_;
};

}  // namespace nimbo
