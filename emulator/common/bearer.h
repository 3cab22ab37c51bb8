// The bearer tokens of the REST API and the Git hosting: "Authorization: Bearer TOKEN", where
// TOKEN is one the store holds for a user.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

#include "common/store.h"
#include "util/error.h"

namespace nimbo::emulator {

/// The user whose token req carries; nothing when it carries no bearer token, or one nobody holds.
Result<std::optional<std::string>> BearerUser(Store& store, const httplib::Request& req);

/// Whether req carries a token of user. Otherwise it answers req itself: 401 with
/// "WWW-Authenticate: Bearer" when it carries no token that anybody holds, 403 when the token is
/// another user's, 500 when the store fails.
bool AdmitUser(Store& store, const std::string& user, const httplib::Request& req,
               httplib::Response& res);

}  // namespace nimbo::emulator
