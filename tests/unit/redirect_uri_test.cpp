#include "identity/redirect_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbo::emulator {
namespace {

TEST(SameRedirectURI, MatchesSchemeHostPortAndPathExactly) {
  struct Case {
    std::string registered, requested;
    bool same;
  };
  const std::string client = "http://localhost:15900";
  const std::string site = "http://127.0.0.1:3000/signin/callback";
  const Case cases[] = {
      {client, "http://localhost:15900", true},
      {client, "http://localhost:15900/", true},  // an empty path is "/"
      {client, "HTTP://LocalHost:15900", true},   // scheme and host in any case
      {site, "http://127.0.0.1:3000/signin/callback", true},
      {"http://example.com/cb", "http://example.com:80/cb", true},
      {"https://example.com/cb", "https://example.com:443/cb", true},
      // Each part that differs.
      {client, "https://localhost:15900", false},
      {client, "http://127.0.0.1:15900", false},
      {client, "http://localhost:15901", false},
      {client, "http://localhost:1590", false},
      {client, "http://localhost:15900/cb", false},
      {client, "http://localhost:15900?next=x", false},
      {site, "http://127.0.0.1:3000/signin/callback/", false},
      {site, "http://127.0.0.1:3000/SIGNIN/callback", false},
      {site, "http://127.0.0.1:3000/signin/callback/../callback", false},
      {site, "http://127.0.0.1:3000/signin/callback?x=1", false},
      // What a prefix check lets through: another host behind user information, a longer name.
      {client, "http://localhost:1@evil.example/cb", false},
      {client, "http://localhost:15900@evil.example", false},
      {client, "http://localhost:15900.evil.example", false},
      {client, "http://localhost.:15900", false},
      // What a redirect URI must not hold at all.
      {client, "http://localhost:15900#fragment", false},
      {client, "http://localhost:15900/\\evil.example", false},
      {client, "http://localhost:15900/ x", false},
      {client, "http://localhost:15900/\r\nLocation: x", false},
      {client, "http://localhost:0", false},
      {client, "http://localhost:99999", false},
      {client, "http://localhost:", false},
      {client, "http://:15900", false},
      {client, "localhost:15900", false},
      {client, "javascript://localhost:15900", false},
      {client, "", false},
      // A registration that cannot be read matches nothing, not even itself.
      {"http://localhost:1@evil.example", "http://localhost:1@evil.example", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameRedirectURI(c.registered, c.requested), c.same)
        << c.registered << " against " << c.requested;
  }
}

TEST(ParseRedirectURI, TakesIPv6AddressesInBrackets) {
  std::optional<RedirectURIParts> parts = ParseRedirectURI("http://[::1]:3000/signin/callback");
  ASSERT_TRUE(parts);
  EXPECT_EQ(*parts, (RedirectURIParts{"http", "[::1]", 3000, "/signin/callback", ""}));
  EXPECT_FALSE(ParseRedirectURI("http://[::1:3000/"));
  EXPECT_FALSE(ParseRedirectURI("http://[evil.example]:3000/"));
}

}  // namespace
}  // namespace nimbo::emulator
