// Small text helpers that several layers need, written once.
#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// The text without the white space (space, tab, line breaks, vertical tab, form feed) at its
/// start and end.
std::string Trim(std::string_view text);

}  // namespace nimbo
