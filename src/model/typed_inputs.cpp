/*
 * Turns NAME=VALUE words into the JSON object of a prediction. DeclaredInputs takes the name and
 * type pairs out of the configuration; BuildPredictionInputs splits each word, finds its
 * declaration, fetches the bytes behind an @ value and passes the text to TypedInputValue, which
 * converts it by the declared type. The functions share no state. The first failure ends the work,
 * so a caller gets either a complete object or a single error.
 */
#include "model/typed_inputs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <system_error>

#include "util/encoding.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/text.h"

namespace nimbo {
namespace {

// How much of a refused value a message shows: a file's whole text would drown the sentence.
constexpr std::size_t kShownValue = 60;

// The limit counts bytes: a text of exactly 60 is still quoted whole, and from 61 on only an
// excerpt is.
std::string ShownValue(std::string_view text) {
  if (text.size() <= kShownValue) return Quote(text);
  return Quote(VisibleExcerpt(text, kShownValue));
}

std::string InputName(const DeclaredInput& input) { return "input " + Quote(input.name); }

// "input \"age\" must be an int, not \"x\"", with the file named when the text came from one.
Error NotOfType(const DeclaredInput& input, std::string_view what, std::string_view text,
                const std::string& fromFile) {
  std::string message =
      InputName(input) + " must be " + std::string(what) + ", not " + ShownValue(text);
  if (!fromFile.empty()) message += " (the text of " + fromFile + ")";
  return Error{message};
}

// For a name that the table lacks, the view returned points into type itself, so type must outlive
// the result.
std::string_view TypeInWords(const std::string& type) {
  static const std::map<std::string, std::string, std::less<>> kWords = {
      {"int", "an int"},        {"float", "a float"},      {"float32", "a float32"},
      {"float64", "a float64"}, {"bool", "true or false"}, {"json", "JSON"},
      {"array", "a JSON array"}};
  const auto found = kWords.find(type);
  return found == kWords.end() ? std::string_view(type) : std::string_view(found->second);
}

// from_chars accepts a minus but no plus, skips no blanks and reports a value beyond 64 bits, so
// "-5" is read while "+5" and " 5" are not. Comparing stop with end refuses "12x", of which it
// would read 12.
std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A number JSON can carry: decimal, finite (no "inf", no "nan").
std::optional<double> ParseNumber(std::string_view text) {
  // An exponent is allowed, so "1e3" gives 1000. "1e999" fails as out of range, and "inf" parses
  // but is refused by the isfinite test.
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

Result<std::vector<DeclaredInput>> DeclaredInputs(const Value& config) {
  std::vector<DeclaredInput> inputs;
  const Value* space = config.Find("input_space");
  // A missing key counts like a null one: the model has no inputs, and BuildPredictionInputs then
  // refuses any word it is given.
  if (space == nullptr || space->IsNull()) return inputs;
  if (!space->IsMap()) return Fail("\"input_space\" must be a mapping of inputs to types");
  for (const auto& [name, type] : space->AsMap()) {
    if (!name.IsText() || !type.IsText()) {
      return Fail("\"input_space\" must map input names to type names");
    }
    inputs.push_back(DeclaredInput{name.AsText(), type.AsText()});
  }
  return inputs;
}

Result<nlohmann::json> TypedInputValue(const DeclaredInput& input, std::string_view text,
                                       const std::string& fromFile) {
  const std::string& type = input.type;
  if (type == "image" || type == "bytes") {
    if (fromFile.empty()) {
      return Fail(InputName(input) + " is " + (type == "image" ? "an image" : "bytes") +
                  ": give it as @FILE");
    }
    return EncodeBase64(text);
  }
  if (type == "str") {
    nlohmann::json value = std::string(text);
    // The dumped text is dropped. The call only finds out whether the text can be written as JSON
    // while the input's name is still at hand for the message.
    if (!DumpJson(value)) {
      return Fail(InputName(input) + " must be UTF-8 text" +
                  (fromFile.empty() ? std::string() : ", and " + fromFile + " is not"));
    }
    return value;
  }
  // A file's number or word ends in a line break; a text on the command line is taken as given.
  const std::string trimmed = fromFile.empty() ? std::string(text) : Trim(text);
  // A value that does not fit leaves its branch without returning and reaches the shared error at
  // the end; only an unknown type fails inside the chain.
  if (type == "int") {
    if (auto value = ParseInteger(trimmed)) return nlohmann::json(*value);
  } else if (type == "float" || type == "float32" || type == "float64") {
    if (auto value = ParseNumber(trimmed)) return nlohmann::json(*value);
  } else if (type == "bool") {
    if (trimmed == "true" || trimmed == "false") return nlohmann::json(trimmed == "true");
  } else if (type == "json" || type == "array") {
    auto value = ParseJson(text);
    if (value && (type == "json" || value->is_array())) return value;
  } else {
    return Fail(InputName(input) + " has the type " + Quote(type) + ", which nimbo cannot send");
  }
  return std::unexpected(NotOfType(input, TypeInWords(type), trimmed, fromFile));
}

Result<nlohmann::json> BuildPredictionInputs(const std::vector<DeclaredInput>& declared,
                                             const std::vector<std::string>& words,
                                             const InputFileReader& readFile) {
  nlohmann::json inputs = nlohmann::json::object();
  for (const std::string& word : words) {
    // Only the first "=" splits the word, so a=b=c gives the name a and the value b=c, and "a="
    // gives an empty value.
    const auto equals = word.find('=');
    if (equals == std::string::npos) {
      return Fail("-i " + Quote(word) + " is not of the form NAME=VALUE");
    }
    const std::string name = word.substr(0, equals);
    const std::string given = word.substr(equals + 1);
    const auto input = std::ranges::find(declared, name, &DeclaredInput::name);
    if (input == declared.end()) {
      std::string names;
      for (const DeclaredInput& d : declared) names += (names.empty() ? "" : ", ") + d.name;
      return Fail(
          "the model has no input " + Quote(name) +
          (declared.empty() ? std::string(": it declares none") : "; its inputs are: " + names));
    }
    // Tested before any file is read; without it the assignment below would let the last value
    // win.
    if (inputs.contains(name)) return Fail(InputName(*input) + " is given twice");
    Result<nlohmann::json> value;
    if (given.starts_with("@")) {
      const std::string path = given.substr(1);
      auto bytes = readFile(path);
      if (!bytes) return std::unexpected(bytes.error());
      value = TypedInputValue(*input, *bytes, path);
    } else {
      value = TypedInputValue(*input, given, "");
    }
    if (!value) return std::unexpected(value.error());
    inputs[name] = std::move(*value);
  }
  // Each key in the object has a declaration by now, so only gaps are left to find; the first one
  // in declared order is reported.
  for (const DeclaredInput& input : declared) {
    if (!inputs.contains(input.name)) {
      return Fail(InputName(input) + " is missing: give it with -i " + input.name + "=VALUE");
    }
  }
  return inputs;
}

}  // namespace nimbo
