// The identity provider's answers are outside input: its status and body go through the decoders
// of both login flows (the authorization-code and password-realm token answers) and of the
// profile, and a profile goes on to what a login stores (the user name filled in, the session's
// members written as JSON). The first two bytes are the status, the rest the body.
//
// Beside crashes and sanitizer reports, a find is an error that shows more than the login may
// show: the provider's texts reach the terminal escaped and cut, and no error quotes the body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "session/browser_login.h"
#include "session/console_login.h"
#include "session/identity_client.h"
#include "util/json.h"

namespace {

// The provider's texts are cut after 500 bytes, each shown in at most four (an escape "\xhh");
// the rest of an error is the login's own words.
constexpr std::size_t kLongestError = 4 * 500 + 200;

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "identity_answer_fuzzer: %s\n%s\n", what, detail.c_str());
  std::abort();
}

void CheckShown(const char* decoder, const std::string& message) {
  if (message.size() > kLongestError) Broken(decoder, "an error longer than the login shows");
  if (!fuzz::SafeForTerminal(message))
    Broken(decoder, "an error unfit for a terminal:\n" + message);
}

// What StoreLogin makes of a profile, short of the file.
void StoreProfile(nlohmann::json profile, const nimbo::ProviderTokens& tokens) {
  nimbo::FillUsername(profile);
  if (!profile.contains("username")) Broken("FillUsername", "no username member afterwards");
  const nlohmann::json members{
      {"JWT", tokens.idToken}, {"AccessToken", tokens.accessToken}, {"profile", profile}};
  (void)nimbo::DumpJson(members);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return -1;
  const long status = 100 + (data[0] * 256 + data[1]) % 500;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);

  CheckShown("ProviderRefusal", nimbo::ProviderRefusal(status, body));

  auto codeTokens = nimbo::DecodeCodeExchangeAnswer(status, body);
  if (!codeTokens) {
    CheckShown("DecodeCodeExchangeAnswer", codeTokens.error().message);
  } else if (!codeTokens->idToken.is_null() && !codeTokens->idToken.is_string()) {
    Broken("DecodeCodeExchangeAnswer", "an identity token that is neither text nor null");
  }

  auto passwordTokens = nimbo::DecodePasswordGrantAnswer(status, body);
  if (!passwordTokens) {
    CheckShown("DecodePasswordGrantAnswer", passwordTokens.error().message);
  } else if (!passwordTokens->idToken.is_string()) {
    Broken("DecodePasswordGrantAnswer", "a login without an identity token");
  }

  auto profile = nimbo::DecodeProfileAnswer(status, body);
  if (!profile) {
    CheckShown("DecodeProfileAnswer", profile.error().message);
    return 0;
  }
  if (!profile->is_object()) Broken("DecodeProfileAnswer", "a profile that is no object");
  // A login copies the profile and writes it, both once per level of nesting.
  if (fuzz::JsonDepth(*profile) > nimbo::kMaxJsonDepth) {
    Broken("DecodeProfileAnswer", "a profile nested deeper than JSON is read");
  }
  StoreProfile(*std::move(profile), codeTokens ? *codeTokens : nimbo::ProviderTokens{"a", "i"});
  return 0;
}
