#include "common/bearer.h"

#include "common/answers.h"

namespace nimbo::emulator {

Result<std::optional<std::string>> BearerUser(Store& store, const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kScheme = "Bearer ";
  if (!header.starts_with(kScheme) || header.size() == kScheme.size()) {
    return std::optional<std::string>();
  }
  return store.UserForToken(header.substr(kScheme.size()));
}

bool AdmitUser(Store& store, const std::string& user, const httplib::Request& req,
               httplib::Response& res) {
  Result<std::optional<std::string>> owner = BearerUser(store, req);
  if (!owner) {
    AnswerText(res, 500, owner.error().message);
    return false;
  }
  if (!*owner) {
    res.set_header("WWW-Authenticate", "Bearer realm=\"nimbo-emulator\"");
    AnswerText(res, 401,
               "unauthorized: this route needs \"Authorization: Bearer TOKEN\" with a "
               "token of user " +
                   user);
    return false;
  }
  if (**owner != user) {
    AnswerText(res, 403, "forbidden: the bearer token is not one of user " + user);
    return false;
  }
  return true;
}

}  // namespace nimbo::emulator
