// A prediction's JSON body built from NAME=VALUE words and the inputs the model file declares in
// "input_space": each value read by its declared type, so that nobody writes JSON by hand and a
// wrong value is refused before anything is sent.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/value.h"
#include "util/error.h"

namespace nimbo {

/// One input of a model: its variable name and its type name (one of TypeWhitelist).
struct DeclaredInput {
  std::string name;
  std::string type;
  bool operator==(const DeclaredInput&) const = default;
};

/// The inputs of a checked model file's "input_space", in the file's order: none for an empty
/// or null space. Fails, naming the key, when the space is no mapping of texts to type names.
Result<std::vector<DeclaredInput>> DeclaredInputs(const Value& config);

/// The bytes of the file that "@PATH" names, or why they cannot be read.
using InputFileReader = std::function<Result<std::string>(const std::string& path)>;

/// The JSON value of one input from the text given for it; fromFile names the file the text was
/// read from (empty when it was given on the command line), for the messages and because a file's
/// text ends in a line break that a number or a boolean does not keep:
/// - str: the text as it is (it must be UTF-8);
/// - int: a decimal integer of 64 bits; float, float32, float64: a finite decimal number;
/// - bool: true or false;
/// - json: any JSON value; array: a JSON array;
/// - image, bytes: the bytes in base64 text (only from a file).
/// The error names the input and the value: "input \"age\" must be an int, not \"x\"".
Result<nlohmann::json> TypedInputValue(const DeclaredInput& input, std::string_view text,
                                       const std::string& fromFile);

/// The JSON object of a prediction from "NAME=VALUE" words (VALUE "@PATH" reads the file at
/// PATH through readFile): every declared input exactly once, no other. The first problem is the
/// error: a word without "=", an input the model does not declare or one given twice, a value of
/// the wrong type, a file that cannot be read, a declared input not given.
Result<nlohmann::json> BuildPredictionInputs(const std::vector<DeclaredInput>& declared,
                                             const std::vector<std::string>& words,
                                             const InputFileReader& readFile);

}  // namespace nimbo
