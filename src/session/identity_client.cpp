/*
 * Sends the authorization-code and profile requests to the identity provider, reads the answers
 * and writes a finished login to the session file. The access token that ExchangeAuthorizationCode
 * returns is what FetchProfile needs, and StoreLogin takes both tokens together with the profile.
 * Each request function leaves the judging of the answer to a decoder that works on a plain status
 * and body, so the rules for answers can be exercised without a network. Nothing is kept between
 * calls here: the settings travel in an AuthSettings value and failures come back as a Result.
 */
#include "session/identity_client.h"

#include <openssl/sha.h>

#include <span>

#include "api/http.h"
#include "util/build_settings.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/run_time_settings.h"

namespace nimbo {

namespace {

std::string setting(RunTimeSetting variable, const char* fallback) {
  return NonEmptySetting(variable).value_or(fallback);
}

}  // namespace

AuthSettings GetAuthSettings() {
  // caFile is not named here and so keeps its empty default; a caller that wants its own CA bundle
  // sets it on the returned value.
  return AuthSettings{
      .domain = setting(RunTimeSetting::kAuthDomain, settings::kDefaultAuthDomain),
      .clientID = setting(RunTimeSetting::kAuthClientId, settings::kDefaultAuthClientID),
      .clientSecret =
          setting(RunTimeSetting::kAuthClientSecret, settings::kDefaultAuthClientSecret),
      .grantType = setting(RunTimeSetting::kAuthGrantType, settings::kDefaultAuthGrantType),
  };
}

std::string AuthURL(const AuthSettings& auth, const std::string& path) {
  return "https://" + auth.domain + path;
}

std::string ProviderRefusal(long status, const std::string& body) {
  // The status leads in every case: a 403 whose description is "Wrong code" reads "status 403:
  // Wrong code", and a 403 with an HTML page reads "status 403".
  std::string reason = "status " + std::to_string(status);
  auto answer = ParseJson(body);
  if (!answer) return reason;
  if (const std::string* description = TextMember(*answer, "error_description")) {
    return reason + ": " + ProviderText(*description);
  }
  if (const std::string* error = TextMember(*answer, "error")) {
    return reason + ": " + ProviderText(*error);
  }
  return reason;
}

std::string ProviderText(std::string_view text) { return VisibleExcerpt(text, kShownOutsideText); }

void FillUsername(nlohmann::json& profile) {
  // Indexing with a text key would throw on an array and turn a null into an object, so anything
  // but an object is left as it is.
  if (!profile.is_object()) return;
  if (auto name = profile.find("username"); name != profile.end() && !name->is_null()) return;
  auto nickname = profile.find("nickname");
  // The nickname is copied whatever its type. A null or a number stored here is not text, so the
  // session check later treats it as no user name.
  profile["username"] = nickname != profile.end() ? *nickname : nlohmann::json(nullptr);
}

Result<> StoreLogin(const UserConfigFile& file, const nlohmann::json& idToken,
                    const std::string& accessToken, nlohmann::json profile, const DebugLog& debug) {
  // Must come before the profile is moved into the update below; it changes this function's own
  // copy.
  FillUsername(profile);
  debug.Print("User configPath = " + file.path());
  auto stored = file.Update(nlohmann::json{
      {"JWT", idToken}, {"AccessToken", accessToken}, {"profile", std::move(profile)}});
  if (!stored) return std::unexpected(stored.error());
  // What the replaced file held is gone: the user hears where it was broken, never what it held.
  if (stored->replacedUnreadable) {
    // The new login is already stored at this point, so the notice does not turn the result into a
    // failure.
    WriteStdout("Error: " + stored->replacedUnreadable->message + "\n");
  }
  return {};
}

std::string PkceChallengeS256(std::string_view codeVerifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(codeVerifier.data()), codeVerifier.size(), digest);
  // The raw digest is encoded, not its hex text: 32 bytes are 256 bits, which at six bits a
  // character make 43 characters.
  return EncodeBase64Url(std::span<const unsigned char>(digest));
}

Result<ProviderTokens> ExchangeAuthorizationCode(const AuthSettings& auth, const std::string& code,
                                                 const std::string& redirectURI,
                                                 const std::string& codeVerifier) {
  HttpRequest request;
  request.method = "POST";
  request.url = AuthURL(auth, "/oauth/token");
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = EncodeFormFields({{"grant_type", "authorization_code"},
                                   {"code", code},
                                   {"redirect_uri", redirectURI},
                                   {"code_verifier", codeVerifier}});
  request.basic_user = auth.clientID;
  request.basic_password = auth.clientSecret;
  request.redirects = Redirects::kNever;
  request.ca_file = auth.caFile;
  Result<HttpResponse> response = Perform(request);
  if (!response) return std::unexpected(response.error());
  return DecodeCodeExchangeAnswer(response->status, response->body);
}

Result<ProviderTokens> DecodeCodeExchangeAnswer(long status, const std::string& body) {
  // The status is judged before the body, so a 302 or a 500 counts as a refusal even if its body
  // holds tokens.
  if (status < 200 || status > 299) {
    return Fail("Cannot fetch token: " + ProviderRefusal(status, body));
  }
  auto answer = ParseJson(body);
  if (!answer || !answer->is_object()) {
    return Fail("Cannot fetch token: the answer is not a JSON object");
  }
  const std::string* access = TextMember(*answer, "access_token");
  if (access == nullptr) return Fail("Cannot fetch token: the answer holds no access token");
  // Starts with a null identity token, which stays when "id_token" is missing or not text.
  // DecodePasswordGrantAnswer, by contrast, fails in that case.
  ProviderTokens tokens{*access, nullptr};
  if (const std::string* id = TextMember(*answer, "id_token")) tokens.idToken = *id;
  return tokens;
}

Result<nlohmann::json> FetchProfile(const AuthSettings& auth, const std::string& accessToken) {
  HttpRequest request;
  request.method = "GET";
  request.url = AuthURL(auth, "/userinfo");
  request.headers = {"Authorization: Bearer " + accessToken, "Accept: application/json"};
  request.redirects = Redirects::kNever;
  request.ca_file = auth.caFile;
  Result<HttpResponse> response = Perform(request);
  if (!response) return std::unexpected(response.error());
  return DecodeProfileAnswer(response->status, response->body);
}

Result<nlohmann::json> DecodeProfileAnswer(long status, const std::string& body) {
  if (status < 200 || status > 299) {
    return Fail("Cannot fetch the user profile: " + ProviderRefusal(status, body));
  }
  auto profile = ParseJson(body);
  if (!profile) return Fail("Cannot read the user profile: " + profile.error().message);
  // FillUsername would leave an array or a text without a user name, and it would then be stored
  // as the profile.
  if (!profile->is_object()) return Fail("Cannot read the user profile: it is not a JSON object");
  return profile;
}

}  // namespace nimbo
