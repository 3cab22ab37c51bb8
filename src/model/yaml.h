// Reading and writing model files as YAML 1.1 on libyaml (yaml_read.cpp, yaml_write.cpp); what a
// plain scalar means is model/yaml_scalar.h.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "model/value.h"
#include "model/yaml_scalar.h"
#include "util/error.h"

namespace nimbo {

/// Reads the model file at yamlPath (relative to the current directory) as one YAML document
/// whose top level is a mapping. Top-level keys are the text as written; everything else is
/// resolved. Fails with the read error naming the path, or the reader's error with line and column.
Result<Value> LoadYAML(const std::string& yamlPath);

/// LoadYAML on text already in memory.
Result<Value> LoadYAMLFromString(std::string_view text);

/// Aliases may copy at most this many values in one document, so a file of a few lines cannot
/// expand into gigabytes.
inline constexpr std::size_t kMaxAliasExpansion = 100000;
/// Deeper nesting than this is refused; no model file comes close.
inline constexpr std::size_t kMaxYAMLDepth = 512;

/// One YAML document holding config, keys of every mapping sorted (numbers before text). Every
/// text that a YAML 1.1 reader would resolve to another kind is quoted.
Result<std::string> SaveYAMLToString(const Value& config);

}  // namespace nimbo
