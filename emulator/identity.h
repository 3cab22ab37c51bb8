// The emulator's identity provider: the three endpoints of an OpenID Connect provider that the
// client's login flows speak to (/authorize, /oauth/token, /userinfo), over HTTPS with a
// throwaway certificate authority of its own, plus a small control API for tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>

#include "util/error.h"

namespace nimbo::emulator {

/// A user as the provider knows them.
struct IdentityUser {
  std::string username;
  std::string password;
  std::string nickname;
};

/// What the provider needs of the emulator's user store.
struct IdentityUsers {
  std::function<std::optional<IdentityUser>(const std::string& username)> find;
  /// A new identity token for the user: the bearer token that the REST side accepts.
  std::function<Result<std::string>(const std::string& username)> issueToken;
};

struct IdentityOptions {
  std::string clientID;  // the registration the client logs in with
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

/// Makes a throwaway CA and a server certificate for localhost, 127.0.0.1 and ::1 in dir unless
/// they are there already; the private key is written with mode 0600.
Result<IdentityCertificates> EnsureIdentityCertificates(const std::filesystem::path& dir);

/// The provider's routes, mounted on an HTTPS server made from those certificates.
class IdentityService {
 public:
  IdentityService(IdentityUsers users, IdentityOptions options);
  ~IdentityService();
  IdentityService(const IdentityService&) = delete;
  IdentityService& operator=(const IdentityService&) = delete;

  void Mount(httplib::Server& server);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace nimbo::emulator
