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

/// The text as it may safely reach a terminal: control characters other than newline and tab (C0,
/// DEL, C1) and every byte outside valid UTF-8 are shown as escapes ("\x1b", "\x7f", "\u009b",
/// "\xff"), so a text from outside can neither move the cursor, retitle the window nor clear the
/// screen. Everything else is kept as it is, backslashes included.
std::string VisibleText(std::string_view text);

/// VisibleText, with newlines and tabs shown as escapes too ("\x0a", "\x09"): for a text that
/// must keep to its line, such as a cell of a table, where a newline would start a row of its own.
std::string VisibleOnOneLine(std::string_view text);

/// How much of a text that another party wrote (an answer's body, a provider's refusal) a message
/// shows: enough for any sentence of an error, not a whole page.
inline constexpr std::size_t kShownOutsideText = 500;

/// VisibleText of the first `limit` bytes of text at most, cut at a character boundary; a cut
/// text ends with "... (N more bytes)" ("... (1 more byte)"), N counting the bytes left out.
std::string VisibleExcerpt(std::string_view text, std::size_t limit);

/// The text as one word of a POSIX shell command line: as it is when it is not empty and holds
/// only A-Z a-z 0-9 and _ - . / : = @ % + , (nothing a shell reads specially), otherwise in single
/// quotes, each single quote in it written '\''. For commands a person copies ("nimbo init
/// 'my model:latest'") and for `eval` ("export SSL_CERT_FILE='/a b/ca.pem'").
std::string ShellWord(std::string_view text);

/// Whether the code point is printable: a letter, mark, number, punctuation or symbol, or U+0020.
bool IsPrintableRune(char32_t rune);

}  // namespace nimbo
