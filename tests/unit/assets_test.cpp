/*
 * Checks how the asset entries of a model file become a list of files relative to the root of the
 * working tree, with warnings for what a walk leaves out. Most tests share a fixture that builds a
 * small tree on disk, with links, a pipe and nested directories, and run tables of entries against
 * it. The current directory and the root are passed as arguments, apart from the last test, which
 * uses the process's own directory. The recurring distinction is between an entry that is named,
 * where a problem is an error, and one met during a walk, where several problems only give a
 * warning.
 */
#include "repo/assets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace nimbo {
namespace {

using testing::TempDir;
using testing::WriteFile;

// A working tree with every kind of asset entry:
//   ROOT/weights.bin
//   ROOT/data/{Z.txt, a.txt, b.txt, nested/c.bin, nested/deeper/d.bin}
//   ROOT/data/dangling -> missing         (a link whose target is missing)
//   ROOT/data/linkdir -> ../other          (a link to a directory)
//   ROOT/data/linkfile -> ../weights.bin   (a link to a file)
//   ROOT/data/pipe                         (neither file nor directory)
//   ROOT/other/x.bin
//   ROOT/models/                           (the current directory)
//   ROOT/../outside.bin                    (beside the tree)
class CollectAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(root + "/data/nested/deeper");
    fs::create_directories(root + "/other");
    fs::create_directories(root + "/models");
    for (const char* file : {"weights.bin", "data/Z.txt", "data/a.txt", "data/b.txt",
                             "data/nested/c.bin", "data/nested/deeper/d.bin", "other/x.bin"}) {
      WriteFile(root + "/" + file, file);
    }
    WriteFile(base.path() + "/outside.bin", "outside");
    // A link stores its target text as given and resolves it from the directory that holds the
    // link, so "../other" in data means ROOT/other. The target need not exist, which is how the
    // dangling link is made.
    fs::create_symlink("missing", root + "/data/dangling");
    fs::create_symlink("../other", root + "/data/linkdir");
    fs::create_symlink("../weights.bin", root + "/data/linkfile");
    ASSERT_EQ(::mkfifo((root + "/data/pipe").c_str(), 0600), 0);
  }

  // The texts of the cases write the root as "@".
  std::string WithRoot(std::string text) const {
    // The search goes on behind the inserted root, so an "@" within the root's own path is not
    // replaced again, which would never end.
    for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + root.size())) {
      text.replace(at, 1, root);
    }
    return text;
  }
  std::vector<std::string> WithRoot(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    for (const auto& text : texts) out.push_back(WithRoot(text));
    return out;
  }

  TempDir base;
  // Members are initialized in the order of their declaration: root needs base, and cwd needs
  // root, so they must stay in this order.
  const std::string root = base.path() + "/tree";
  const std::string cwd = root + "/models";
};

TEST_F(CollectAssetsTest, EntriesBecomeFilesRelativeToTheRoot) {
  // Entries are resolved from ROOT/models, so ".././data//nested/../a.txt" becomes data/a.txt.
  // Byte order puts "Z.txt" before "a.txt", as capitals have lower codes. Walking data passes over
  // linkdir without a warning, yet naming linkdir walks it, and the result keeps the link's name,
  // data/linkdir/x.bin. Files reached more than once are listed each time.
  const struct {
    const char* what;
    std::vector<std::string> entries;
    std::vector<std::string> paths;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a file, against the current directory", {"../weights.bin"}, {"weights.bin"}, {}},
      {"an absolute path", {"@/weights.bin"}, {"weights.bin"}, {}},
      {"a path that needs cleaning", {".././data//nested/../a.txt"}, {"data/a.txt"}, {}},
      {"a path that climbs out and back in", {"../../tree/weights.bin"}, {"weights.bin"}, {}},
      {"a directory: depth first, names in byte order, links to directories not followed",
       {"../data"},
       {"data/Z.txt", "data/a.txt", "data/b.txt", "data/linkfile", "data/nested/c.bin",
        "data/nested/deeper/d.bin"},
       {"Skipping asset data/dangling: stat @/data/dangling: no such file or directory",
        "Skipping asset data/pipe: not a regular file"}},
      {"a nested directory",
       {"../data/nested"},
       {"data/nested/c.bin", "data/nested/deeper/d.bin"},
       {}},
      {"a named link to a directory is walked", {"../data/linkdir"}, {"data/linkdir/x.bin"}, {}},
      {"a named link to a file", {"../data/linkfile"}, {"data/linkfile"}, {}},
      {"a file named twice, and again inside a named directory",
       {"../other/x.bin", "../other", "../other/x.bin"},
       {"other/x.bin", "other/x.bin", "other/x.bin"},
       {}},
      {"no entries", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto collected = CollectAssets(WithRoot(c.entries), cwd, root);
    ASSERT_TRUE(collected) << collected.error().message;
    EXPECT_EQ(collected->paths, c.paths);
    EXPECT_EQ(collected->warnings, WithRoot(c.warnings));
  }
}

// One bad entry fails the whole collection, even behind a good one. A dangling link, merely
// skipped with a warning in a walk, is an error when it is named.
TEST_F(CollectAssetsTest, EntriesThatCannotBeUsedAreErrorsBeforeAnything) {
  // Entries outside the tree are quoted as they were written, while a failed lookup gives the
  // resolved path. The entry "../../nothing-here" does not exist, yet its error is about the place
  // and not the missing file, so the place is checked first.
  const struct {
    const char* what;
    std::vector<std::string> entries;
    std::string error;
  } cases[] = {
      {"a file beside the tree, named as written",
       {"../weights.bin", "../../outside.bin"},
       "Asset \"../../outside.bin\" is outside the Git working tree @"},
      {"an absolute path beside the tree",
       {"@/../outside.bin"},
       "Asset \"@/../outside.bin\" is outside the Git working tree @"},
      {"outside is refused before the lookup",
       {"../../nothing-here"},
       "Asset \"../../nothing-here\" is outside the Git working tree @"},
      {"a missing file: the system's error",
       {"../missing.bin"},
       "stat @/missing.bin: no such file or directory"},
      {"a link whose target is missing, named directly",
       {"../data/dangling"},
       "stat @/data/dangling: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto collected = CollectAssets(WithRoot(c.entries), cwd, root);
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().message, WithRoot(c.error));
  }
}

// A cloned repository must not send the user's other files to the storage through links: every
// asset's real path, and that of every link met in a walk, must lie in the working tree, outside
// its Git directory. The whole collection fails before anything is uploaded.
TEST_F(CollectAssetsTest, LinksLeadingOutOfTheWorkingTreeAreRefused) {
  namespace fs = std::filesystem;
  // The messages give the real path of a link's target but the root as it was passed in. The two
  // differ where the temporary directory itself lies behind a link, so the expected texts need
  // both forms.
  const std::string realBase = fs::canonical(base.path()).string();
  const std::string realRoot = realBase + "/tree";
  fs::create_directories(root + "/.git");
  WriteFile(root + "/.git/config", "[http]\n\textraheader = AUTHORIZATION: basic c2VjcmV0\n");
  fs::create_symlink(base.path() + "/outside.bin", root + "/sess");
  // The link leads to the parent of the tree. As text, "../up/outside.bin" stays inside the root;
  // only resolving the links shows that it is the file beside the tree.
  fs::create_symlink("..", root + "/up");
  fs::create_directories(root + "/hostile/deeper");
  WriteFile(root + "/hostile/a.bin", "a");
  // An ordinary file lies above this link, so the walk has already found something usable when it
  // meets the link two levels down, and still has to fail.
  fs::create_symlink(base.path() + "/outside.bin", root + "/hostile/deeper/innocent.bin");
  fs::create_directories(root + "/gitlink");
  fs::create_symlink("../.git/config", root + "/gitlink/config");

  // The wording tells two cases apart: "points to" when the path as written is in the tree but its
  // real path is not, and "is outside" when the written path is already refused. For a link found
  // in a walk, the entry as written is extended by the way to the link.
  const struct {
    const char* what;
    std::vector<std::string> entries;
    std::string error;
  } cases[] = {
      {"a named link to a file outside",
       {"../weights.bin", "../sess"},
       "Asset \"../sess\" points to " + realBase + "/outside.bin, outside the Git working tree @"},
      {"a named path through a link to a directory outside",
       {"../up/outside.bin"},
       "Asset \"../up/outside.bin\" points to " + realBase +
           "/outside.bin, outside the Git working tree @"},
      {"a named link to a directory outside",
       {"@/up/"},
       "Asset \"@/up/\" points to " + realBase + ", outside the Git working tree @"},
      {"a link outside, deep in a named directory",
       {"../hostile/"},
       "Asset \"../hostile/deeper/innocent.bin\" points to " + realBase +
           "/outside.bin, outside the Git working tree @"},
      {"a link into the Git directory",
       {"../gitlink"},
       "Asset \"../gitlink/config\" points to " + realRoot +
           "/.git/config, outside the Git working tree @"},
      {"the Git directory named",
       {"../.git/config"},
       "Asset \"../.git/config\" is outside the Git working tree @"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto collected = CollectAssets(WithRoot(c.entries), cwd, root);
    // On an unexpected success the collected paths are printed, which shows what would have been
    // uploaded.
    ASSERT_FALSE(collected) << ::testing::PrintToString(collected->paths);
    EXPECT_EQ(collected.error().message, WithRoot(c.error));
  }
}

// Met in a walk, the Git directory is skipped with a warning, whereas an entry that names a file
// in it is an error. GoogleTest does not allow TEST and TEST_F in one suite, so this test without
// the fixture needs a suite name different from the fixture's.
TEST(CollectAssets, AWalkOfTheWholeTreeLeavesTheGitDirectoryOut) {
  TempDir base;
  const std::string root = base.path();
  std::filesystem::create_directories(root + "/.git/refs");
  WriteFile(root + "/.git/config", "[core]\n");
  WriteFile(root + "/model.bin", "m");
  auto collected = CollectAssets({"."}, root, root);
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->paths, std::vector<std::string>{"model.bin"});
  EXPECT_EQ(collected->warnings,
            std::vector<std::string>{
                "Skipping asset .git: the Git directory is not part of the working tree"});
}

TEST_F(CollectAssetsTest, AnUnreadableDirectoryIsSkippedWithAWarning) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  ASSERT_EQ(::chmod((root + "/data/nested/deeper").c_str(), 0), 0);
  // The permissions come back straight after the call and before the first ASSERT. A failing
  // ASSERT returns at once and would leave a directory that cannot be listed, and so not cleared
  // away either.
  auto collected = CollectAssets({"../data/nested"}, cwd, root);
  ::chmod((root + "/data/nested/deeper").c_str(), 0755);
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->paths, std::vector<std::string>{"data/nested/c.bin"});
  EXPECT_EQ(collected->warnings,
            std::vector<std::string>{"Skipping asset data/nested/deeper: open " + root +
                                     "/data/nested/deeper: permission denied"});
}

TEST_F(CollectAssetsTest, TheRepositoryOverloadUsesTheCurrentDirectory) {
  const auto old = std::filesystem::current_path();
  // The current directory belongs to the whole process, so it is put back before anything is
  // asserted; otherwise a failure would leave later tests running in this test's temporary tree.
  std::filesystem::current_path(cwd);
  Repo repo;
  repo.root = root;
  auto collected = CollectAssets({"../other"}, repo);
  std::filesystem::current_path(old);
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_EQ(collected->paths, std::vector<std::string>{"other/x.bin"});
}

}  // namespace
}  // namespace nimbo
