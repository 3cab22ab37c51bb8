// Reading JSON from outside the program (the session file, the service, the identity provider)
// the same way everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nimbo {

/// The deepest nesting of arrays and objects that ParseJson reads.
inline constexpr std::size_t kMaxJsonDepth = 512;

/// Parses text as one JSON value, nested at most kMaxJsonDepth levels deep. The error says where
/// the text stops being JSON ("line 1, column 8") and why, without quoting the text: it may hold
/// tokens.
Result<nlohmann::json> ParseJson(std::string_view text);

/// The text member `key` of a JSON object; null when value is not an object, or the member is
/// missing or not text.
const std::string* TextMember(const nlohmann::json& value, std::string_view key);

/// Compact JSON text of value; fails, without quoting the offending bytes, when a text in it is
/// not valid UTF-8.
Result<std::string> DumpJson(const nlohmann::json& value);

}  // namespace nimbo
