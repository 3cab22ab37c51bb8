// The checks and defaults of a loaded model file, and the tables of its vocabulary.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/value.h"
#include "util/error.h"

namespace nimbo {

struct WhitelistEntry {
  std::string_view name;
  bool required;
};

/// The top-level keys a model file may have, in the order the required ones are checked.
inline constexpr std::array<WhitelistEntry, 10> YAMLWhitelist = {{
    {"name", false},
    {"tag", false},
    {"image", true},
    {"assets", false},
    {"resources", false},
    {"input_space", true},
    {"output_space", true},
    {"setup", false},
    {"main", true},
    {"envs", false},
}};

/// The type names of input and output variables.
inline constexpr std::array<std::string_view, 10> TypeWhitelist = {
    "image", "json", "str", "int", "float", "float32", "float64", "bool", "bytes", "array"};

/// The keys of "resources".
inline constexpr std::array<std::string_view, 2> ResourceWhitelist = {"cpu", "memory"};

/// The runtime images, as the model file names them (without kImagePrefix).
inline constexpr std::array<std::string_view, 13> ImageWhitelist = {
    "py3-tf",  "py3-tf-0.11", "py2-tf",     "py2-tf-0.11", "conda2",      "conda3", "python2",
    "python3", "py2-caffe",   "py2-theano", "py2-pytorch", "py3-pytorch", "redis"};

/// The resources of a model file that gives none.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2> DefaultResources = {{
    {"cpu", "1"},
    {"memory", "1Gi"},
}};

/// Added to the image name by the defaults: the namespace of the runtime images.
inline constexpr std::string_view kImagePrefix = "nimbo/";
/// What input and output variable names must match (the empty name does).
inline constexpr std::string_view kVariablePattern = "^[a-zA-Z0-9_]*$";

/// No error when variable consists of ASCII letters, digits and underscores only.
Result<> VerifyVariableFormat(const std::string& variable);

/// Checks a loaded model file; the first problem found is the error. Values of another kind than
/// the file format has (a list where a mapping belongs, a number where a text belongs) are
/// refused with an error naming the key. Leaves config unchanged.
Result<> VerifyModelConfig(const Value& config);

/// Fills in the defaults of a checked model file in place: empty "assets" and "setup", the
/// default resources, and the image prefixed with kImagePrefix. Run it once per loaded file.
/// Returns the lines for the user to read ("Using default resource setting map[cpu:1
/// memory:1Gi]" when the resources were filled in).
std::vector<std::string> FillModelDefaults(Value& config);

}  // namespace nimbo
