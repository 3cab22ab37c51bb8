// The identity provider's login page: the HTML form a browser shows at /authorize.
#pragma once

#include <map>
#include <string>

namespace nimbo::emulator {

/// The page with a user and password form that posts back to /authorize, carrying hiddenFields
/// (the parameters of the authorization request) along; message, when not empty, stands above
/// the form. Every text from the request is HTML-escaped.
std::string LoginPage(const std::map<std::string, std::string>& hiddenFields,
                      const std::string& message);

}  // namespace nimbo::emulator
