// Small text helpers that several layers need, written once.
#pragma once

#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

namespace nimbo {

/// The text without the white space (space, tab, line breaks, vertical tab, form feed) at its
/// start and end.
std::string Trim(std::string_view text);

/// The text with its first letter in lower case when it starts a capitalised word ("Connection
/// refused" gives "connection refused"; "EOF" and "eOF" stay), as a reason reads after a colon in
/// an error.
std::string LowerFirstLetter(std::string text);

/// Writes a value in its plain text form, as Go's fmt prints a value: a boolean as true or false,
/// a list as "[" and its elements separated by single spaces and "]", a mapping as "map[k:v k:v]"
/// in the mapping's own order, anything else as the stream writes it.
template <class T>
void AppendPlainText(std::ostream& os, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    os << (value ? "true" : "false");
  } else if constexpr (requires { os << value; }) {
    os << value;
  } else if constexpr (requires {
                         typename T::key_type;
                         typename T::mapped_type;
                       }) {
    os << "map[";
    const char* sep = "";
    for (const auto& [key, mapped] : value) {
      os << sep;
      AppendPlainText(os, key);
      os << ':';
      AppendPlainText(os, mapped);
      sep = " ";
    }
    os << ']';
  } else if constexpr (std::ranges::range<T>) {
    os << '[';
    const char* sep = "";
    for (const auto& element : value) {
      os << sep;
      AppendPlainText(os, element);
      sep = " ";
    }
    os << ']';
  } else {
    static_assert(sizeof(T) == 0, "AppendPlainText cannot show this type");
  }
}

}  // namespace nimbo
