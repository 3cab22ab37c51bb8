// Small text helpers that several layers need, written once.
#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// The text without the white space (space, tab, line breaks, vertical tab, form feed) at its
/// start and end.
std::string Trim(std::string_view text);

/// The text with its first letter in lower case when it starts a capitalised word ("Connection
/// refused" gives "connection refused"; "EOF" and "eOF" stay), as a reason reads after a colon in
/// an error.
std::string LowerFirstLetter(std::string text);

}  // namespace nimbo
