// The bearer tokens of the REST API and the Git hosting: "Authorization: Bearer TOKEN", where
// TOKEN is one the store holds for a user.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/store.h"
#include "util/error.h"

namespace nimbo::emulator {

/// The token of an Authorization header's value "Bearer TOKEN"; empty when it holds none.
std::string_view BearerToken(std::string_view authorization);

/// The user whose token req carries; nothing when it carries no bearer token, or one nobody holds.
Result<std::optional<std::string>> BearerUser(Store& store, const httplib::Request& req);

/// Why a request whose bearer token belongs to `owner` (nothing: no token anybody holds) may not
/// use a route of `user`: 401 with a challenge when it has no such token, 403 when the token is
/// another user's, 500 when the store failed to say; nothing when it may.
struct BearerRefusal {
  int status;
  std::string text;
  bool challenge;  // answered with "WWW-Authenticate: Bearer realm=..." (kBearerChallenge)
};
std::optional<BearerRefusal> RefuseBearer(const Result<std::optional<std::string>>& owner,
                                          const std::string& user);

/// The WWW-Authenticate header of a 401.
inline constexpr std::string_view kBearerChallenge = "Bearer realm=\"nimbo-emulator\"";

/// Whether req carries a token of user. Otherwise it answers req itself: 401 with
/// "WWW-Authenticate: Bearer" when it carries no token that anybody holds, 403 when the token is
/// another user's, 500 when the store fails.
bool AdmitUser(Store& store, const std::string& user, const httplib::Request& req,
               httplib::Response& res);

}  // namespace nimbo::emulator
