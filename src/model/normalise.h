// Normalised configuration values: every mapping keyed by text, every scalar turned into text.
// They are what the program writes as JSON (the driver spec, the local model answer).
#pragma once

#include <string>

#include "model/value.h"
#include "util/error.h"

namespace nimbo {

/// The text form of a scalar: text itself, integers in decimal, booleans true/false, null <nil>,
/// floats in the shortest digits that read back as the same number (exponent form below 1e-4
/// and from 1e+06 on: 1e+06, 1.234567e+06, 1e-05), NaN, +Inf, -Inf.
std::string ScalarText(const Value& v);

/// The plain text form of any value, as Go's fmt prints it: scalars in their text form, lists
/// "[a b]", mappings "map[k:v k:v]" with the entries in the byte order of their keys' text forms.
std::string PlainText(const Value& v);

/// The normalised form of any value: lists and mappings normalised at every level, scalars as
/// their text form.
Value NormaliseValue(const Value& v);
/// A mapping with the text forms of in's keys and normalised values. Keys with the same text form
/// (1 and "1") keep the value of the last one, at the place of the first.
Value NormaliseMap(const Value::Map& in);
/// A list of the normalised elements of in, same length and order.
Value NormaliseList(const Value::List& in);

/// A normalised value as compact JSON, the keys of every object in byte order. Fails with the
/// encoder's message (a text that is not UTF-8).
Result<std::string> EncodeNormalisedJSON(const Value& normalised);

}  // namespace nimbo
