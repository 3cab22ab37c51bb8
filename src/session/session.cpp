#include "session/session.h"

#include "util/build_settings.h"
#include "util/json.h"

namespace nimbo {

namespace {

constexpr const char* kPleaseLogin = "Please login first. Run \"nimbo login\".";

}  // namespace

Result<Session> CheckLogin(const ServiceAddresses& addresses, const UserConfigFile& file) {
  if (!file.Exists()) return Fail(kPleaseLogin);
  auto config = file.Load();
  if (!config) return Fail("Error: " + config.error().message + "\n" + kPleaseLogin);
  // A file that a login did not write whole (no token or no user name) is no session: asking the
  // service with it could only be refused.
  const std::string* token = TextMember(*config, "JWT");
  const std::string* username = UsernameOf(*config);
  if (token == nullptr || token->empty() || username == nullptr || username->empty()) {
    return Fail(kPleaseLogin);
  }

  Session session{addresses, *username, MasterAPI(addresses.api, *username, *token)};
  const std::string unable = std::string("Unable to connect to ") + settings::kServiceDomain;
  auto answer = session.api.ping();
  if (!answer) return Fail(unable + ":  " + answer.error().message + "\n" + unable);
  if (*answer == PingAnswer::kServiceUnavailable) return Fail(unable);
  if (*answer != PingAnswer::kSignedIn) return Fail(kPleaseLogin);
  return session;
}

}  // namespace nimbo
