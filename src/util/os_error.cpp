#include "util/os_error.h"

#include <cctype>
#include <cstring>

namespace nimbo {

std::string SystemErrorText(int err) {
  std::string reason = std::strerror(err);
  // strerror capitalises the first word ("No such file"); after a colon it reads as one sentence.
  if (reason.size() > 1 && std::isupper(static_cast<unsigned char>(reason[0])) &&
      std::islower(static_cast<unsigned char>(reason[1]))) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

std::string PathError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += SystemErrorText(err);
  return text;
}

}  // namespace nimbo
