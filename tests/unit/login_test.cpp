// What the integration tests cannot reach through a terminal or the emulator: bytes no one can
// type at a password prompt, and provider answers the emulator never gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <type_traits>

#include "session/browser_login.h"
#include "session/console_login.h"
#include "session/identity_client.h"

namespace nimbo {
namespace {

// The domain carries a port, so the audience and the authorize address built from it show that the
// port is kept. The expected strings below spell these values out, so changing one here means
// changing them too.
AuthSettings TestAuth() {
  return AuthSettings{.domain = "idp.example.com:8443",
                      .clientID = "Client0Id",
                      .clientSecret = "client_secret_0",
                      .grantType = "http://auth0.com/oauth/grant-type/password-realm"};
}

TEST(TokenRequestBody, MembersInOrderWithTypedTextEscaped) {
  // The user name holds a quote; the password holds a backslash, a quote, a newline, a tab, the
  // control byte 0x01, the byte 0x7f and the two UTF-8 bytes of one accented letter.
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
  // The byte 0xff occurs nowhere in valid UTF-8. The hex escape ends before the "r", which is no
  // hex digit, so exactly one bad byte stands inside the password.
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
  // The text description wins over the error code. A description that is not text, such as 7,
  // falls back to the code, and when neither is text only the status is left. Control characters
  // come out as visible escapes, though a newline stays. Long text is cut: of 600 bytes 500 are
  // shown and the other 100 are counted.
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

// What a decoder made of an answer: the tokens or profile as text, or "error " and the message.
template <class Decoded>
std::string Shown(const Result<Decoded>& decoded) {
  if (!decoded) return "error " + decoded.error().message;
  // The choice has to be made at compile time: an ordinary if would compile both branches for each
  // type, and a JSON profile has no accessToken member.
  if constexpr (std::is_same_v<Decoded, ProviderTokens>) {
    // The identity token is dumped as JSON, so a text token shows in quotes and a missing one as
    // null: `at "it"` against `at null`.
    return decoded->accessToken + " " + decoded->idToken.dump();
  } else {
    return decoded->dump();
  }
}

// The object is level 1, so 511 brackets reach level 512 and the next one is too deep. The five
// characters before the brackets put that one at column 5 + 512 = 517, the column the profile test
// expects.
const std::string kDeeplyNested =
    R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";

TEST(DecodeProfileAnswer, AJsonObjectIsTheProfileAndAnythingElseIsRefused) {
  struct Case {
    long status;
    std::string body, expected;
  };
  // The status is judged before the body: a 401 with a well-formed object is still an error. With
  // status 200, valid JSON of another kind and text that is no JSON at all get different messages.
  const Case cases[] = {
      {200, R"({"nickname":"ally"})", R"({"nickname":"ally"})"},
      {401, R"({"error":"invalid_token","error_description":"expired"})",
       "error Cannot fetch the user profile: status 401: expired"},
      {200, "[1]", "error Cannot read the user profile: it is not a JSON object"},
      {200, "",
       "error Cannot read the user profile: invalid JSON at line 1, column 1 (value - unexpected "
       "end of input; expected '[', '{', or a literal)"},
      // A login copies and writes the profile once per level of nesting: past the stack.
      {200, kDeeplyNested,
       "error Cannot read the user profile: invalid JSON at line 1, column 517 (nested deeper "
       "than 512 levels)"},
  };
  for (const Case& c : cases) {
    // The body is cut for the failure message, since the nested case is over 200,000 characters
    // long.
    EXPECT_EQ(Shown(DecodeProfileAnswer(c.status, c.body)), c.expected) << c.body.substr(0, 40);
  }
}

TEST(DecodeTokenAnswers, EachFlowTakesWhatItNeedsAndNeverShowsTheBody) {
  struct Case {
    long status;
    std::string body, code, password;  // what the code exchange and the password grant make of it
  };
  // One answer goes through both decoders, whose rules differ. The code exchange is content with
  // an access token and shows a missing identity token as null, while the password grant needs
  // both. An error member that is an object stops only the password grant, even with both tokens
  // beside it.
  const Case cases[] = {
      {200, R"({"access_token":"at","id_token":"it"})", R"(at "it")", R"(at "it")"},
      {200, R"({"access_token":"at"})", "at null",
       "error The identity provider's answer holds no identity token"},
      {200, R"({"id_token":"it"})", "error Cannot fetch token: the answer holds no access token",
       "error The identity provider's answer holds no access token"},
      {403, R"({"error":"invalid_grant","error_description":"Wrong email or password."})",
       "error Cannot fetch token: status 403: Wrong email or password.",
       "error Wrong email or password."},
      {200, R"({"error":{"code":1},"access_token":"at","id_token":"it"})", R"(at "it")",
       "error The identity provider refused the login"},
      {302, "", "error Cannot fetch token: status 302",
       "error The identity provider answered with a redirect (status 302); the password is sent "
       "to nowhere but its token endpoint"},
      {200, "access_token=at", "error Cannot fetch token: the answer is not a JSON object",
       "error Cannot read the identity provider's answer: it is not JSON"},
      {200, kDeeplyNested, "error Cannot fetch token: the answer is not a JSON object",
       "error Cannot read the identity provider's answer: it is not JSON"},
  };
  for (const Case& c : cases) {
    // Both expectations below share this trace, so a failure in either names the answer it came
    // from.
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(Shown(DecodeCodeExchangeAnswer(c.status, c.body)), c.code);
    EXPECT_EQ(Shown(DecodePasswordGrantAnswer(c.status, c.body)), c.password);
  }
}

TEST(FillUsername, TheNicknameStandsInForAMissingUserName) {
  struct Case {
    const char* profile;
    const char* filled;
  };
  // A missing user name and a null one are treated alike. With no nickname to copy, the member is
  // still added, as null. The expected texts list members alphabetically, because nlohmann::json
  // sorts its keys.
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
    // The profile is changed in place, so each case parses its own copy.
    FillUsername(profile);
    EXPECT_EQ(profile.dump(), c.filled) << c.profile;
  }
}

TEST(BrowserCommands, ListOfCommandsWithTheAddressPlaced) {
  // The address holds an "&", which a shell would take as syntax; here it has to stay inside a
  // single argument.
  const std::string url = "https://idp.example.com/authorize?a=1&b=2";
  using Commands = std::vector<std::vector<std::string>>;
  struct Case {
    const char* setting;
    Commands commands;
  };
  // Colons separate commands and blanks separate words. An empty command is dropped, and if none
  // is left xdg-open is used. Each %s is replaced by the address, even inside a word; a command
  // without one gets the address as its last word. So "lynx" becomes lynx plus the address, while
  // "sensible-browser %s" does not get it twice.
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

// The expected value is unpadded URL-safe base64 of a SHA-256 digest: 32 bytes make 43 characters,
// and a trailing "=" or a "+" in place of "-" would fail.
TEST(PkceChallengeS256, IsTheExampleOfItsDefinition) {
  // RFC 7636, appendix B.
  EXPECT_EQ(PkceChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(AuthorizeURL, CarriesTheStateThenThePkceChallenge) {
  // The whole text is compared, so the order of the parameters is fixed, and the redirect address
  // is expected with its colons and slashes unescaped.
  EXPECT_EQ(AuthorizeURL(TestAuth(), "http://localhost:15900", "S", "C"),
            "https://idp.example.com:8443/authorize?response_type=code&client_id=Client0Id&"
            "redirect_uri=http://localhost:15900&state=S&code_challenge=C&"
            "code_challenge_method=S256");
}

TEST(NewLoginState, FreshUrlSafe256BitValues) {
  auto urlSafe = [](char c) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // may have.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  };
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    Result<std::string> state = NewLoginState();
    ASSERT_TRUE(state);
    // Each base64 character holds 6 bits: 42 give 252, too few for 256 bits, so 43 are needed.
    // ASSERT ends the test at the first bad value instead of reporting up to a thousand.
    ASSERT_EQ(state->size(), 43u);
    ASSERT_TRUE(std::ranges::all_of(*state, urlSafe)) << *state;
    seen.insert(*state);
  }
  // The set drops duplicates, so a full count means that no value came twice.
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace nimbo
