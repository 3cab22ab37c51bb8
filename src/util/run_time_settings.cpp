/*
 * Looks settings up in the environment by the variable names in kRunTimeSettings, and prints that
 * same table as Markdown.
 */
#include "util/run_time_settings.h"

#include <cstdlib>

namespace nimbo {

std::optional<std::string> ReadSetting(RunTimeSetting setting) {
  const std::string name(VariableName(setting));
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied, because a later change to the environment may invalidate getenv's pointer.
  return std::string(value);
}

std::optional<std::string> NonEmptySetting(RunTimeSetting setting) {
  auto value = ReadSetting(setting);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::string RunTimeSettingsTable() {
  std::string table =
      "| variable | layer | default | meaning |\n"
      "|---|---|---|---|\n";
  for (const RunTimeSettingRow& row : kRunTimeSettings) {
    table += "| `";
    table += row.variable;
    table += "` | ";
    table += row.layers;
    table += " | ";
    // An empty cell would not tell the reader that there is no default.
    table += row.fallback.empty() ? std::string_view("(none)") : row.fallback;
    table += " | ";
    table += row.meaning;
    table += " |\n";
  }
  return table;
}

}  // namespace nimbo
