#include "util/run_time_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "test_support.h"
#include "tests/source_tree.h"

namespace nimbo {
namespace {

using testing::ReadFile;
using testing::ScopedEnv;

TEST(RunTimeSettings, ReadsTheEnvironmentNow) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> read;
    std::optional<std::string> nonEmpty;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", "", std::nullopt},
      {"dumb", "dumb", "dumb"},
      {" ", " ", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    ScopedEnv term("TERM", c.value);
    EXPECT_EQ(ReadSetting(RunTimeSetting::kTerm), c.read);
    EXPECT_EQ(NonEmptySetting(RunTimeSetting::kTerm), c.nonEmpty);
  }
}

// The section of a Markdown file from the line `heading` to the next heading.
std::string Section(const std::string& text, const std::string& heading) {
  const auto start = text.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  const auto end = text.find("\n#", start + heading.size() + 2);
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start);
}

TEST(RunTimeSettings, ArchitectureShowsTheTable) {
  const std::string section = Section(
      ReadFile(std::string(testing::kSourceTree) + "/ARCHITECTURE.md"), "## Run-time settings");
  ASSERT_FALSE(section.empty());
  // When this fails, put the table printed here into ARCHITECTURE.md.
  EXPECT_NE(section.find("\n" + RunTimeSettingsTable()), std::string::npos)
      << "ARCHITECTURE.md's table of run-time settings is not this one:\n"
      << RunTimeSettingsTable();
}

// The variables the first column of a Markdown table names in back quotes ("`A`, `B`").
std::set<std::string> FirstColumnVariables(const std::string& section) {
  std::set<std::string> variables;
  std::size_t line = 0;
  while ((line = section.find("\n| `", line)) != std::string::npos) {
    const auto cellEnd = section.find(" |", line + 3);
    std::string cell = section.substr(line + 3, cellEnd - line - 3);
    for (std::size_t open = cell.find('`'); open != std::string::npos;) {
      const auto close = cell.find('`', open + 1);
      variables.insert(cell.substr(open + 1, close - open - 1));
      open = cell.find('`', close + 1);
    }
    line = cellEnd;
  }
  return variables;
}

TEST(RunTimeSettings, TheReadmeNamesEveryOne) {
  const std::set<std::string> listed = FirstColumnVariables(
      Section(ReadFile(std::string(testing::kSourceTree) + "/README.md"), "## Settings"));
  std::set<std::string> expected;
  for (const RunTimeSettingRow& row : kRunTimeSettings) expected.emplace(row.variable);
  EXPECT_EQ(listed, expected);
}

}  // namespace
}  // namespace nimbo
