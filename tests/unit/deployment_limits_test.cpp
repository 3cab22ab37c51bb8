// What a deployment makes of a model file's resources, and how a driver's output becomes log
// lines.
#include <gtest/gtest.h>

#include "deployments/output_lines.h"
#include "deployments/resource_limits.h"
#include "model/yaml.h"

namespace nimbo::emulator {
namespace {

TEST(ParseMemoryQuantity, Quantities) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  const Case cases[] = {
      {"256Mi", 268435456},
      {"1Gi", 1073741824},
      {"0.5Gi", 536870912},
      {"1.5Ki", 1536},
      {"100Ki", 102400},
      {"128974848", 128974848},
      {"129e6", 129000000},
      {"1E3", 1000},
      {"1G", 1000000000},
      {"500M", 500000000},
      {"2k", 2000},
      {"1.0001", 2},  // rounded up to whole bytes
      {"8Ei", std::uint64_t{1} << 63},
      {"9Ei", std::nullopt},
      {"9999999999999999999", std::nullopt},  // above 2^63
      {"12345678901234567890", std::nullopt},
      {"0", std::nullopt},
      {"0Gi", std::nullopt},
      {"", std::nullopt},
      {"Mi", std::nullopt},
      {".", std::nullopt},
      {"-1Gi", std::nullopt},
      {"1 Gi", std::nullopt},
      {"1GB", std::nullopt},
      {"1gi", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"1e19", std::nullopt},
      {"lots", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMemoryQuantity(c.text), c.bytes) << c.text;
}

ResourceLimits Limits(const std::string& yaml) {
  auto config = LoadYAMLFromString(yaml);
  EXPECT_TRUE(config) << yaml;
  return config ? LimitsOf(*config) : ResourceLimits{};
}

TEST(LimitsOf, MemoryIsLimitedCpuIsShown) {
  const ResourceLimits limited = Limits("resources:\n  cpu: 2\n  memory: 256Mi\n");
  EXPECT_EQ(limited.dataLimitBytes, 268435456u);
  EXPECT_EQ(limited.lines,
            (std::vector<std::string>{
                "memory 256Mi: each process of the driver may allocate at most 268435456 bytes "
                "of data",
                "cpu 2: recorded, not enforced"}));

  const ResourceLimits unreadable = Limits("resources:\n  memory: plenty\n");
  EXPECT_EQ(unreadable.dataLimitBytes, 0u);
  EXPECT_EQ(unreadable.lines,
            (std::vector<std::string>{
                "memory plenty is not a quantity of bytes (such as 512Mi or 1Gi): no memory "
                "limit"}));

  const ResourceLimits none = Limits("name: m\n");
  EXPECT_EQ(none.dataLimitBytes, 0u);
  EXPECT_EQ(none.lines, (std::vector<std::string>{"no memory resource: no memory limit"}));
}

TEST(OutputLines, WholeLinesAsTheyComplete) {
  std::vector<std::string> lines;
  OutputLines output([&](std::string_view line) { lines.emplace_back(line); });
  output.Add("one\ntw");
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n"}));
  output.Add("o\n\nthree");
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "\n"}));
  output.Finish();  // the last line had no line break
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "\n", "three\n"}));
  output.Finish();
  EXPECT_EQ(lines.size(), 4u);
}

TEST(OutputLines, ALineWithoutEndComesInPieces) {
  std::vector<std::string> lines;
  OutputLines output([&](std::string_view line) { lines.emplace_back(line); });
  const std::size_t longest = OutputLines::kLongestLine;
  output.Add(std::string(longest - 1, 'a'));
  output.Add(std::string(3, 'b') + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(longest - 1, 'a') + "b\n");
  EXPECT_EQ(lines[1], "bb\n");
  lines.clear();
  output.Add(std::string(2 * longest + 5, 'c'));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), longest + 1);
  output.Finish();
  EXPECT_EQ(lines.back(), "ccccc\n");
}

}  // namespace
}  // namespace nimbo::emulator
