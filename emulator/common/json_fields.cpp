/*
 * Reads typed members out of parsed JSON without throwing on a wrong kind. Member does the lookup
 * for the integer and boolean readers and turns both a non-object and a missing key into null, so
 * each of them has a single absent case before its type check. IntegerMemberIn builds on
 * IntegerMember to tell a number it must refuse from a member that isn't a number.
 */
#include "common/json_fields.h"

namespace nimbo::emulator {

namespace {

const nlohmann::json* Member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// "an array", "a number", ...: what a JSON value is, for an error that must not quote it.
std::string KindOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    // An object would land here too, but ParseJsonObject asks only about values that are not
    // objects.
    default:
      return "a number";
  }
}

}  // namespace

Result<nlohmann::json> ParseJsonObject(std::string_view text) {
  Result<nlohmann::json> value = ParseJson(text);
  if (!value) return value;
  if (!value->is_object()) return Fail("it is " + KindOf(*value));
  return value;
}

std::string TextMemberOr(const nlohmann::json& object, std::string_view key,
                         std::string_view fallback) {
  const std::string* text = TextMember(object, key);
  return text != nullptr ? *text : std::string(fallback);
}

std::optional<std::int64_t> IntegerMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  // The check is on the stored type, so 5.0, held as floating point, gives nothing.
  if (member == nullptr || !member->is_number_integer()) return std::nullopt;
  // An unsigned number beyond the signed range is no integer the emulator takes.
  if (member->is_number_unsigned() &&
      member->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return member->get<std::int64_t>();
}

Result<std::optional<std::int64_t>> IntegerMemberIn(const nlohmann::json& object,
                                                    std::string_view key, std::int64_t min,
                                                    std::int64_t max) {
  const nlohmann::json* member = Member(object, key);
  if (member == nullptr || !member->is_number()) return std::optional<std::int64_t>();
  const std::optional<std::int64_t> value = IntegerMember(object, key);
  // With min 1 and max 10, 11 fails the range and 1.5 fails because IntegerMember gives nothing
  // for it; the string "5" already left above as absent, without an error.
  if (!value || *value < min || *value > max) {
    return Fail(std::string(key) + " must be a whole number from " + std::to_string(min) + " to " +
                std::to_string(max));
  }
  return value;
}

std::optional<bool> BooleanMember(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* member = Member(object, key);
  // Nothing is converted: 1 and "true" count as absent.
  if (member == nullptr || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

}  // namespace nimbo::emulator
