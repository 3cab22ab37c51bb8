// Text from users and models written into the pages the emulator serves.
#pragma once

#include <string>
#include <string_view>

namespace nimbo::emulator {

/// The text as HTML character data or a quoted attribute value: & < > " ' written as character
/// references, every other byte as it is.
std::string HtmlEscape(std::string_view text);

}  // namespace nimbo::emulator
