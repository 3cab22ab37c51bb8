// What a deployment makes of a model file's resources, and how a driver's output becomes log
// lines.
#include <gtest/gtest.h>

#include "deployments/output_lines.h"
#include "deployments/resource_limits.h"
#include "model/yaml.h"

namespace nimbo::emulator {
namespace {

// Pins exact results for quantity parsing, limits and line splitting, without starting a process
// or imposing a limit. Quantities go straight to the parser, while whole model files pass through
// a helper that loads the YAML and hands it to LimitsOf with an isolation mode, so numbers and log
// wording are compared together. The output tests feed chunks to one OutputLines object and look
// at the collected lines between calls, because when a line is delivered matters as well as its
// text.
TEST(ParseMemoryQuantity, Quantities) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> bytes;
  };
  // The ceiling is 2^63, not the range of the 64-bit result: 1e19 would fit in that type and is
  // still refused. Zero gives no value rather than a limit of 0 bytes. An E can be an exponent
  // (1E3 is 1000) or part of a suffix (8Ei is 2^63).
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

ResourceLimits Limits(const std::string& yaml, Isolation isolation = Isolation::kSandbox) {
  auto config = LoadYAMLFromString(yaml);
  // EXPECT does not leave the function, so the next line must check config again before
  // dereferencing it; a failed load yields default limits.
  EXPECT_TRUE(config) << yaml;
  return config ? LimitsOf(*config, isolation) : ResourceLimits{};
}

// What each deployment's log says of its limits, and the numbers its sandbox is made with.
TEST(LimitsOf, MemoryAndProcessesAreLimitedTheRestIsSaid) {
  const std::string notEnforced =
      "not enforced: CPU time, the disk space the deployment's folder takes, memory that no "
      "process maps (files in /tmp, at most 128 MiB, and /dev/shm, at most 64 MiB)";
  struct Case {
    std::string yaml;
    Isolation isolation;
    std::uint64_t memoryBytes;
    unsigned processes;
    std::vector<std::string> lines;
  };
  // A memory value that is missing or unreadable falls back to 1Gi, 1073741824 bytes, and the
  // first line says which of the two happened. A processes value of 0 means no cap, with the
  // reason in the lines. The order of the lines is compared too.
  const Case cases[] = {
      {"resources:\n  cpu: 2\n  memory: 256Mi\n",
       Isolation::kSandbox,
       268435456,
       256,
       {"memory 256Mi: each process of the deployment may map at most 268435456 bytes",
        "cpu 2: recorded, not enforced",
        "at most 256 processes and threads run in the deployment at once", notEnforced}},
      {"resources:\n  memory: plenty\n",
       Isolation::kSandbox,
       1073741824,
       256,
       {"memory plenty is not a quantity of bytes (such as 512Mi or 1Gi): each process of the "
        "deployment may map at most 1073741824 bytes (the default, 1Gi)",
        "at most 256 processes and threads run in the deployment at once", notEnforced}},
      {"name: m\n",
       Isolation::kSandboxWithoutCap,
       1073741824,
       0,
       {"no memory resource: each process of the deployment may map at most 1073741824 bytes (the "
        "default, 1Gi)",
        "the number of processes is not capped: the kernel does not count the processes of root "
        "(run the emulator as another user for the cap)",
        notEnforced}},
      {"resources:\n  memory: 1Gi\n",
       Isolation::kNone,
       1073741824,
       0,
       {"memory 1Gi: each process of the driver may map at most 1073741824 bytes",
        "the number of processes is not capped without a sandbox",
        "not enforced: CPU time, the disk space the deployment's folder takes, memory that no "
        "process maps (files in /tmp or /dev/shm)"}},
  };
  for (const Case& c : cases) {
    const ResourceLimits limits = Limits(c.yaml, c.isolation);
    EXPECT_EQ(limits.memoryBytes, c.memoryBytes) << c.yaml;
    EXPECT_EQ(limits.processes, c.processes) << c.yaml;
    EXPECT_EQ(limits.lines, c.lines) << c.yaml;
    // Both sizes are the same for every isolation mode, even kNone, whose text names no sizes.
    EXPECT_EQ(limits.tmpBytes, 128u << 20);
    EXPECT_EQ(limits.shmBytes, 64u << 20);
  }
}

TEST(OutputLines, WholeLinesAsTheyComplete) {
  std::vector<std::string> lines;
  OutputLines output([&](std::string_view line) { lines.emplace_back(line); });
  output.Add("one\ntw");
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n"}));
  // The held "tw" is completed to "two", the empty line is delivered as a bare line break, and
  // "three" waits.
  output.Add("o\n\nthree");
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "\n"}));
  output.Finish();  // the last line had no line break
  EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "\n", "three\n"}));
  // Nothing is held any more, so a second Finish must not add an empty line.
  output.Finish();
  EXPECT_EQ(lines.size(), 4u);
}

TEST(OutputLines, ALineWithoutEndComesInPieces) {
  std::vector<std::string> lines;
  OutputLines output([&](std::string_view line) { lines.emplace_back(line); });
  const std::size_t longest = OutputLines::kLongestLine;
  output.Add(std::string(longest - 1, 'a'));
  // The first b fills the held text to kLongestLine, which is delivered with a line break added;
  // "bb" then ends at its own break.
  output.Add(std::string(3, 'b') + "\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(longest - 1, 'a') + "b\n");
  EXPECT_EQ(lines[1], "bb\n");
  lines.clear();
  // Two full pieces come out at once, each one character longer than the limit for the added
  // break, and the remaining five characters wait for Finish.
  output.Add(std::string(2 * longest + 5, 'c'));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), longest + 1);
  output.Finish();
  EXPECT_EQ(lines.back(), "ccccc\n");
}

}  // namespace
}  // namespace nimbo::emulator
