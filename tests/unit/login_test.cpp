// What the integration tests cannot reach through a terminal or the emulator: bytes no one can
// type at a password prompt, and provider answers the emulator never gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "session/browser_login.h"
#include "session/console_login.h"
#include "session/identity_client.h"

namespace nimbo {
namespace {

AuthSettings TestAuth() {
  return AuthSettings{.domain = "idp.example.com:8443",
                      .clientID = "Client0Id",
                      .clientSecret = "client_secret_0",
                      .grantType = "http://auth0.com/oauth/grant-type/password-realm"};
}

TEST(TokenRequestBody, MembersInOrderWithTypedTextEscaped) {
  Result<std::string> body = TokenRequestBody(TestAuth(), "al\"ice", "p\\w\"\n\t\x01\x7f\xc3\xa9");
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"client_id":"Client0Id","client_secret":"client_secret_0",)"
                   R"("audience":"https://idp.example.com:8443/api/v2/",)"
                   R"("grant_type":"http://auth0.com/oauth/grant-type/password-realm",)"
                   R"("username":"al\"ice","password":"p\\w\"\n\t\u0001)"
                   "\x7f\xc3\xa9"
                   R"(","realm":"Username-Password-Authentication","scope":"openid"})");
}

TEST(TokenRequestBody, InvalidUTF8IsRefusedWithoutShowingTheInput) {
  Result<std::string> body = TokenRequestBody(TestAuth(), "alice", "se\xffret");
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message, "The user name or password is not valid UTF-8");
}

TEST(ProviderRefusal, NamesTheReasonButNeverEchoesTheBody) {
  struct Case {
    long status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {403, R"({"error":"invalid_grant","error_description":"Invalid authorization code"})",
       "status 403: Invalid authorization code"},
      {401, R"({"error":"invalid_client","error_description":7})", "status 401: invalid_client"},
      {400, R"({"error":{"code":1}})", "status 400"},
      {502, "<html>bad gateway, code=abc123</html>", "status 502"},
      {500, R"(["error"])", "status 500"},
      {404, "", "status 404"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProviderRefusal(c.status, c.body), c.expected) << c.body;
  }
}

TEST(NewLoginState, FreshUrlSafe256BitValues) {
  auto urlSafe = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Result<std::string> state = NewLoginState();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->size(), 43u);
    ASSERT_TRUE(std::ranges::all_of(*state, urlSafe)) << *state;
    seen.insert(*state);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace nimbo
