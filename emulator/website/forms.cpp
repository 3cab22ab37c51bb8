/*
 * Decodes form bodies and Cookie headers and turns form fields into a model name or the JSON input
 * of a prediction. ReadForm comes first: it splits the raw body, decodes the pieces and returns
 * the map that FieldOf, NewModelNameOf, PredictionInputOf and TypedPredictionOf read. CookieOf
 * stands apart and works on the raw header. The functions share no state, and a refused form comes
 * back as an error with its reason.
 */
#include "website/forms.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "common/model_names.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/quote.h"

namespace nimbo::emulator {

namespace {

// Must stay in lower case, since IsFormType lowers just the other side of the comparison.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// One name or value of the body, decoded; `at` is where it starts in the body, for the error.
Result<std::string> DecodeComponent(std::string_view text, std::size_t at) {
  std::expected<std::string, std::size_t> decoded = DecodePercentAt(text, PlusSign::kSpace);
  if (!decoded) {
    // The error offset counts from the start of this component, so at is added, and 1 more to
    // count bytes from one. In "a=%zz" the value starts at 2, and an offset of 0 is reported as
    // byte 3.
    return Fail("the form holds a \"%\" that is not followed by two hexadecimal digits (byte " +
                std::to_string(at + decoded.error() + 1) + ")");
  }
  return *std::move(decoded);
}

// Whether contentType names the form encoding: its media type alone, in any case, with any
// parameters after a ";".
bool IsFormType(std::string_view contentType) {
  // Without a ";" find gives npos and substr takes the whole text.
  // "Application/X-WWW-Form-Urlencoded ; charset=UTF-8" passes too, once the blank before the ";"
  // is trimmed.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return std::ranges::equal(type, kFormType, [](char a, char b) {
    // The cast is needed because tolower is undefined for negative values, which a plain char can
    // hold.
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

}  // namespace

Result<FormFields> ReadForm(std::string_view contentType, std::string_view body) {
  if (!IsFormType(contentType)) {
    return Fail("the form is not sent as " + std::string(kFormType));
  }
  FormFields fields;
  std::size_t at = 0;
  // The bound includes body.size(), where substr is still valid and gives an empty pair, which is
  // skipped. After "a=1&" at is 4, the size of the body, so one more pass runs and then at becomes
  // 5 and the loop ends.
  while (at <= body.size()) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string_view pair = body.substr(at, end - at);
    if (!pair.empty()) {
      // Splitting happens before decoding, so an encoded %26 or %3D stays part of its name or
      // value. The first "=" divides the pair: "a=b=c" is the name "a" with the value "b=c".
      const std::size_t equals = pair.find('=');
      const std::string_view rawName = pair.substr(0, equals);
      const std::string_view rawValue =
          equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
      Result<std::string> name = DecodeComponent(rawName, at);
      if (!name) return std::unexpected(name.error());
      // Uses the length of the raw name, not the decoded one, to keep the reported byte a position
      // in the body.
      Result<std::string> value = DecodeComponent(rawValue, at + rawName.size() + 1);
      if (!value) return std::unexpected(value.error());
      // Checked before inserting: 32 fields pass and the next pair is refused, even if it repeats
      // a name.
      if (fields.size() == kMaxFormFields) {
        return Fail("the form has more than " + std::to_string(kMaxFormFields) + " fields");
      }
      // Names are compared after decoding, so "a=1&%61=2" counts as naming "a" twice.
      if (!fields.emplace(std::move(*name), std::move(*value)).second) {
        return Fail("the form names a field twice");
      }
    }
    at = end + 1;
  }
  return fields;
}

// A missing field and an empty one look the same to the caller; TypedPredictionOf uses find itself
// because it has to tell them apart.
std::string FieldOf(const FormFields& fields, const std::string& name) {
  auto found = fields.find(name);
  return found == fields.end() ? std::string() : found->second;
}

// The first pair with this exact name wins, and pairs without "=" are passed over. In "a=1; b=2"
// the second pair loses its leading space before "b" is compared. The value is returned as sent,
// without percent decoding.
std::optional<std::string> CookieOf(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const std::size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = header.substr(0, end);
    // The min keeps the last pair, which has no ";" after it, from removing more than the header
    // holds.
    header.remove_prefix(std::min(end + 1, header.size()));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      std::string_view value = pair.substr(equals + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
  }
  return std::nullopt;
}

Result<std::string> NewModelNameOf(const FormFields& fields) {
  std::string name = FieldOf(fields, "name");
  if (name.empty()) return Fail("Model name cannot be empty");
  if (Result<> checked = CheckModelNameTaken(name); !checked) {
    return std::unexpected(checked.error());
  }
  return name;
}

Result<std::string> PredictionInputOf(const FormFields& fields) {
  std::string input = FieldOf(fields, "input");
  // Parsed just to check it: the original text is returned, so its number spelling and key order
  // survive. A missing field arrives as empty text, which is not valid JSON and is refused.
  if (Result<nlohmann::json> parsed = ParseJson(input); !parsed) {
    return Fail("The input is not JSON: " + parsed.error().message);
  }
  return input;
}

Result<std::string> TypedPredictionOf(const std::vector<DeclaredInput>& declared,
                                      const FormFields& fields) {
  // Looks for undeclared inputs before building anything. "input.age" is checked as "age", while
  // fields without the prefix are ignored.
  for (const auto& [name, value] : fields) {
    if (!name.starts_with(kInputFieldPrefix)) continue;
    const std::string input = name.substr(kInputFieldPrefix.size());
    if (std::ranges::find(declared, input, &DeclaredInput::name) == declared.end()) {
      return Fail("the model has no input " + Quote(input));
    }
  }
  // Starts as an object because a default json value is null; a model that declares no inputs thus
  // gives {}.
  nlohmann::json inputs = nlohmann::json::object();
  for (const DeclaredInput& input : declared) {
    const auto field = fields.find(std::string(kInputFieldPrefix) + input.name);
    const bool binary = input.type == "image" || input.type == "bytes";
    if (field == fields.end()) {
      // An unchecked checkbox is not sent at all.
      if (input.type == "bool") {
        inputs[input.name] = false;
        continue;
      }
      return Fail("input " + Quote(input.name) + " is missing" +
                  (binary ? std::string(": choose a file") : std::string()));
    }
    auto value = TypedInputValue(input, field->second, binary ? "the chosen file" : "");
    if (!value) return std::unexpected(value.error());
    inputs[input.name] = std::move(*value);
  }
  return DumpJson(inputs);
}

}  // namespace nimbo::emulator
