/*
 * Trims white space and lowers a leading capital, returning new strings.
 */
#include "util/text.h"

#include <cctype>

namespace nimbo {

std::string Trim(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1));
}

std::string LowerFirstLetter(std::string text) {
  // The second letter must be lower case, which spares acronyms; the casts matter because isupper
  // is undefined for negative char values.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace nimbo
