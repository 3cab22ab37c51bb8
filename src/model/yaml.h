// Reading and writing model files as YAML 1.1 (libyaml events; plain scalars resolved here).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "model/value.h"
#include "util/error.h"

namespace nimbo {

/// What a plain (unquoted) scalar means under YAML 1.1: null (~, null, empty), a boolean (y, yes,
/// on, true, n, no, off, false in their usual capitalisations), an integer (decimal with sign and
/// "_", 0x hex, 0 octal, 0b binary), a float (a point or an exponent, .inf, .nan), else text.
Value ResolvePlainScalar(std::string_view text);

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
