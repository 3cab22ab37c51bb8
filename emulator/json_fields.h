// Reading the JSON bodies that reach the emulator: what a member holds when it has the expected
// kind, and nothing otherwise, so no handler throws on an odd body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbo::emulator {

/// text parsed as JSON when it is an object; nothing otherwise.
std::optional<nlohmann::json> ParseJsonObject(std::string_view text);

/// The member key of object when it is text; nothing when object is no object, lacks it or holds
/// another kind there.
std::optional<std::string> TextMember(const nlohmann::json& object, const char* key);
/// The same for an integer member that fits in 64 bits.
std::optional<std::int64_t> IntegerMember(const nlohmann::json& object, const char* key);
/// The same for a boolean member.
std::optional<bool> BooleanMember(const nlohmann::json& object, const char* key);

}  // namespace nimbo::emulator
