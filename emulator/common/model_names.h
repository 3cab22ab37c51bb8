// Which names and tags of models the emulator stores: those the client's own rules take, in
// text that a listing shows on one line.
#pragma once

#include <string_view>

#include "util/error.h"

namespace nimbo::emulator {

/// The refusal of a model name or tag that the emulator does not take: control characters (C0,
/// DEL, C1: a newline would make a row of its own in `nimbo ls`, an escape sequence would drive
/// the terminal that shows it), bytes that are not UTF-8, and what the client's own rules refuse
/// ("/", "." and ".."), each with the client's wording: "Ill-formatted model name \"a\\nb\":
/// shouldn't contain control characters". An empty text passes: the routes say what they need.
Result<> CheckModelNameTaken(std::string_view name);
Result<> CheckModelTagTaken(std::string_view tag);

}  // namespace nimbo::emulator
