// Quoting of texts for messages that must show any input unambiguously, whatever bytes it holds.
#pragma once

#include <string>
#include <string_view>

namespace nimbo {

/// The text in double quotes, in the %q form users know from Go tools: double quotes and
/// backslashes get a backslash; \a \b \f \n \r \t \v are written so; other control characters and
/// every byte that is not part of valid UTF-8 become \xhh; other non-printable characters (spaces
/// other than U+0020, format characters, private use, unassigned) become \uhhhh or \Uhhhhhhhh.
/// Printable UTF-8 is kept as it is.
std::string Quote(std::string_view text);

/// Whether the code point is printable: a letter, mark, number, punctuation or symbol, or U+0020.
bool IsPrintableRune(char32_t rune);

}  // namespace nimbo
