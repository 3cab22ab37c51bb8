// The resources of a model file ("resources": "cpu" and "memory") as a deployment applies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"

namespace nimbo::emulator {

/// A memory quantity as a model file writes it, in bytes, rounded up: a decimal number
/// ("268435456", "0.5") with an optional exponent ("1e9") or suffix, binary ("Ki", "Mi", "Gi",
/// "Ti", "Pi", "Ei") or decimal ("k", "M", "G", "T", "P", "E"). Nothing for any other text, for
/// 0, and for more than 2^63 bytes.
std::optional<std::uint64_t> ParseMemoryQuantity(std::string_view text);

/// What a deployment does with a model file's resources.
struct ResourceLimits {
  std::uint64_t dataLimitBytes = 0;  // 0: no limit
  std::vector<std::string> lines;    // for the model's log: what is limited and what is not
};

/// The limits of a model file (after its defaults): "memory" becomes a limit on the data each
/// of the driver's processes may allocate (RLIMIT_DATA, which needs no privileges); "cpu" is
/// shown, not enforced (that needs a control group, which an ordinary user cannot make).
ResourceLimits LimitsOf(const Value& config);

}  // namespace nimbo::emulator
