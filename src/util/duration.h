// Time spans written as Go tools and their users write them: "90s", "10m", "1h30m", "1.5h",
// "250ms". The waits of deploy, teardown and push take their limits in this form.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nimbo {

/// Reads a sequence of decimal numbers, each with an optional fraction and a unit (ns, us, µs,
/// ms, s, m, h), with an optional sign in front: "1h30m", "1.5s", "-2m". "0" alone needs no
/// unit. Fails with the reason, without the text itself (the caller names it): "a number with a
/// unit is expected, such as 90s, 10m or 1h30m", "the number 5 needs a unit ...", "unknown unit
/// \"x\" ...", "longer than 2562047h".
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

/// The span as Go's time.Duration prints it: "10m0s", "1m30s", "1h0m0s", "1.5s", "250ms",
/// "0s"; below one second in ms, µs or ns with a fraction where needed.
std::string DurationText(std::chrono::nanoseconds span);

}  // namespace nimbo
