/*
 * Tests a table that ties command-line options to the fields of a struct. A table is built by
 * chaining one call per row; its Options() tell ParseOptions what to accept, and Fill turns the
 * parsed result into a Fields value. Rules between options, such as exclusion, already fail in
 * ParseOptions, so Fill runs on accepted input. Compile-time checks cover which field types a row
 * may bind.
 */
#include "cli/option_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cli/parser.h"

namespace nimbo {
namespace {

using Span = std::optional<std::chrono::nanoseconds>;

// Holds a field for each kind of row. The defaulted comparison covers every member, so one
// EXPECT_EQ also notices a field that was changed by mistake.
struct Fields {
  std::string file{};
  bool force = false;
  Span wait{};
  std::string target{};
  // No row binds this field, so it must keep its initial text through every Fill.
  std::string untouched = "as it was";
  std::vector<std::string> sets{};
  bool operator==(const Fields&) const = default;
};

// Each kind of option binds a field of its own type only: a switch never fills a text, a text
// never a switch, a time span never a switch.
template <class Field>
concept SwitchBinds = requires(OptionTable<Fields> table, Field Fields::*field) {
  // The call is not run; the concept is true when it would compile. Just the declaration counts: a
  // refusal has to come from the parameter types or constraints of Switch, as a static_assert in
  // its body would not make the concept false.
  table.Switch(field, "s", "");
};
template <class Field>
concept TextBinds = requires(OptionTable<Fields> table, Field Fields::*field) {
  table.Text(field, "t", "", "");
};
template <class Field>
concept DurationBinds = requires(OptionTable<Fields> table, Field Fields::*field) {
  table.Duration(field, "d", "");
};

// A wrong binding here stops the build, before any test runs.
static_assert(SwitchBinds<bool>);
static_assert(!SwitchBinds<std::string>);
static_assert(!SwitchBinds<Span>);
static_assert(TextBinds<std::string>);
static_assert(!TextBinds<bool>);
static_assert(DurationBinds<Span>);
static_assert(!DurationBinds<bool>);
static_assert(!DurationBinds<std::string>);

TEST(OptionTable, FillsEachBoundFieldFromWhatTheParserRead) {
  const OptionTable<Fields> table = OptionTable<Fields>()
                                        .File(&Fields::file, "file, f", "default.yml", "")
                                        .Switch(&Fields::force, "force", "")
                                        .Duration(&Fields::wait, "wait, w", "")
                                        .FirstArgument(&Fields::target);
  struct Case {
    std::vector<std::string> words;
    Fields expected;
  };
  // With no words, the file still gets the default from its row, not the empty text from Fields.
  // Of two plain arguments the first is kept. After "--" the word "-f" is an argument and lands in
  // target, and "--force=false" sets the switch to false explicitly.
  const std::vector<Case> cases = {
      {{}, {.file = "default.yml"}},
      {{"-f", "x.yml", "first", "second"}, {.file = "x.yml", .target = "first"}},
      {{"--force", "-w", "2s"},
       {.file = "default.yml", .force = true, .wait = std::chrono::seconds(2)}},
      {{"--force=false", "--", "-f"}, {.file = "default.yml", .target = "-f"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words.front());
    auto parsed = ParseOptions(table.Options(), c.words, /*interleaved=*/true);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(table.Fill(*parsed), c.expected);
  }
}

// A repeatable option keeps every value in order; options that exclude each other are refused
// together, whichever comes first, and each alone is fine.
TEST(OptionTable, ReadsRepeatedValuesAndRefusesExcludedPairs) {
  const OptionTable<Fields> table = OptionTable<Fields>()
                                        .Text(&Fields::file, "file, f", "-", "")
                                        .TextList(&Fields::sets, "set, s", "")
                                        .Excluding("set", "file");
  struct Case {
    std::vector<std::string> words;
    // Holds either the expected fields or the expected failure, so one table serves both outcomes.
    Result<Fields> expected;
  };
  // The message names file first although Excluding was given "set" first, and it is the same for
  // either order on the command line.
  const std::string refused = "--file and --set cannot be used together";
  // What counts for the exclusion is that an option was given, not its value: "-f -" is refused
  // beside "-s" even though "-" is the default. "--set=b=2" splits at the first "=", leaving
  // "b=2", and "a=3" is added after "a=1" instead of replacing it.
  const std::vector<Case> cases = {
      {{}, Fields{.file = "-"}},
      {{"-s", "a=1", "--set=b=2", "-s", "a=3"}, Fields{.file = "-", .sets = {"a=1", "b=2", "a=3"}}},
      {{"-f", "x"}, Fields{.file = "x"}},
      {{"-s", "a=1", "-f", "-"}, Fail(refused)},
      {{"--file=x", "--set", "a=1"}, Fail(refused)},
      {{"-s"}, Fail("flag needs an argument: -s")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words.empty() ? "(none)" : c.words.front());
    auto parsed = ParseOptions(table.Options(), c.words, /*interleaved=*/true);
    // An expected failure ends the case here, as there is no parsed result to fill from.
    if (!c.expected) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, c.expected.error().message);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(table.Fill(*parsed), *c.expected);
  }
}

TEST(OptionTable, ListsItsOptionsInTheOrderOfItsRowsOrSortedByName) {
  // Not const, unlike the tables above, because SortedByName reorders this table itself and the
  // checks further down use it in its new order.
  OptionTable<Fields> table = OptionTable<Fields>()
                                  .Switch(&Fields::force, "force", "Force it")
                                  .File(&Fields::file, "file, f", "default.yml", "A file");
  std::vector<std::string> names;
  for (const Option& option : table.Options()) names.push_back(option.name);
  EXPECT_EQ(names, (std::vector<std::string>{"force", "file, f"}));

  names.clear();
  for (const Option& option : table.SortedByName().Options()) names.push_back(option.name);
  EXPECT_EQ(names, (std::vector<std::string>{"file, f", "force"}));
  // The rows keep their fields when sorted.
  auto parsed = ParseOptions(table.Options(), std::vector<std::string>{"--force", "-f", "x"},
                             /*interleaved=*/true);
  ASSERT_TRUE(parsed);
  // Sorting has to move each row as a whole. Were the names moved without their fields, "x" would
  // not reach file.
  EXPECT_EQ(table.Fill(*parsed), (Fields{.file = "x", .force = true}));
  // Row 0 was the switch before sorting; now it is the File row, whose mark as taking a file has
  // moved with it.
  EXPECT_TRUE(table.Options()[0].takesFile);
}

}  // namespace
}  // namespace nimbo
