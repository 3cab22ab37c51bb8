// The parts of the model operations that are pure text: identifiers and the listing rows.
#include <cstddef>
#include <string>
#include <string_view>

#include "commands/model_ops.h"
#include "util/build_settings.h"

namespace nimbo {

namespace {

// A name or tag is one segment of the service's paths: "/" would split it, "." and ".." would
// step out of it.
Result<> CheckSegment(const char* what, const std::string& text) {
  const std::string prefix = std::string("Ill-formatted model ") + what + " " + text + ": ";
  if (text.find('/') != std::string::npos) return Fail(prefix + "shouldn't contain /");
  if (text == "." || text == "..") return Fail(prefix + "shouldn't be " + text);
  return {};
}

}  // namespace

Result<ModelId> ParseModelId(const std::string& modelId) {
  const std::size_t colon = modelId.find(':');
  if (colon == std::string::npos || modelId.find(':', colon + 1) != std::string::npos) {
    return Fail("Ill-formatted model id \"" + modelId + "\". Should be [model]:[tag].");
  }
  ModelId id{modelId.substr(0, colon), modelId.substr(colon + 1)};
  if (auto named = CheckModelName(id.name); !named) return std::unexpected(named.error());
  if (auto tagged = CheckModelTag(id.tag); !tagged) return std::unexpected(tagged.error());
  return id;
}

Result<> CheckModelName(const std::string& name) { return CheckSegment("name", name); }

Result<> CheckModelTag(const std::string& tag) { return CheckSegment("tag", tag); }

Result<> CheckOnlyLatestTag(const std::string& tag) {
  if (tag == "latest") return {};
  return Fail(
      "Model versioning is still under development. Only tag \"latest\" is supported. "
      "\n\nHow would you like your models versioned? Reach out to " +
      std::string(settings::kSupportEmail) + " to tell us!");
}

namespace {

// Characters as a terminal counts them, near enough: UTF-8 code points, so that a name with
// accents keeps the columns of the rows below it.
std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

void AppendPadded(std::string& out, std::string_view value, std::size_t width) {
  out += value;
  const std::size_t length = CodePoints(value);
  if (length < width) out.append(width - length, ' ');
}

}  // namespace

std::string FormatListingRow(std::string_view name, std::string_view tag, std::string_view status) {
  std::string row;
  AppendPadded(row, name, 40);
  row += " | ";
  AppendPadded(row, tag, 20);
  row += " | ";
  AppendPadded(row, status, 10);
  row += '\n';
  return row;
}

}  // namespace nimbo
