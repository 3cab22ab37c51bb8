// What a YAML 1.1 scalar means, and how to write one so that it reads back the same: pure
// functions on text, without a parser.
#pragma once

#include <string>
#include <string_view>

#include "model/value.h"

namespace nimbo {

/// What a plain (unquoted) scalar means under YAML 1.1: null (~, null, empty), a boolean (y, yes,
/// on, true, n, no, off, false in their usual capitalisations), an integer (decimal with sign and
/// "_", 0x hex, 0 octal, 0b binary), a float (a point or an exponent, .inf, .nan), else text.
Value ResolvePlainScalar(std::string_view text);

/// Whether text must be quoted to be read back as text: our resolver would read it as another
/// kind, or another YAML reader (YAML 1.2, timestamps, sexagesimal numbers, merge keys, other
/// capitalisations) may.
bool TextNeedsQuotes(std::string_view text);

/// A float in a form that every YAML 1.1 reader takes as a float and that reads back as the same
/// double: the shortest round-trip digits, always with a point; .nan, .inf, -.inf.
std::string FloatScalarText(double d);

}  // namespace nimbo
