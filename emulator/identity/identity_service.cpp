/*
 * Runs the login flows from request to tokens. /authorize checks the client's request and, after a
 * login, stores a grant under a fresh code and redirects with it; /oauth/token trades that code,
 * or a user name and password sent as JSON, for tokens; /userinfo turns an access token back into
 * a profile. The handlers share the two maps in State, guarded by its mutex, and ask the test
 * controls for overrides along the way. SignIn makes the same tokens and profile without any HTTP
 * request. A redirect URI has to be registered before /authorize is asked to use it.
 */
#include "identity/identity_service.h"

#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/answers.h"
#include "common/json_fields.h"
#include "common/secret_hashing.h"
#include "identity/identity_controls.h"
#include "identity/login_page.h"
#include "identity/redirect_uri.h"
#include "session/identity_client.h"
#include "util/encoding.h"
#include "util/secret.h"

namespace nimbo::emulator {

namespace {

constexpr const char* kRealm = "Username-Password-Authentication";
// Codes live as long as a user takes to be sent back from the login page, no longer.
constexpr auto kCodeLifetime = std::chrono::minutes(5);

// Over 256 bits from OpenSSL's generator in unpadded base64url: codes, access tokens.
std::string RandomToken() {
  // 32 bytes come out as 43 characters from an alphabet that needs no escaping in a query or a
  // form.
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: nothing is safe
  return EncodeBase64Url(std::span<const unsigned char>(bytes));
}

// A PKCE code challenge as S256 makes it: the unpadded base64url of a SHA-256 (RFC 7636,
// section 4.2).
bool S256Challenge(const std::string& challenge) {
  // A SHA-256 has 32 bytes, 256 bits; at 6 bits a character that is 42.67, so 43 without padding.
  // The cast matters because isalnum is undefined for a negative char.
  return challenge.size() == 43 && std::ranges::all_of(challenge, [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
         });
}

void Json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // These answers carry tokens and profiles, which no cache on the way should keep.
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

void OAuthError(httplib::Response& res, int status, const std::string& error,
                const std::string& description) {
  // Pairs that each start with a string make nlohmann::json build an object here, not an array of
  // arrays.
  Json(res, status, {{"error", error}, {"error_description", description}});
}

}  // namespace

// ---- the provider ----------------------------------------------------------------------------

struct IdentityService::State {
  // These callbacks are called from the server's threads and with the mutex below not held, so
  // calls to them can overlap.
  IdentityUsers users;
  // Only redirectURIs changes after construction, which is why the other options are read without
  // the lock.
  IdentityOptions options;

  struct Grant {
    // A grant keeps what CodeGrant needs to compare the exchange with the authorization request:
    // the user is taken from here, not from the token request.
    std::string username;
    std::string clientID;
    std::string redirectURI;
    std::string codeChallenge;  // PKCE, S256: only the holder of its verifier trades the code
    // A steady clock, so that setting the system time neither revives a code nor ends it early.
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mutex;  // guards what follows and options.redirectURIs
  // Codes and access tokens are kept by their hashes (HashToken): what the memory holds does not
  // let anybody use them.
  std::map<std::string, Grant> codes;               // hash of the code -> grant
  std::map<std::string, std::string> accessTokens;  // hash of the token -> user name
  IdentityTestControls controls;

  // controls reads this->options, not the parameter of the same name, which has been moved from by
  // then. That works because options is declared before controls; members are initialized in the
  // order of their declaration.
  State(IdentityUsers users, IdentityOptions options)
      : users(std::move(users)), options(std::move(options)), controls(this->options.autoApprove) {}

  bool CheckPassword(const std::string& username, const std::string& password) {
    return users.checkPassword(username, password);
  }

  bool RegisteredRedirect(const std::string& uri) {
    // AddRedirectURIs may grow the vector while the server is running, and that can move its
    // elements during this search.
    std::lock_guard lock(mutex);
    return std::ranges::any_of(options.redirectURIs, [&uri](const std::string& registered) {
      return SameRedirectURI(registered, uri);
    });
  }

  // Fresh tokens for a user who has just proved who they are: an access token of this provider
  // and an identity token that the REST side accepts.
  Result<std::pair<std::string, std::string>> NewTokens(const std::string& username) {
    // The identity token comes first because it can fail: on an error no access token has been
    // stored that nobody would receive.
    Result<std::string> idToken = users.issueToken(username);
    if (!idToken) return std::unexpected(idToken.error());
    std::string access = RandomToken();
    {
      std::lock_guard lock(mutex);
      // Only the hash stays here. The token itself leaves with the return value and cannot be read
      // back later.
      accessTokens[HashToken(access)] = username;
    }
    return std::pair{std::move(access), std::move(*idToken)};
  }

  // The token answer for a user who has just proved who they are.
  void IssueTokens(httplib::Response& res, const std::string& username) {
    auto tokens = NewTokens(username);
    if (!tokens) {
      // The user has already been accepted at this point, so a failure is the server's and answers
      // 500, not as a refused grant.
      OAuthError(res, 500, "server_error", tokens.error().message);
      return;
    }
    Json(res, 200,
         {{"access_token", tokens->first},
          {"id_token", tokens->second},
          {"scope", "openid"},
          {"expires_in", 86400},
          {"token_type", "Bearer"}});
  }

  // The /userinfo profile of a user, with the members a test set for them.
  nlohmann::json ProfileOf(const IdentityUser& user) {
    return controls.WithProfileOverrides(user.username, {{"sub", "auth0|" + user.username},
                                                         {"username", user.username},
                                                         {"nickname", user.nickname},
                                                         {"name", user.username},
                                                         {"email", user.username + "@example.com"},
                                                         {"email_verified", true}});
  }

  // Sends the browser back to the client with a fresh code and the client's state.
  void RedirectWithCode(httplib::Response& res, const std::string& username,
                        const httplib::Request& req) {
    // Callers must have had AuthorizeRefusal accept the request first: this sends a code to
    // whatever redirect_uri the request names.
    const std::string redirectURI = req.get_param_value("redirect_uri");
    // An optional keeps a missing state apart from an empty one: an empty state goes back to the
    // client, a missing one is not made up.
    std::optional<std::string> state;
    if (req.has_param("state")) state = req.get_param_value("state");
    std::string code = RandomToken();
    {
      std::lock_guard lock(mutex);
      // The redirect URI and the challenge are stored with the grant because the token request
      // comes separately, and CodeGrant holds it to both.
      codes[HashToken(code)] =
          Grant{username, options.clientID, redirectURI, req.get_param_value("code_challenge"),
                std::chrono::steady_clock::now() + kCodeLifetime};
    }
    std::map<std::string, std::string> query = {{"code", code}};
    if (state) query["state"] = *state;
    res.set_redirect(redirectURI + (redirectURI.find('?') == std::string::npos ? "?" : "&") +
                         EncodeFormFields(query),
                     302);
  }

  // Checks what /authorize was asked; the text of the refusal otherwise.
  std::optional<std::string> AuthorizeRefusal(const httplib::Request& req) {
    // A missing parameter reads as an empty string, so it fails these comparisons like a wrong one
    // and needs no check of its own.
    if (req.get_param_value("response_type") != "code") return "Unsupported response_type";
    if (!SameSecret(req.get_param_value("client_id"), options.clientID)) return "Unknown client";
    if (!RegisteredRedirect(req.get_param_value("redirect_uri"))) {
      return "The redirect_uri is not one registered for this client";
    }
    // Codes go only to a client that can prove, at the exchange, that it asked for them.
    if (req.get_param_value("code_challenge_method") != "S256" ||
        !S256Challenge(req.get_param_value("code_challenge"))) {
      return "PKCE is required: code_challenge (S256) and code_challenge_method=S256";
    }
    return std::nullopt;
  }

  // The login page, carrying the authorization request's parameters along to its form.
  static std::string LoginPageFor(const httplib::Request& req, const std::string& message) {
    // The form's POST goes through AuthorizeRefusal again and then RedirectWithCode, and both read
    // these parameters from it. One left out of this list would be lost between showing the page
    // and the login.
    std::map<std::string, std::string> hidden;
    for (const char* name : {"response_type", "client_id", "redirect_uri", "state",
                             "code_challenge", "code_challenge_method"}) {
      // Absent parameters stay absent, so that a request without state does not come back with an
      // empty one.
      if (req.has_param(name)) hidden[name] = req.get_param_value(name);
    }
    return LoginPage(hidden, message);
  }

  void Authorize(const httplib::Request& req, httplib::Response& res) {
    controls.Record(req);
    // Both the GET and the form's POST are checked, since the hidden fields come back from the
    // browser and may have changed. A refusal is shown as text instead of being sent to
    // redirect_uri, which may be the very thing refused.
    if (std::optional<std::string> refusal = AuthorizeRefusal(req)) {
      res.status = 400;
      res.set_content(*refusal, "text/plain");
      return;
    }
    std::string approve = controls.AutoApprovedUser();
    if (req.method == "GET") {
      // A name the user store does not know falls through to the login page, so no code is made
      // for a user who does not exist.
      if (!approve.empty() && users.find(approve)) {
        RedirectWithCode(res, approve, req);
        return;
      }
      res.set_content(LoginPageFor(req, ""), "text/html; charset=utf-8");
      return;
    }
    // Only the form's POST gets here. Auto-approval plays no part in it; the password decides.
    std::string username = req.get_param_value("username");
    if (!CheckPassword(username, req.get_param_value("password"))) {
      res.status = 403;
      // The page is built from the same request, so its hidden fields survive a wrong password and
      // the user can just try again.
      res.set_content(LoginPageFor(req, "Wrong email or password."), "text/html; charset=utf-8");
      return;
    }
    RedirectWithCode(res, username, req);
  }

  // Whether the request's HTTP Basic credentials are the registered client's.
  bool BasicClientAuthenticated(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    if (!header.starts_with("Basic ")) return false;
    std::optional<std::string> decoded = DecodeBase64(header.substr(6));
    if (!decoded) return false;
    // The split is at the first colon, so a secret may contain colons: "app:a:b" gives the id
    // "app" and the secret "a:b".
    std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    // Both comparisons are made before they are combined. With && between the calls, a wrong id
    // would skip the second one and answer sooner than a wrong secret.
    bool id = SameSecret(decoded->substr(0, colon), options.clientID);
    bool secret = SameSecret(decoded->substr(colon + 1), options.clientSecret);
    return id && secret;
  }

  void CodeGrant(const httplib::Request& req, httplib::Response& res) {
    // The client and the grant type are checked before the code is looked up, because the lookup
    // uses the code up: a caller without the client's credentials cannot spend somebody's code.
    if (!BasicClientAuthenticated(req)) {
      res.set_header("WWW-Authenticate", "Basic realm=\"nimbo-emulator\"");
      OAuthError(res, 401, "invalid_client", "Client authentication failed");
      return;
    }
    std::string grantType = req.get_param_value("grant_type");
    if (grantType != "authorization_code") {
      OAuthError(res, 400, "unsupported_grant_type", "Unsupported grant type: " + grantType);
      return;
    }
    std::optional<Grant> grant;
    {
      std::lock_guard lock(mutex);
      // A code is good for one exchange, whatever its outcome.
      if (auto it = codes.find(HashToken(req.get_param_value("code"))); it != codes.end()) {
        // The grant is copied out and erased under one lock, so two exchanges of the same code
        // cannot both find it. The checks below work on the copy.
        grant = it->second;
        codes.erase(it);
      }
    }
    // An unknown code, a used one and an expired one get the same answer. Expiry is looked at
    // here, after the code has been removed.
    if (!grant || grant->expires < std::chrono::steady_clock::now()) {
      OAuthError(res, 403, "invalid_grant", "Invalid authorization code");
      return;
    }
    // The URI is compared as plain text with the one sent to /authorize; being another registered
    // URI is not enough.
    if (grant->clientID != options.clientID ||
        grant->redirectURI != req.get_param_value("redirect_uri")) {
      OAuthError(res, 403, "invalid_grant",
                 "The redirect_uri does not match the one of the authorization request");
      return;
    }
    // The code is gone whatever the verifier: a guessed verifier gets one try per login.
    if (!req.has_param("code_verifier")) {
      OAuthError(res, 400, "invalid_request", "The code_verifier is missing");
      return;
    }
    // The verifier is hashed the way the client made its challenge, and the results are compared.
    // The stored challenge is never empty, since S256Challenge let only 43-character ones through.
    if (!SameSecret(PkceChallengeS256(req.get_param_value("code_verifier")),
                    grant->codeChallenge)) {
      OAuthError(res, 403, "invalid_grant",
                 "The code_verifier does not match the code_challenge of the authorization "
                 "request");
      return;
    }
    IssueTokens(res, grant->username);
  }

  void PasswordRealmGrant(const httplib::Request& req, httplib::Response& res) {
    Result<nlohmann::json> body = ParseJsonObject(req.body);
    if (!body) {
      OAuthError(res, 400, "invalid_request",
                 "The body is not a JSON object: " + body.error().message);
      return;
    }
    auto text = [&body](std::string_view key) { return TextMemberOr(*body, key); };
    // In this grant the client's credentials are members of the JSON body, not an Authorization
    // header.
    if (!SameSecret(text("client_id"), options.clientID) ||
        !SameSecret(text("client_secret"), options.clientSecret)) {
      OAuthError(res, 401, "access_denied", "Unauthorized");
      return;
    }
    if (text("grant_type") != options.grantType) {
      OAuthError(res, 400, "unsupported_grant_type",
                 "Unsupported grant type: " + text("grant_type"));
      return;
    }
    if (text("realm") != kRealm) {
      OAuthError(res, 400, "invalid_request", "Unknown realm: " + text("realm"));
      return;
    }
    // The password comes last, so the user store is not asked on behalf of a wrong client, grant
    // type or realm.
    if (!CheckPassword(text("username"), text("password"))) {
      OAuthError(res, 403, "invalid_grant", "Wrong email or password.");
      return;
    }
    IssueTokens(res, text("username"));
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    // A prefix test, so "application/json; charset=utf-8" counts as JSON too. Every other content
    // type, or none, is handled as a form.
    bool json = req.get_header_value("Content-Type").starts_with("application/json");
    std::string grantType;
    if (json) {
      // This parse serves the record alone. A body that does not parse is recorded without a grant
      // type, and PasswordRealmGrant parses it again to answer the error.
      if (Result<nlohmann::json> body = ParseJsonObject(req.body)) {
        grantType = TextMemberOr(*body, "grant_type");
      }
    } else {
      grantType = req.get_param_value("grant_type");
    }
    // Recording comes before the armed answer, so a test also sees the requests that got one.
    controls.Record(req, grantType);
    // An armed answer goes out before anything is checked or used up. After an armed 500, say, the
    // client can retry with the same code and still get its tokens.
    if (controls.AnswerWithArmedTokenAnswer(res)) return;
    if (json) {
      PasswordRealmGrant(req, res);
    } else {
      CodeGrant(req, res);
    }
  }

  void UserInfo(const httplib::Request& req, httplib::Response& res) {
    controls.Record(req);
    std::string header = req.get_header_value("Authorization");
    std::optional<std::string> username;
    if (header.starts_with("Bearer ")) {
      // The lock ends with this if block, before the user store and the controls, which have a
      // mutex of their own, are called.
      std::lock_guard lock(mutex);
      if (auto it = accessTokens.find(HashToken(header.substr(7))); it != accessTokens.end()) {
        username = it->second;
      }
    }
    if (!username) {
      res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      OAuthError(res, 401, "invalid_token", "The access token is not valid");
      return;
    }
    // The token maps to a name alone, so the user is looked up afresh: the profile shows the
    // nickname as it is now, and a user removed since the login is refused.
    std::optional<IdentityUser> user = users.find(*username);
    if (!user) {
      OAuthError(res, 401, "invalid_token", "The user of this access token is gone");
      return;
    }
    Json(res, 200, ProfileOf(*user));
  }
};

IdentityService::IdentityService(IdentityUsers users, IdentityOptions options)
    : state_(std::make_unique<State>(std::move(users), std::move(options))) {}

// Defined here because State is complete only in this source file, and destroying the unique_ptr
// needs the complete type.
IdentityService::~IdentityService() = default;

std::span<const Route<IdentityService::State>> IdentityService::Routes() {
  // GET and POST on /authorize share one handler, which tells them apart by the request's method.
  static constexpr Route<State> kRoutes[] = {
      {.method = Method::kGet,
       .path = "/authorize?response_type=code&client_id&redirect_uri&state&code_challenge&"
               "code_challenge_method=S256",
       .pattern = "/authorize",
       .help = "a login page (or, with --auto-approve, a redirect at once) that sends the browser "
               "to redirect_uri?code=C&state=S; redirect_uri must be one registered (the "
               "client's http://localhost:15900, the website's callback), matched exactly, and "
               "PKCE (S256) is required",
       .handler = &State::Authorize},
      {.method = Method::kPost,
       .path = "/authorize",
       .pattern = "/authorize",
       .help = "the login page's form: a good password redirects as above, a wrong one shows the "
               "page again (403)",
       .handler = &State::Authorize},
      {.method = Method::kPost,
       .path = "/oauth/token",
       .pattern = "/oauth/token",
       .help = "a form with HTTP Basic client authentication: the authorization-code grant "
               "(single-use code, redirect_uri as at /authorize, the code_verifier of its "
               "code_challenge); JSON: the password-realm grant, "
               R"(a wrong password answering 403 {"error","error_description"}. The id_token it )"
               "issues is a REST API bearer token of the user",
       .handler = &State::Token},
      {.method = Method::kGet,
       .path = "/userinfo",
       .pattern = "/userinfo",
       .help = R"(the profile for "Authorization: Bearer ACCESS_TOKEN")",
       .handler = &State::UserInfo},
  };
  return kRoutes;
}

Result<IdentitySignIn> IdentityService::SignIn(const std::string& username) {
  // The lookup comes before any token is made, and ProfileOf needs the user it finds.
  std::optional<IdentityUser> user = state_->users.find(username);
  if (!user) return Fail("no such user: " + username);
  auto tokens = state_->NewTokens(username);
  if (!tokens) return std::unexpected(tokens.error());
  // NewTokens has stored the access token, so it works at /userinfo like one from a browser login.
  // The sign-in itself does not appear in the request record.
  return IdentitySignIn{tokens->first, tokens->second, state_->ProfileOf(*user)};
}

void IdentityService::AddRedirectURIs(const std::vector<std::string>& uris) {
  // Handlers may be searching the list in RegisteredRedirect at this moment. The new URIs join the
  // ones already there, and adding one twice makes no difference.
  std::lock_guard lock(state_->mutex);
  state_->options.redirectURIs.insert(state_->options.redirectURIs.end(), uris.begin(), uris.end());
}

void IdentityService::Mount(httplib::Server& server, TestControls controls) {
  // The handlers work on *state_ itself, so this service has to outlive the server's handling of
  // requests.
  MountRoutes(server, *state_, Routes());
  MountControlRoutes(server, state_->controls, ControlRoutes(), controls);
}

std::span<const ControlRoute<IdentityTestControls>> IdentityService::ControlRoutes() {
  return IdentityTestControls::Routes();
}

}  // namespace nimbo::emulator
