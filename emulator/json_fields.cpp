/*
 * Each typed reader finds its member through Member and checks the stored kind before calling get,
 * so a mismatch yields nothing instead of a thrown type error, and no kind is converted: the text
 * "5" is no integer.
 */
#include "json_fields.h"

namespace nimbo::emulator {

namespace {

// The pointer refers into object, so it is valid only while that object lives unchanged.
const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::optional<nlohmann::json> ParseJsonObject(std::string_view text) {
  // Malformed text gives a discarded value, which is no object, so the one check below refuses
  // both.
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> TextMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* member = Member(object, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::optional<std::int64_t> IntegerMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* member = Member(object, key);
  if (member == nullptr || !member->is_number_integer()) return std::nullopt;
  // An unsigned number beyond the signed range is no integer the emulator takes.
  if (member->is_number_unsigned() &&
      member->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    // 9223372036854775808 ends here; the get below would turn it into a negative number.
    return std::nullopt;
  }
  return member->get<std::int64_t>();
}

std::optional<bool> BooleanMember(const nlohmann::json& object, const char* key) {
  const nlohmann::json* member = Member(object, key);
  if (member == nullptr || !member->is_boolean()) return std::nullopt;
  return member->get<bool>();
}

}  // namespace nimbo::emulator
