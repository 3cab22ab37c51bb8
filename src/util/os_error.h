// The texts of operating-system failures, in the form users know from other tools:
// "open nimbo.yml: no such file or directory".
#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// The reason for the errno value err, in lower case as the system's tools print it after a
/// colon: "no such file or directory".
std::string SystemErrorText(int err);

/// "OP PATH: reason" for the errno value err.
std::string PathError(std::string_view op, std::string_view path, int err);

}  // namespace nimbo
