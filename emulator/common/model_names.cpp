#include "common/model_names.h"

#include <string>

#include "commands/model_ops.h"
#include "util/quote.h"

namespace nimbo::emulator {

namespace {

// Whether text is UTF-8 without control characters: VisibleText, which shows those as escapes,
// leaves such a text as it is, but for newlines and tabs, which it keeps.
bool PlainText(std::string_view text) {
  return text.find_first_of("\n\t") == std::string_view::npos && VisibleText(text) == text;
}

Result<> CheckTaken(const char* what, std::string_view text,
                    Result<> (*clientRule)(const std::string&)) {
  if (!PlainText(text)) {
    return Fail(std::string("Ill-formatted model ") + what + " " + Quote(text) +
                ": shouldn't contain control characters or bytes outside UTF-8");
  }
  return clientRule(std::string(text));
}

}  // namespace

Result<> CheckModelNameTaken(std::string_view name) {
  return CheckTaken("name", name, &CheckModelName);
}

Result<> CheckModelTagTaken(std::string_view tag) { return CheckTaken("tag", tag, &CheckModelTag); }

}  // namespace nimbo::emulator
