/*
 * Decides whether a request may act for a user: the token is cut from the Authorization header,
 * the store looks up its owner, and that owner is compared with the user. A refusal stays plain
 * data until AdmitUser writes it into the response.
 */
#include "common/bearer.h"

#include "common/answers.h"

namespace nimbo::emulator {

std::string_view BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  // The match is exact, case included: "bearer abc" yields an empty view, just as "Bearer "
  // without a token does.
  if (!authorization.starts_with(kScheme)) return {};
  return authorization.substr(kScheme.size());
}

Result<std::optional<std::string>> BearerUser(Store& store, const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  // The view points into header, so header must outlive it.
  const std::string_view token = BearerToken(header);
  if (token.empty()) return std::optional<std::string>();
  return store.UserForToken(std::string(token));
}

std::optional<BearerRefusal> RefuseBearer(const Result<std::optional<std::string>>& owner,
                                          const std::string& user) {
  // A failed lookup is ruled out first, because *owner may be read only on success.
  if (!owner) return BearerRefusal{500, owner.error().message, false};
  if (!*owner) {
    return BearerRefusal{401,
                         "unauthorized: this route needs \"Authorization: Bearer TOKEN\" with a "
                         "token of user " +
                             user,
                         true};
  }
  if (**owner != user) {
    return BearerRefusal{403, "forbidden: the bearer token is not one of user " + user, false};
  }
  return std::nullopt;
}

bool AdmitUser(Store& store, const std::string& user, const httplib::Request& req,
               httplib::Response& res) {
  const std::optional<BearerRefusal> refusal = RefuseBearer(BearerUser(store, req), user);
  if (!refusal) return true;
  if (refusal->challenge) res.set_header("WWW-Authenticate", std::string(kBearerChallenge));
  AnswerText(res, refusal->status, refusal->text);
  return false;
}

}  // namespace nimbo::emulator
