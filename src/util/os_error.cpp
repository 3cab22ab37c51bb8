#include "util/os_error.h"

#include <cstring>

#include "util/text.h"

namespace nimbo {

std::string SystemErrorText(int err) {
  // strerror capitalises the first word ("No such file"); after a colon it reads as one sentence.
  return LowerFirstLetter(std::strerror(err));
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
