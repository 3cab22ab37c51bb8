// Reading and writing model files as YAML 1.1 (libyaml events; plain scalars resolved here).
#pragma once

#include <string>

#include "model/value.h"
#include "util/error.h"

namespace nimbo {

/// One YAML document holding config, keys of every mapping sorted (numbers before text). Every
/// text that a YAML 1.1 reader would resolve to another kind is quoted.
Result<std::string> SaveYAMLToString(const Value& config);

}  // namespace nimbo
