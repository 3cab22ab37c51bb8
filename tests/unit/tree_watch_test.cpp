// The watch of a tree on a real folder with inotify: changes reported by their path below the
// root, what the caller leaves out never reported, folders that appear (or move) watched by
// their new path. Waits are on the watch's descriptor.
#include "util/tree_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace nimbo {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Reads changes until `last` is among them (the watch reports in order: what came before it has
// been read too); everything read, in order. Empty when it does not come within 10 s.
std::vector<std::string> ChangesUntil(TreeWatch& watch, const std::string& last) {
  std::vector<std::string> seen;
  while (std::find(seen.begin(), seen.end(), last) == seen.end()) {
    pollfd ready{watch.fd(), POLLIN, 0};
    if (::poll(&ready, 1, 10'000) != 1) return {};
    TreeChanges changes = watch.ReadChanges();
    EXPECT_EQ(changes.problems, std::vector<std::string>{});
    seen.insert(seen.end(), changes.paths.begin(), changes.paths.end());
  }
  return seen;
}

bool Holds(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

class TreeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((root_ + "/a").c_str(), 0755);
    ::mkdir((root_ + "/a/b").c_str(), 0755);
    ::mkdir((root_ + "/out").c_str(), 0755);
    auto watch = TreeWatch::Open(root_, [](const std::string& path, bool isFolder) {
      return (isFolder && path == "out") || path.ends_with(".log");
    });
    ASSERT_TRUE(watch) << watch.error().message;
    watch_.emplace(*std::move(watch));
  }

  TempDir dir_;
  const std::string root_ = dir_.path();
  std::optional<TreeWatch> watch_;
};

TEST_F(TreeWatchTest, ReportsWritesRemovalsAndMovesBelowTheRoot) {
  WriteFile(root_ + "/a/b/f.py", "1");
  WriteFile(root_ + "/top.py", "1");
  std::rename((root_ + "/top.py").c_str(), (root_ + "/a/top2.py").c_str());
  std::remove((root_ + "/a/b/f.py").c_str());
  WriteFile(root_ + "/end", "");
  const auto seen = ChangesUntil(*watch_, "end");
  for (const char* path : {"a/b/f.py", "top.py", "a/top2.py"}) EXPECT_TRUE(Holds(seen, path));
  // Made and written, then, after the move, removed.
  const auto lastOf = [&seen](const std::string& path) {
    return seen.rend() - std::find(seen.rbegin(), seen.rend(), path);
  };
  EXPECT_GT(lastOf("a/b/f.py"), lastOf("a/top2.py"));
}

TEST_F(TreeWatchTest, WhatIsLeftOutIsNeverReported) {
  WriteFile(root_ + "/out/x.py", "1");
  WriteFile(root_ + "/debug.log", "1");
  ::mkdir((root_ + "/out/deeper").c_str(), 0755);
  WriteFile(root_ + "/out/deeper/y.py", "1");
  WriteFile(root_ + "/end", "");
  const auto seen = ChangesUntil(*watch_, "end");
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), std::set<std::string>{"end"});
}

TEST_F(TreeWatchTest, NewFoldersAreWatchedAndMovedOnesByTheirNewPath) {
  ::mkdir((root_ + "/n").c_str(), 0755);
  ::mkdir((root_ + "/n/m").c_str(), 0755);
  WriteFile(root_ + "/n/m/deep.py", "1");
  // Written before or after the folder's watch began: reported either way.
  EXPECT_FALSE(ChangesUntil(*watch_, "n/m/deep.py").empty());
  std::rename((root_ + "/n").c_str(), (root_ + "/moved").c_str());
  WriteFile(root_ + "/moved/m/deep.py", "2");
  const auto seen = ChangesUntil(*watch_, "moved/m/deep.py");
  EXPECT_FALSE(seen.empty());
  EXPECT_TRUE(Holds(seen, "n"));  // moved away
  // Moved out of the tree, it is watched no more. (What is still to be read of the write above
  // is read first: the scan of the moved folder may have named its file before that.)
  WriteFile(root_ + "/mark", "");
  ASSERT_FALSE(ChangesUntil(*watch_, "mark").empty());
  TempDir elsewhere;
  std::rename((root_ + "/moved").c_str(), (elsewhere.path() + "/gone").c_str());
  WriteFile(elsewhere.path() + "/gone/m/deep.py", "3");
  WriteFile(root_ + "/end", "");
  const auto after = ChangesUntil(*watch_, "end");
  EXPECT_EQ(std::set<std::string>(after.begin(), after.end()),
            (std::set<std::string>{"moved", "end"}));
}

TEST(TreeWatch, AMissingRootFails) {
  auto watch = TreeWatch::Open("/nonexistent/tree", [](const std::string&, bool) { return false; });
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error().message, "cannot watch /nonexistent/tree: no such file or directory");
}

}  // namespace
}  // namespace nimbo
