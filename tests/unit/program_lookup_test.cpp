// Where a program is found: on PATH first, else beside the executable, installed or in its build
// tree's staging folder.
#include "util/program_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;

// A file at path (its folders made), executable or not.
void MakeFile(const fs::path& path, bool executable = true) {
  fs::create_directories(path.parent_path());
  testing::WriteFile(path.string(), "#!/bin/sh\n");
  ::chmod(path.c_str(), executable ? 0755 : 0644);
}

TEST(FindOnPath, TakesTheFirstExecutableFileInPathOrder) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  MakeFile(root / "a" / "tool", false);         // not executable: skipped
  fs::create_directories(root / "b" / "tool");  // a folder: skipped
  MakeFile(root / "c" / "tool");
  MakeFile(root / "d" / "tool");
  const std::string path = (root / "a").string() + ":" + (root / "b").string() + ":" +
                           (root / "c").string() + ":" + (root / "d").string();
  EXPECT_EQ(FindOnPath("tool", path), (root / "c" / "tool").string());
  EXPECT_EQ(FindOnPath("other", path), "");
  EXPECT_EQ(FindOnPath("", path), "");
}

TEST(InstalledProgramDirectories, BesideTheExecutableAndInABuildTreesStagingFolder) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  // Installed: prefix/bin/nimbo.
  EXPECT_EQ(InstalledProgramDirectories(root / "prefix" / "bin" / "nimbo"),
            std::vector<fs::path>{root / "prefix" / "bin"});
  // A build tree: build/bin/nimbo and build/nimbo-emulator, build/CMakeCache.txt.
  MakeFile(root / "build" / "CMakeCache.txt", false);
  EXPECT_EQ(InstalledProgramDirectories(root / "build" / "bin" / "nimbo"),
            (std::vector<fs::path>{root / "build" / "bin", root / "build" / "stage" / "bin"}));
  EXPECT_EQ(InstalledProgramDirectories(root / "build" / "nimbo-emulator"),
            (std::vector<fs::path>{root / "build", root / "build" / "stage" / "bin"}));
  EXPECT_TRUE(InstalledProgramDirectories(fs::path()).empty());
}

TEST(FindProgram, PathFirstThenBesideTheExecutable) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  const fs::path executable = root / "build" / "bin" / "nimbo";
  MakeFile(root / "build" / "CMakeCache.txt", false);
  MakeFile(root / "build" / "stage" / "bin" / "driver");
  MakeFile(root / "build" / "stage" / "bin" / "staged-only");
  MakeFile(root / "build" / "bin" / "beside");
  MakeFile(root / "path" / "driver");
  const std::string path = (root / "path").string();

  struct Case {
    const char* name;
    std::optional<fs::path> found;
  };
  const Case cases[] = {
      {"driver", root / "path" / "driver"},  // a user's own program wins
      {"beside", root / "build" / "bin" / "beside"},
      {"staged-only", root / "build" / "stage" / "bin" / "staged-only"},
      {"missing", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = FindProgram(c.name, path, executable);
    EXPECT_EQ(found ? std::optional<fs::path>(*found) : std::nullopt, c.found) << c.name;
  }
  // A path is taken as it is.
  EXPECT_EQ(FindProgram((root / "path" / "driver").string(), "", executable),
            (root / "path" / "driver").string());
  EXPECT_EQ(FindProgram("./nowhere/driver", path, executable), std::nullopt);
}

}  // namespace
}  // namespace nimbo
