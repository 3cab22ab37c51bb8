// Comparing secrets (login states, client credentials, passwords).
#pragma once

#include <string>

namespace nimbo {

/// Whether a and b are equal, in a time that does not depend on where they differ, so that a
/// secret cannot be guessed a character at a time from answer times.
bool SameSecret(const std::string& a, const std::string& b);

}  // namespace nimbo
