/*
 * Plays an OAuth identity provider for the login flows. A browser login goes through Authorize,
 * which stores a one-time code, and then through Token and CodeGrant, which spend it; a password
 * login goes from Token to PasswordRealmGrant. Both end in IssueTokens, whose access token
 * UserInfo later maps back to the user. Codes, tokens, overrides and the request record live in
 * State's memory behind one mutex, so they end with the process, and the control routes change
 * them for tests. EnsureIdentityCertificates stands apart and writes the CA and server certificate
 * files.
 */
#include "identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <httplib.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <nlohmann/json.hpp>

#include "util/secret.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

// The one realm the password grant accepts, compared exactly.
constexpr const char* kRealm = "Username-Password-Authentication";
// Codes live as long as a user takes to be sent back from the login page, no longer.
constexpr auto kCodeLifetime = std::chrono::minutes(5);

// ---- certificates --------------------------------------------------------------------------

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using FilePtr = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

Result<KeyPtr> NewKey() {
  // The deleter is handed over here because the alias fixes only its type.
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Fail("Cannot generate a key for the identity provider");
  return key;
}

// A certificate for key, signed by issuerKey; a self-signed one when issuer is null.
Result<CertPtr> NewCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                               EVP_PKEY* issuerKey,
                               const std::vector<std::pair<int, const char*>>& extensions) {
  CertPtr cert(X509_new(), X509_free);
  BignumPtr serial(BN_new(), BN_free);
  // The version field counts from zero, so 2 means version 3, which extensions require. The serial
  // has at most 127 bits, within the 20 octets allowed. Validity starts a day in the past, so a
  // client whose clock runs slow still accepts the certificate, and ends after 3650 days.
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return Fail("Cannot make a certificate for the identity provider");
  }
  X509_NAME* subject = X509_get_subject_name(cert.get());
  // The first -1 lets OpenSSL measure the string, the second appends the entry, and 0 starts a new
  // name component.
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Comes after the subject is filled in, because a self-signed certificate copies its own subject
  // as issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Extension values such as "hash" and "keyid:always" are computed from the certificates in this
  // context, so the public key has to be set before the loop below.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr,
                 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return Fail("Cannot make a certificate extension");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing goes last because the signature covers everything set above. X509_sign returns the
  // signature's size, hence the comparison with 0 and not with 1.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
    return Fail("Cannot sign a certificate for the identity provider");
  }
  return cert;
}

Result<FilePtr> CreateFile(const fs::path& path, mode_t mode) {
  // open and not fopen, so that the file is created with the caller's mode: 0600 for the key, 0644
  // for certificates.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail("Cannot write " + path.string() + ": " + std::strerror(errno));
  // From here on fclose closes the descriptor too. Only when fdopen fails does it remain ours, and
  // it is closed by hand below.
  FilePtr file(fdopen(fd, "w"), std::fclose);
  if (!file) {
    close(fd);
    return Fail("Cannot write " + path.string());
  }
  return file;
}

Result<> WriteCertificate(const fs::path& path, X509* cert) {
  Result<FilePtr> file = CreateFile(path, 0644);
  if (!file) return std::unexpected(file.error());
  if (PEM_write_X509(file->get(), cert) != 1) return Fail("Cannot write " + path.string());
  return {};
}

Result<> WriteKey(const fs::path& path, EVP_PKEY* key) {
  Result<FilePtr> file = CreateFile(path, 0600);
  if (!file) return std::unexpected(file.error());
  // The null cipher and passphrase write the key unencrypted, so the server can load it without a
  // prompt; hence the 0600 mode above.
  if (PEM_write_PrivateKey(file->get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("Cannot write " + path.string());
  }
  return {};
}

// ---- small helpers ---------------------------------------------------------------------------

// Over 256 bits from OpenSSL's generator in unpadded base64url: codes, access tokens.
std::string RandomToken() {
  // With 64 characters, b & 63 picks each equally often, as four of the 256 byte values map to
  // each. 43 characters of 6 bits make 258 bits.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char bytes[43];
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();  // no randomness: nothing is safe
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b & 63];
  return out;
}

// Keeps the unreserved characters of URIs and encodes everything else byte by byte: "/" is 0x2F
// and becomes %2F. The unsigned char keeps bytes above 127 valid for isalnum and as indexes into
// kHex.
std::string PercentEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Quotes are escaped as well because LoginPage puts request values inside quoted attributes; a"b
// becomes a&quot;b there.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Collects 6 bits per character and emits a byte whenever 8 are there. "TWE=" brings 19, 22 and 4:
// after two characters "M" comes out with 4 bits left, after the third "a" with 2 left, and "="
// ends the loop. Any character outside the alphabet gives nullopt.
std::optional<std::string> Base64Decode(const std::string& text) {
  std::string out;
  unsigned int buffer = 0;
  int bits = 0;
  for (char c : text) {
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= 'a' && c <= 'z')
      value = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      value = c - '0' + 52;
    else if (c == '+')
      value = 62;
    else if (c == '/')
      value = 63;
    else if (c == '=')
      break;
    else
      return std::nullopt;
    // Older bits may fall off the top of the unsigned buffer; only the lowest `bits` of them still
    // count, at most 12.
    buffer = (buffer << 6) | static_cast<unsigned int>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  return out;
}

// A redirect URI this provider sends codes to: a loopback address over plain HTTP, which is
// what a command-line client registers (RFC 8252, section 7.3).
bool LoopbackRedirect(const std::string& uri) {
  for (const char* prefix : {"http://localhost:", "http://127.0.0.1:", "http://[::1]:"}) {
    if (uri.starts_with(prefix)) return true;
  }
  return false;
}

// Tokens and profiles are sent through here, so caches are told to keep nothing.
void Json(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

// The error and error_description members are the form OAuth clients expect of a failed token
// request.
void OAuthError(httplib::Response& res, int status, const std::string& error,
                const std::string& description) {
  Json(res, status, {{"error", error}, {"error_description", description}});
}

}  // namespace

// ---- the provider ----------------------------------------------------------------------------

struct IdentityService::State {
  // users and options are filled in by the constructor and only read afterwards, so they need no
  // lock.
  IdentityUsers users;
  IdentityOptions options;

  // What the login page settled, kept so that the exchange can be held against it.
  struct Grant {
    std::string username;
    std::string clientID;
    std::string redirectURI;
    // On the steady clock, so a change of the system time neither extends nor ends a code.
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mutex;  // guards everything below
  // An entry leaves the map on its first exchange, even a failed one.
  std::map<std::string, Grant> codes;
  std::map<std::string, std::string> accessTokens;         // token -> user name
  std::map<std::string, nlohmann::json> profileOverrides;  // user name -> members
  // Kept as a JSON array from the start, so an empty record is shown as [] and not as null.
  nlohmann::json requests = nlohmann::json::array();
  // When this names a known user, GET /authorize logs that user in without a page; empty means the
  // page is shown.
  std::string autoApprove;
  struct CannedAnswer {
    int status;
    std::string body;
  };
  std::optional<CannedAnswer> nextTokenAnswer;  // answers the next /oauth/token request

  // Takes the mutex itself, so a caller must not hold it: std::mutex cannot be locked twice by one
  // thread. grant_type is left out of the entry when empty.
  void Record(const httplib::Request& req, const std::string& grantType = "") {
    nlohmann::json entry = {{"method", req.method}, {"path", req.path}};
    if (!grantType.empty()) entry["grant_type"] = grantType;
    std::lock_guard lock(mutex);
    requests.push_back(std::move(entry));
  }

  std::string NewSecret() { return RandomToken(); }

  // An unknown user and a wrong password both give false, so the answers built on it do not tell
  // them apart.
  bool CheckPassword(const std::string& username, const std::string& password) {
    std::optional<IdentityUser> user = users.find(username);
    return user && SameSecret(user->password, password);
  }

  // The token answer for a user who has just proved who they are.
  void IssueTokens(httplib::Response& res, const std::string& username) {
    // The ID token comes first, since it can fail; no access token is stored then.
    Result<std::string> idToken = users.issueToken(username);
    if (!idToken) {
      OAuthError(res, 500, "server_error", idToken.error().message);
      return;
    }
    std::string access = NewSecret();
    {
      std::lock_guard lock(mutex);
      // The access token carries no data of its own: this entry is what lets UserInfo find the
      // user.
      accessTokens[access] = username;
    }
    Json(res, 200,
         {{"access_token", access},
          {"id_token", *idToken},
          {"scope", "openid"},
          {"expires_in", 86400},
          {"token_type", "Bearer"}});
  }

  // Sends the browser back to the client with a fresh code and the client's state.
  void RedirectWithCode(httplib::Response& res, const std::string& username,
                        const std::string& clientID, const std::string& redirectURI,
                        const std::optional<std::string>& state) {
    std::string code = NewSecret();
    {
      std::lock_guard lock(mutex);
      // Stored before the redirect is answered, as the client may return with the code at once.
      codes[code] =
          Grant{username, clientID, redirectURI, std::chrono::steady_clock::now() + kCodeLifetime};
    }
    std::string location = redirectURI + (redirectURI.find('?') == std::string::npos ? "?" : "&") +
                           "code=" + PercentEncode(code);
    // Returned only if the client sent one; it uses the value to match this answer to its own
    // request.
    if (state) location += "&state=" + PercentEncode(*state);
    res.set_redirect(location, 302);
  }

  // Checks what /authorize was asked; the text of the refusal otherwise.
  std::optional<std::string> AuthorizeRefusal(const httplib::Request& req) {
    if (req.get_param_value("response_type") != "code") return "Unsupported response_type";
    if (!SameSecret(req.get_param_value("client_id"), options.clientID)) return "Unknown client";
    if (!LoopbackRedirect(req.get_param_value("redirect_uri"))) {
      return "The redirect_uri is not a loopback address";
    }
    return std::nullopt;
  }

  // The form carries the request's parameters along as hidden fields, so the POST brings
  // everything Authorize needs and no login session has to be kept.
  std::string LoginPage(const httplib::Request& req, const std::string& message) {
    std::string page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>nimbo-emulator login</title>"
        "</head><body><h1>Log in to the nimbo emulator</h1>";
    if (!message.empty()) page += "<p><strong>" + HtmlEscape(message) + "</strong></p>";
    page += "<form method=\"post\" action=\"/authorize\">";
    for (const char* name : {"response_type", "client_id", "redirect_uri", "state"}) {
      // A missing parameter stays missing, so a client that sent no state gets none back.
      if (!req.has_param(name)) continue;
      page += std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" +
              HtmlEscape(req.get_param_value(name)) + "\">";
    }
    page +=
        "<p><label>User <input name=\"username\" autofocus></label></p>"
        "<p><label>Password <input name=\"password\" type=\"password\"></label></p>"
        "<p><button type=\"submit\">Log in</button></p></form></body></html>";
    return page;
  }

  void Authorize(const httplib::Request& req, httplib::Response& res) {
    // Recorded before any check, so refused requests are in the record too.
    Record(req);
    // Runs for the POST as well, because the hidden fields come back from the browser. The refusal
    // is answered here as text and not by a redirect, since the redirect_uri may be the very thing
    // refused.
    if (std::optional<std::string> refusal = AuthorizeRefusal(req)) {
      res.status = 400;
      res.set_content(*refusal, "text/plain");
      return;
    }
    std::optional<std::string> state;
    if (req.has_param("state")) state = req.get_param_value("state");
    std::string approve;
    {
      // Copied out under the lock, as a control route may change it meanwhile; the lock has to be
      // gone before RedirectWithCode takes it.
      std::lock_guard lock(mutex);
      approve = autoApprove;
    }
    if (req.method == "GET") {
      // An auto-approved name that is not a known user falls through to the login page.
      if (!approve.empty() && users.find(approve)) {
        RedirectWithCode(res, approve, options.clientID, req.get_param_value("redirect_uri"),
                         state);
        return;
      }
      res.set_content(LoginPage(req, ""), "text/html; charset=utf-8");
      return;
    }
    std::string username = req.get_param_value("username");
    // After a wrong password the page is built from this same request, so its hidden fields
    // survive and the user can try again.
    if (!CheckPassword(username, req.get_param_value("password"))) {
      res.status = 403;
      res.set_content(LoginPage(req, "Wrong email or password."), "text/html; charset=utf-8");
      return;
    }
    RedirectWithCode(res, username, options.clientID, req.get_param_value("redirect_uri"), state);
  }

  // Whether the request's HTTP Basic credentials are the registered client's.
  bool BasicClientAuthenticated(const httplib::Request& req) {
    std::string header = req.get_header_value("Authorization");
    if (!header.starts_with("Basic ")) return false;
    std::optional<std::string> decoded = Base64Decode(header.substr(6));
    if (!decoded) return false;
    // Splits at the first colon, so a secret may contain colons but an id may not: "app:a:b" is id
    // "app" with secret "a:b".
    std::size_t colon = decoded->find(':');
    if (colon == std::string::npos) return false;
    // Both comparisons run before they are combined, so a wrong id does not skip the check of the
    // secret.
    bool id = SameSecret(decoded->substr(0, colon), options.clientID);
    bool secret = SameSecret(decoded->substr(colon + 1), options.clientSecret);
    return id && secret;
  }

  void CodeGrant(const httplib::Request& req, httplib::Response& res) {
    // Client and grant type are checked before the code is looked up, so a request that fails on
    // either leaves the code unspent.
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
      // Lookup and removal share one hold of the lock, so of two simultaneous exchanges of a code
      // only one gets the grant.
      std::lock_guard lock(mutex);
      // A code is good for one exchange, whatever its outcome.
      if (auto it = codes.find(req.get_param_value("code")); it != codes.end()) {
        // Copied before the erase, which destroys the map's entry.
        grant = it->second;
        codes.erase(it);
      }
    }
    // Unknown, spent and expired codes get the same answer.
    if (!grant || grant->expires < std::chrono::steady_clock::now()) {
      OAuthError(res, 403, "invalid_grant", "Invalid authorization code");
      return;
    }
    // OAuth binds a code to the redirect_uri it was issued for. The strings must be identical: /cb
    // and /cb/ do not match.
    if (grant->clientID != options.clientID ||
        grant->redirectURI != req.get_param_value("redirect_uri")) {
      OAuthError(res, 403, "invalid_grant",
                 "The redirect_uri does not match the one of the authorization request");
      return;
    }
    IssueTokens(res, grant->username);
  }

  void PasswordRealmGrant(const httplib::Request& req, httplib::Response& res) {
    // With exceptions off, malformed JSON parses to a discarded value, which is no object either,
    // so it gets the same 400 as an array.
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object()) {
      OAuthError(res, 400, "invalid_request", "The body is not a JSON object");
      return;
    }
    // A missing member and one that is not a string both read as empty, so the checks below need
    // no case of their own for them.
    auto text = [&](const char* key) {
      auto it = body.find(key);
      return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // The client proves itself first, here with body members instead of the Basic header that
    // CodeGrant reads; the user's password is looked at last.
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
    if (!CheckPassword(text("username"), text("password"))) {
      OAuthError(res, 403, "invalid_grant", "Wrong email or password.");
      return;
    }
    IssueTokens(res, text("username"));
  }

  void Token(const httplib::Request& req, httplib::Response& res) {
    // The content type picks the flow: JSON is the password-realm grant, anything else is read as
    // a form with a code. Matching only the start allows a suffix such as "; charset=utf-8".
    bool json = req.get_header_value("Content-Type").starts_with("application/json");
    std::string grantType;
    if (json) {
      // Parsed here just to record the grant type, so unreadable JSON leaves it empty;
      // PasswordRealmGrant parses the body again and reports the error.
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_object() && body.contains("grant_type") && body["grant_type"].is_string()) {
        grantType = body["grant_type"];
      }
    } else {
      grantType = req.get_param_value("grant_type");
    }
    // Goes before the canned answer, so requests that get one are recorded too.
    Record(req, grantType);
    std::optional<CannedAnswer> canned;
    {
      std::lock_guard lock(mutex);
      // Takes the canned answer and clears it in one step, so just one request receives it even
      // when several arrive together.
      canned.swap(nextTokenAnswer);
    }
    // Skips all checks of credentials, and a code sent with the request stays unspent.
    if (canned) {
      res.status = canned->status;
      res.set_content(canned->body, "application/json");
      return;
    }
    if (json) {
      PasswordRealmGrant(req, res);
    } else {
      CodeGrant(req, res);
    }
  }

  void UserInfo(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    std::string header = req.get_header_value("Authorization");
    std::optional<std::string> username;
    // An empty object, so the loop over overrides does nothing for a user without any.
    nlohmann::json overrides = nlohmann::json::object();
    if (header.starts_with("Bearer ")) {
      // Token and override are looked up in one hold of the lock and copied, so the answer is
      // built without it.
      std::lock_guard lock(mutex);
      if (auto it = accessTokens.find(header.substr(7)); it != accessTokens.end()) {
        username = it->second;
        if (auto o = profileOverrides.find(*username); o != profileOverrides.end()) {
          overrides = o->second;
        }
      }
    }
    if (!username) {
      res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
      OAuthError(res, 401, "invalid_token", "The access token is not valid");
      return;
    }
    // Looked up afresh on each request, because the token names a user who may have been removed
    // since.
    std::optional<IdentityUser> user = users.find(*username);
    if (!user) {
      OAuthError(res, 401, "invalid_token", "The user of this access token is gone");
      return;
    }
    nlohmann::json profile = {{"sub", "auth0|" + user->username},
                              {"username", user->username},
                              {"nickname", user->nickname},
                              {"name", user->username},
                              {"email", user->username + "@example.com"},
                              {"email_verified", true}};
    // Members set to null in an override leave the answer: a provider that sends no
    // "username" is what the console flow's nickname rule is for.
    for (const auto& [key, value] : overrides.items()) {
      if (value.is_null()) {
        profile.erase(key);
      } else {
        // Replaces a default or adds a member the defaults do not have.
        profile[key] = value;
      }
    }
    Json(res, 200, profile);
  }

  // Control API for tests: the record of requests, the auto-approved user, profile overrides,
  // and an answer of the token endpoint that a real provider would seldom give.
  void Control(httplib::Server& svr) {
    // These handlers keep a pointer to this State, so it must exist for as long as the server may
    // call them.
    svr.Get("/_emulator/identity/requests",
            [this](const httplib::Request&, httplib::Response& res) {
              std::lock_guard lock(mutex);
              Json(res, 200, requests);
            });
    svr.Delete("/_emulator/identity/requests",
               [this](const httplib::Request&, httplib::Response& res) {
                 std::lock_guard lock(mutex);
                 requests = nlohmann::json::array();
                 res.status = 204;
               });
    svr.Post("/_emulator/identity/auto-approve", [this](const httplib::Request& req,
                                                        httplib::Response& res) {
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      // Evaluated left to right, so the member is only looked at once the body is known to be an
      // object that has it; the two handlers below rely on the same order.
      if (!body.is_object() || !body.contains("username") || !body["username"].is_string()) {
        res.status = 400;
        res.set_content("expected {\"username\": \"...\"} (\"\" for the login page)", "text/plain");
        return;
      }
      std::lock_guard lock(mutex);
      // Applies to later GET requests; a page already shown still asks for a password.
      autoApprove = body["username"];
      res.status = 204;
    });
    svr.Post(
        "/_emulator/identity/profile", [this](const httplib::Request& req, httplib::Response& res) {
          nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
          if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
              !body.contains("profile") || !body["profile"].is_object()) {
            res.status = 400;
            res.set_content("expected {\"username\": \"...\", \"profile\": {...}}", "text/plain");
            return;
          }
          std::lock_guard lock(mutex);
          // Replaces the user's earlier overrides as a whole and does not merge them; an empty
          // profile object brings the defaults back.
          profileOverrides[body["username"]] = body["profile"];
          res.status = 204;
        });
    svr.Post("/_emulator/identity/next-token-answer", [this](const httplib::Request& req,
                                                             httplib::Response& res) {
      nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
      if (!body.is_object() || !body.contains("status") || !body["status"].is_number_integer() ||
          !body.contains("body") || !body["body"].is_string()) {
        res.status = 400;
        res.set_content("expected {\"status\": N, \"body\": \"...\"}", "text/plain");
        return;
      }
      std::lock_guard lock(mutex);
      // A second call before the next token request replaces the first. The body is sent as given,
      // so a test may use text that is not valid JSON.
      nextTokenAnswer = CannedAnswer{body["status"].get<int>(), body["body"]};
      res.status = 204;
    });
  }
};

Result<IdentityCertificates> EnsureIdentityCertificates(const fs::path& dir) {
  // Absolute, so the paths stay right for a reader with another working directory.
  IdentityCertificates files{fs::absolute(dir) / "identity-ca.pem",
                             fs::absolute(dir) / "identity-cert.pem",
                             fs::absolute(dir) / "identity-key.pem"};
  std::error_code error;
  // A complete set is reused, so clients that trust the CA go on doing so after a restart. If one
  // file is missing, all three are made anew, and the new CA has to be trusted again.
  if (fs::exists(files.caFile, error) && fs::exists(files.certFile, error) &&
      fs::exists(files.keyFile, error)) {
    return files;
  }
  fs::create_directories(dir, error);
  if (error) return Fail("Cannot create " + dir.string() + ": " + error.message());

  // The CA's key signs the one server certificate and is then thrown away: nothing else can
  // ever be issued under this CA.
  Result<KeyPtr> caKey = NewKey();
  if (!caKey) return std::unexpected(caKey.error());
  Result<KeyPtr> serverKey = NewKey();
  if (!serverKey) return std::unexpected(serverKey.error());
  // Eight random characters give each CA a name of its own, so several of them can be told apart
  // in a trust store.
  std::string tag = RandomToken().substr(0, 8);
  // The null issuer makes it self-signed, with its own key as the signing key.
  Result<CertPtr> ca =
      NewCertificate(caKey->get(), "nimbo-emulator CA " + tag, nullptr, caKey->get(),
                     {{NID_basic_constraints, "critical,CA:TRUE"},
                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                      {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  Result<CertPtr> server =
      NewCertificate(serverKey->get(), "localhost", ca->get(), caKey->get(),
                     {{NID_basic_constraints, "critical,CA:FALSE"},
                      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                      {NID_ext_key_usage, "serverAuth"},
                      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                      {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::unexpected(server.error());
  // The CA goes last: its presence says the set is complete.
  if (Result<> r = WriteKey(files.keyFile, serverKey->get()); !r) return std::unexpected(r.error());
  // Each failed write returns at once, so the CA file is not written after a failed certificate.
  if (Result<> r = WriteCertificate(files.certFile, server->get()); !r) {
    return std::unexpected(r.error());
  }
  if (Result<> r = WriteCertificate(files.caFile, ca->get()); !r) return std::unexpected(r.error());
  return files;
}

IdentityService::IdentityService(IdentityUsers users, IdentityOptions options)
    : state_(std::make_unique<State>()) {
  state_->users = std::move(users);
  state_->options = std::move(options);
  // Read from state_, because the parameter has just been moved from. This is only the starting
  // value; the control route changes the copy and leaves options alone.
  state_->autoApprove = state_->options.autoApprove;
}

// Defined here, where State is complete, because unique_ptr cannot destroy a type that is only
// declared.
IdentityService::~IdentityService() = default;

void IdentityService::Mount(httplib::Server& svr) {
  // The handlers refer to State and not to the service object, but the service owns it, so it has
  // to outlive the server's use of these routes.
  State& state = *state_;
  auto authorize = [&state](const httplib::Request& req, httplib::Response& res) {
    state.Authorize(req, res);
  };
  // One handler for both methods; Authorize tells the page request from the submitted form by the
  // method.
  svr.Get("/authorize", authorize);
  svr.Post("/authorize", authorize);
  svr.Post("/oauth/token", [&state](const httplib::Request& req, httplib::Response& res) {
    state.Token(req, res);
  });
  svr.Get("/userinfo", [&state](const httplib::Request& req, httplib::Response& res) {
    state.UserInfo(req, res);
  });
  state.Control(svr);
}

}  // namespace nimbo::emulator
