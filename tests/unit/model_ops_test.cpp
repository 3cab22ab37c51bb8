#include "commands/model_ops.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbo {
namespace {

struct ParseCase {
  std::string input;
  std::string name;  // expected on success
  std::string tag;
  std::string error;  // expected message; empty for success
};

TEST(ParseModelId, Table) {
  const ParseCase cases[] = {
      {"mnist:latest", "mnist", "latest", ""},
      {"mnist:v2", "mnist", "v2", ""},
      {":latest", "", "latest", ""},
      {"m:", "m", "", ""},
      {":", "", "", ""},
      {"m:a b", "m", "a b", ""},
      {"", "", "", "Ill-formatted model id \"\". Should be [model]:[tag]."},
      {"abc", "", "", "Ill-formatted model id \"abc\". Should be [model]:[tag]."},
      {"a:b:c", "", "", "Ill-formatted model id \"a:b:c\". Should be [model]:[tag]."},
      {"::", "", "", "Ill-formatted model id \"::\". Should be [model]:[tag]."},
      {"team/m:latest", "", "", "Ill-formatted model name team/m: shouldn't contain /"},
      {"/:x", "", "", "Ill-formatted model name /: shouldn't contain /"},
      // The split comes first: too many pieces is reported even when the name holds a "/".
      {"team/m:a:b", "", "", "Ill-formatted model id \"team/m:a:b\". Should be [model]:[tag]."},
      // Name and tag are each one segment of the service's paths.
      {"m:a/b", "", "", "Ill-formatted model tag a/b: shouldn't contain /"},
      {"m:../../../bob/models/m/latest", "", "",
       "Ill-formatted model tag ../../../bob/models/m/latest: shouldn't contain /"},
      {"..:latest", "", "", "Ill-formatted model name ..: shouldn't be .."},
      {".:latest", "", "", "Ill-formatted model name .: shouldn't be ."},
      {"m:..", "", "", "Ill-formatted model tag ..: shouldn't be .."},
      {"m:.", "", "", "Ill-formatted model tag .: shouldn't be ."},
      {"..:..", "", "", "Ill-formatted model name ..: shouldn't be .."},
      // Dots within a name or tag are ordinary characters.
      {"m.v1:1.0", "m.v1", "1.0", ""},
      {"...:latest?x=1#y", "...", "latest?x=1#y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    const auto id = ParseModelId(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(id->name, c.name);
      EXPECT_EQ(id->tag, c.tag);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message, c.error);
    }
  }
}

TEST(FormatListingRow, PadsEachColumnAndNeverCuts) {
  struct Case {
    std::string name, tag, status, row;
  };
  const std::string name45(45, 'n');
  const Case cases[] = {
      {"Name", "Tag", "Status",
       "Name                                     | Tag                  | Status    \n"},
      {"mnist", "latest", "LIVE",
       "mnist                                    | latest               | LIVE      \n"},
      // Missing cells still keep the columns.
      {"", "", "",
       std::string(40, ' ') + " | " + std::string(20, ' ') + " | " + std::string(10, ' ') + "\n"},
      // Longer values are printed whole and push the rest of the row right.
      {name45, "latest", "TEARING_DOWN", name45 + " | latest               | TEARING_DOWN\n"},
      // Widths count characters: "é" is two bytes but one column.
      {"caf\xC3\xA9", "t", "LIVE",
       "caf\xC3\xA9" + std::string(36, ' ') + " | t" + std::string(19, ' ') + " | LIVE      \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    EXPECT_EQ(FormatListingRow(c.name, c.tag, c.status), c.row);
  }
}

}  // namespace
}  // namespace nimbo
