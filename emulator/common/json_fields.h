// Reading the JSON bodies that reach the emulator, on top of util/json.h (ParseJson,
// TextMember): what a member holds when it has the expected kind, and nothing otherwise, so no
// handler throws on an odd body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/json.h"

namespace nimbo::emulator {

/// text parsed as a JSON object. The error says where the text stops being JSON ("invalid JSON
/// at line 1, column 8 (...)") or what it holds instead ("it is an array"), never quoting it.
Result<nlohmann::json> ParseJsonObject(std::string_view text);

/// The text member key of object; fallback when object is no object, lacks it or holds another
/// kind there.
std::string TextMemberOr(const nlohmann::json& object, std::string_view key,
                         std::string_view fallback = "");
/// The integer member key of object when it fits in 64 bits; nothing when object is no object,
/// lacks it or holds another kind there.
std::optional<std::int64_t> IntegerMember(const nlohmann::json& object, std::string_view key);
/// The integer member key of object, checked against [min, max]: nothing when object lacks it or
/// holds no number there; fails with "KEY must be a whole number from MIN to MAX" for any other
/// number (a fraction, or one out of range).
Result<std::optional<std::int64_t>> IntegerMemberIn(const nlohmann::json& object,
                                                    std::string_view key, std::int64_t min,
                                                    std::int64_t max);
/// The same for a boolean member.
std::optional<bool> BooleanMember(const nlohmann::json& object, std::string_view key);

}  // namespace nimbo::emulator
