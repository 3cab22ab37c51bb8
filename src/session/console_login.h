// The console login: user name and password typed on the terminal, traded at the identity
// provider through its password-realm grant.
#pragma once

#include <string>
#include <string_view>

#include "cli/console.h"
#include "session/identity_client.h"
#include "session/user_config.h"
#include "util/error.h"

namespace nimbo {

/// Asks for user name and password on standard input and stores the session in file. Every
/// failure is returned with the session file untouched.
Result<> RunConsoleLoginFlow(const UserConfigFile& file, const DebugLog& debug);

/// The user name in a typed line: blanks at the start skipped, ending at the next blank.
std::string FirstWord(std::string_view line);

/// The password-realm token request: eight members in a fixed order, written by the JSON writer
/// so that quotes, backslashes and control characters in what was typed are escaped. Fails, without
/// showing what was typed, when the user name or password is not valid UTF-8.
Result<std::string> TokenRequestBody(const AuthSettings& auth, const std::string& username,
                                     const std::string& password);

/// The tokens in the token endpoint's answer (status and body) to the password-realm grant. A
/// redirect is refused (the password goes nowhere else), and a body that is no JSON is an error
/// naming the status when that is outside 2xx; apart from that the status is not judged:
/// an "error" member is the refusal, shown by its "error_description" or its text; a success must
/// carry a text "access_token" and "id_token". No error quotes the body.
Result<ProviderTokens> DecodePasswordGrantAnswer(long status, const std::string& body);

}  // namespace nimbo
