// The texts of operating-system failures on a path, in the form users know from other tools:
// "open nimbo.yml: no such file or directory".
#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// "OP PATH: reason" for the errno value err, the reason in lower case as the system's tools
/// print it after a colon.
std::string PathError(std::string_view op, std::string_view path, int err);

}  // namespace nimbo
