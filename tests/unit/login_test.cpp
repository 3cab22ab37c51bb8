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
      // What the provider wrote reaches a terminal: no control sequence gets through whole.
      {400, R"({"error_description":"\u001b]0;owned\u0007\u001b[2J"})",
       R"(status 400: \x1b]0;owned\x07\x1b[2J)"},
      {400, R"({"error":"bad\u009b2J\nrequest"})", "status 400: bad\\u009b2J\nrequest"},
      {400, R"({"error_description":")" + std::string(600, 'x') + "\"}",
       "status 400: " + std::string(500, 'x') + "... (100 more bytes)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProviderRefusal(c.status, c.body), c.expected) << c.body;
  }
}

TEST(FillUsername, TheNicknameStandsInForAMissingUserName) {
  struct Case {
    const char* profile;
    const char* filled;
  };
  const Case cases[] = {
      {R"({"nickname":"ally"})", R"({"nickname":"ally","username":"ally"})"},
      {R"({"nickname":"ally","username":null})", R"({"nickname":"ally","username":"ally"})"},
      {R"({"email":"a@example.com"})", R"({"email":"a@example.com","username":null})"},
      {R"({"nickname":"ally","username":"al"})", R"({"nickname":"ally","username":"al"})"},
      // A user name that is not text is the provider's to answer for; it is kept.
      {R"({"nickname":"ally","username":7})", R"({"nickname":"ally","username":7})"},
  };
  for (const Case& c : cases) {
    nlohmann::json profile = nlohmann::json::parse(c.profile);
    FillUsername(profile);
    EXPECT_EQ(profile.dump(), c.filled) << c.profile;
  }
}

TEST(BrowserCommands, ListOfCommandsWithTheAddressPlaced) {
  const std::string url = "https://idp.example.com/authorize?a=1&b=2";
  using Commands = std::vector<std::vector<std::string>>;
  struct Case {
    const char* setting;
    Commands commands;
  };
  const Case cases[] = {
      {"", {{"xdg-open", url}}},
      {" : :", {{"xdg-open", url}}},
      {"firefox", {{"firefox", url}}},
      {"firefox --new-window", {{"firefox", "--new-window", url}}},
      {"  w3m\t-o  x ", {{"w3m", "-o", "x", url}}},
      {"open --url=%s --now", {{"open", "--url=" + url, "--now"}}},
      {"twice %s%s", {{"twice", url + url}}},
      {"/opt/a b:lynx::sensible-browser %s",
       {{"/opt/a", "b", url}, {"lynx", url}, {"sensible-browser", url}}},
      // No shell: what a shell would read as syntax is a plain word.
      {"sh -c 'rm x'; $HOME", {{"sh", "-c", "'rm", "x';", "$HOME", url}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BrowserCommands(c.setting, url), c.commands) << c.setting;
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
