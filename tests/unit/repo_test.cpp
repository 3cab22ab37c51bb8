#include "repo/repo.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nimbo {
namespace {

namespace fs = std::filesystem;

std::string NotARepo(const std::string& path) {
  return "Nimbo must be used inside a git repository. \n\"" + path +
         "\" is not a git repo. Run `git init` if you need one!";
}

// Real repositories made with libgit2 in a temporary directory; the test runs in that directory
// and goes back to where it was afterwards.
class RepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureGitInit();
    old_cwd_ = fs::current_path();
    std::string pattern = (fs::temp_directory_path() / "nimbo-repo-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = fs::canonical(pattern).string();
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  void Init(const std::string& path, bool bare = false) {
    fs::create_directories(path);
    git_repository* repo = nullptr;
    ASSERT_EQ(git_repository_init(&repo, path.c_str(), bare ? 1 : 0), 0) << path;
    git_repository_free(repo);
  }
  std::string Root(const Result<Repo>& repo) {
    return repo ? repo->root : "error: " + repo.error().message;
  }
  fs::path old_cwd_;
  std::string dir_;
};

TEST(CleanSlashPath, Rules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {".", "."},      {"/", "/"},       {"a//b", "a/b"},
      {"a/./b/", "a/b"},  {"a/../b", "b"}, {"../a", "../a"}, {"/../a", "/a"},
      {"a/b/../..", "."}, {"//x//", "/x"}, {"a\\b", "a\\b"}, {"./..", ".."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSlashPath(c.in), c.want) << c.in;
}

TEST(IsPlainFileName, OneLevelBelowItsFolderAndNothingElse) {
  for (std::string_view plain : {"a", "...", ".a", "a b", "é", "-"}) {
    EXPECT_TRUE(IsPlainFileName(plain)) << plain;
  }
  EXPECT_TRUE(IsPlainFileName(std::string(NAME_MAX, 'x')));
  const std::string_view refused[] = {"", ".", "..", "a/b", "/", std::string_view("a\0b", 3)};
  for (std::string_view name : refused) {
    EXPECT_FALSE(IsPlainFileName(name)) << name;
  }
  EXPECT_FALSE(IsPlainFileName(std::string(NAME_MAX + 1, 'x')));
}

TEST_F(RepoTest, FoundFromTheRootAndThreeLevelsDown) {
  Init(dir_ + "/proj");
  fs::create_directories(dir_ + "/proj/a/b/c");
  EXPECT_EQ(Root(GetRepo(dir_ + "/proj")), dir_ + "/proj");
  EXPECT_EQ(Root(GetRepo(dir_ + "/proj/a/b/c/")), dir_ + "/proj");
  auto repo = GetRepo(dir_ + "/proj/a/b/c");
  ASSERT_TRUE(repo);
  ASSERT_NE(repo->git, nullptr);
  EXPECT_FALSE(git_repository_is_bare(repo->git.get()));
  EXPECT_EQ(GetWorkingPath(dir_ + "/proj/a/b/c", *repo), "a/b/c");
  EXPECT_EQ(GetWorkingPath(dir_ + "/proj", *repo), ".");
  EXPECT_EQ(GetWorkingPath(dir_ + "/elsewhere/x", *repo), "../elsewhere/x");
  EXPECT_EQ(GetWorkingPath("proj/a", *repo), "a");  // relative to the current directory
}

TEST_F(RepoTest, OutsideAnyRepositoryTheErrorNamesTheLastPathTried) {
  fs::create_directories(dir_ + "/plain/sub");
  EXPECT_EQ(Root(GetRepo(dir_ + "/plain/sub")), "error: " + NotARepo("/"));
  EXPECT_EQ(Root(GetRepo("plain")), "error: " + NotARepo("."));
  EXPECT_EQ(Root(GetRepo("plain\\sub")), "error: " + NotARepo("."));
  EXPECT_EQ(Root(GetWorkingRepo()), "error: " + NotARepo("/"));
}

TEST_F(RepoTest, RelativePathWithoutSlashThenTheCurrentDirectory) {
  Init(dir_ + "/proj");
  fs::create_directories(dir_ + "/proj/sub/deeper");
  fs::current_path(dir_ + "/proj");
  EXPECT_EQ(Root(GetRepo("sub")), dir_ + "/proj");
  EXPECT_EQ(Root(GetRepo("sub\\deeper")), dir_ + "/proj");
  EXPECT_EQ(Root(GetRepo("")), dir_ + "/proj");
  fs::current_path(dir_ + "/proj/sub/deeper");
  auto repo = GetWorkingRepo();
  ASSERT_TRUE(repo) << repo.error().message;
  EXPECT_EQ(repo->root, dir_ + "/proj");
  EXPECT_EQ(GetWorkingPath(".", *repo), "sub/deeper");
}

TEST_F(RepoTest, NestedRepositoryIsFoundFirst) {
  Init(dir_ + "/outer");
  Init(dir_ + "/outer/inner");
  fs::create_directories(dir_ + "/outer/inner/x");
  EXPECT_EQ(Root(GetRepo(dir_ + "/outer/inner/x")), dir_ + "/outer/inner");
  EXPECT_EQ(Root(GetRepo(dir_ + "/outer/elsewhere")), dir_ + "/outer");
}

TEST_F(RepoTest, BareRepositoryAndGitFile) {
  Init(dir_ + "/bare.git", true);
  auto bare = GetRepo(dir_ + "/bare.git");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ(bare->root, dir_ + "/bare.git");
  EXPECT_TRUE(git_repository_is_bare(bare->git.get()));

  // A working tree whose ".git" is a file pointing at the repository elsewhere.
  fs::create_directories(dir_ + "/linked/sub");
  std::string command = "git init -q --separate-git-dir '" + dir_ + "/store.git' '" + dir_ +
                        "/linked' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  ASSERT_TRUE(fs::is_regular_file(dir_ + "/linked/.git"));
  auto linked = GetRepo(dir_ + "/linked/sub");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_EQ(linked->root, dir_ + "/linked");
  EXPECT_EQ(std::string(git_repository_workdir(linked->git.get())), dir_ + "/linked/");
}

TEST_F(RepoTest, DamagedRepositoryIsPassedOver) {
  Init(dir_ + "/outer");
  fs::create_directories(dir_ + "/outer/broken/.git");  // an empty ".git" opens nothing
  EXPECT_EQ(Root(GetRepo(dir_ + "/outer/broken")), dir_ + "/outer");
}

}  // namespace
}  // namespace nimbo
