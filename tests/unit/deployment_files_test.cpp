// A deployment's files: the commit's tree exported from a bare repository, and the stored
// assets placed beside it, never writing outside the deployment's folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "deployments/asset_placement.h"
#include "deployments/tree_export.h"
#include "git_helpers.h"
#include "test_support.h"
#include "util/text.h"

namespace nimbo::emulator {
namespace {

namespace fs = std::filesystem;
using testing::Git;
using testing::ReadFile;
using testing::WriteFile;

// The mask can only be read by setting one, so 022 is put in for a moment and the old mask
// restored. It belongs to the whole process: a file that another thread made in between would get
// 022.
mode_t Umask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// lstat, so that a link is described itself and not its target. 07777 cuts off the file type and
// keeps the permission, set-id and sticky bits. info starts zeroed, so after a failed call, which
// is reported, the mode is 0.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// A bare repository under dir (dir/repo.git) holding one commit of the files of a working tree
// that fill() writes; the commit's id.
struct BareRepository {
  std::string path;
  std::string commit;
};

template <class Fill>
BareRepository CommitFiles(const std::string& dir, Fill fill) {
  // fill receives the path of the working tree and has to leave something to commit, because git
  // refuses an empty commit.
  const std::string tree = testing::NewWorkingTree(dir);
  fill(tree);
  Git(tree, {"add", "-A"});
  Git(tree, {"commit", "-q", "-m", "model"});
  // Cloned after the commit, so the bare repository holds it under the same id that is read from
  // the working tree below. Trim removes the line break git prints.
  Git(dir, {"clone", "-q", "--bare", tree, dir + "/repo.git"});
  return {dir + "/repo.git", Trim(Git(tree, {"rev-parse", "HEAD"}))};
}

// A tree object written as it is, unchecked (as a hostile push could store one): entries of
// (mode, name, object id in hex).
std::string LiteralTree(
    const std::string& repo,
    const std::vector<std::tuple<std::string, std::string, std::string>>& entries) {
  // Builds git's binary form of a tree: for each entry the mode, a space, the name, a zero byte
  // and the object id as raw bytes, so 40 hexadecimal digits become 20 bytes.
  std::string content;
  for (const auto& [mode, name, hex] : entries) {
    // The zero byte is added as a char; as the string literal "\0" it would add nothing.
    content += mode + " " + name + '\0';
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      content += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
  }
  return Trim(Git(repo, {"hash-object", "-t", "tree", "-w", "--literally", "--stdin"}, content));
}

class TreeExport : public ::testing::Test {
 protected:
  testing::TempDir dir;
};

TEST_F(TreeExport, WritesTheCommitAsACheckoutWould) {
  const BareRepository repo = CommitFiles(dir.path(), [](const std::string& tree) {
    WriteFile(tree + "/serve.py", "def predict(x):\n    return x\n");
    WriteFile(tree + "/run.sh", "#!/bin/sh\necho hi\n");
    // The executable bit is the one file permission git records, so this is what sets run.sh apart
    // from serve.py after the export.
    ASSERT_EQ(::chmod((tree + "/run.sh").c_str(), 0755), 0);
    fs::create_directories(tree + "/models/a/deep");
    WriteFile(tree + "/models/a/deep/weights.txt", "0.5\n");
    fs::create_symlink("../serve.py", tree + "/models/alias.py");
    fs::create_symlink("/etc/hostname", tree + "/outside");
  });
  const std::string out = dir.path() + "/export";
  // The export does not create its target folder; a missing one is an error, as the next test
  // shows.
  fs::create_directories(out);
  ASSERT_TRUE(ExportCommitTree(repo.path, repo.commit, out));

  EXPECT_EQ(ReadFile(out + "/serve.py"), "def predict(x):\n    return x\n");
  EXPECT_EQ(ReadFile(out + "/models/a/deep/weights.txt"), "0.5\n");
  // The modes come from the kind of entry and the process's umask: with 022, a plain file gets
  // 0644 and an executable file or a folder 0755.
  EXPECT_EQ(ModeOf(out + "/serve.py"), 0666 & ~Umask());
  EXPECT_EQ(ModeOf(out + "/run.sh"), 0777 & ~Umask());
  EXPECT_EQ(ModeOf(out + "/models/a"), 0777 & ~Umask());
  // Links stay links, their targets as committed (a link out is the model's own business).
  EXPECT_EQ(fs::read_symlink(out + "/models/alias.py"), "../serve.py");
  EXPECT_EQ(fs::read_symlink(out + "/outside"), "/etc/hostname");
  std::vector<std::string> names;
  // The iterator does not enter linked folders, and lexically_relative works on the text of the
  // path alone, so links are listed under their own names. The order of the entries is
  // unspecified, hence the sort. Comparing the full list also shows that nothing else was written.
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    names.push_back(e.path().lexically_relative(out).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"models", "models/a", "models/a/deep",
                                             "models/a/deep/weights.txt", "models/alias.py",
                                             "outside", "run.sh", "serve.py"}));
}

TEST_F(TreeExport, RefusesWhatItCannotExport) {
  const BareRepository repo =
      CommitFiles(dir.path(), [](const std::string& tree) { WriteFile(tree + "/a.txt", "a\n"); });
  struct Case {
    std::string repository, commit, folder, error;
  };
  // Well-formed as an id, so it passes the check that "HEAD" fails and is then looked up in the
  // repository.
  const std::string unknown(40, 'a');
  // The first three cases name the folder /x, yet their errors are about the commit or the
  // repository: those are checked before the folder is opened.
  const Case cases[] = {
      {repo.path, "HEAD", "/x", "\"HEAD\" is not a commit id (40 hexadecimal digits)"},
      {repo.path, unknown, "/x",
       "the model's repository " + repo.path + " has no commit " + unknown},
      {dir.path() + "/none.git", repo.commit, "/x",
       "cannot open the model's repository " + dir.path() + "/none.git: "},
      {repo.path, repo.commit, dir.path() + "/missing",
       "open " + dir.path() + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto exported = ExportCommitTree(c.repository, c.commit, c.folder);
    ASSERT_FALSE(exported) << c.error;
    // Only the start is compared, because the message for a repository that cannot be opened goes
    // on with a detail not fixed here.
    EXPECT_TRUE(exported.error().message.starts_with(c.error)) << exported.error().message;
  }
}

// Trees a hostile push could store: names that climb out or hold a "/", and a link followed by
// a folder of the same name, which must not write through the link.
TEST_F(TreeExport, EntriesThatWouldLeaveTheFolderAreRefused) {
  const BareRepository repo =
      CommitFiles(dir.path(), [](const std::string& tree) { WriteFile(tree + "/a.txt", "a\n"); });
  const std::string outside = dir.path() + "/outside";
  fs::create_directories(outside);
  const std::string blob = Trim(Git(repo.path, {"hash-object", "-w", "--stdin"}, "escaped\n"));
  // Git stores a link as a blob whose content is the target, so this one points to the outside
  // folder.
  const std::string link = Trim(Git(repo.path, {"hash-object", "-w", "--stdin"}, outside));
  const std::string inner = LiteralTree(repo.path, {{"100644", "x", blob}});
  struct Case {
    std::string name;
    std::vector<std::tuple<std::string, std::string, std::string>> entries;
    std::string error;
  };
  // The modes say what an entry is: 100644 a file, 40000 a folder, 120000 a link. In the last case
  // the link "a" is written first and the folder "a" holds a file x, which would end up in outside
  // if the link were followed. Making the folder fails instead, because the name is taken.
  const Case cases[] = {
      {"dotdot", {{"100644", "..", blob}}, "holds an entry named \"..\""},
      {"dot", {{"40000", ".", inner}}, "holds an entry named \".\""},
      {"slash", {{"100644", "../x", blob}}, "holds an entry named \"../x\""},
      {"link then folder", {{"120000", "a", link}, {"40000", "a", inner}}, "mkdir "},
  };
  for (const Case& c : cases) {
    const std::string tree = LiteralTree(repo.path, c.entries);
    // No branch points to this commit; the export finds it by its id.
    const std::string commit = Trim(Git(repo.path, {"commit-tree", tree, "-m", c.name}));
    // The distance from the start of the array is the index of the case, which gives each one a
    // folder of its own.
    const std::string out = dir.path() + "/export-" + std::to_string(&c - cases);
    fs::create_directories(out);
    auto exported = ExportCommitTree(repo.path, commit, out);
    ASSERT_FALSE(exported) << c.name;
    EXPECT_NE(exported.error().message.find(c.error), std::string::npos)
        << c.name << ": " << exported.error().message;
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // The export folders lie directly in dir, so this is where "../x" would have landed.
  EXPECT_FALSE(fs::exists(dir.path() + "/x"));
}

class AssetPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has the same shape as the path that CommitAssetsFolder builds: the objects folder, then
    // three parts, the last one for the commit.
    stored = dir.path() + "/objects/alice/m/c0ffee";
    code = dir.path() + "/code";
    outside = dir.path() + "/outside";
    fs::create_directories(stored);
    fs::create_directories(code);
    fs::create_directories(outside);
    // A marker: writing through a link to this file would change its text.
    WriteFile(outside + "/secret.txt", "keep me\n");
  }
  testing::TempDir dir;
  std::string stored, code, outside;
};

TEST_F(AssetPlacement, EveryStoredFileAtItsPath) {
  WriteFile(stored + "/reviews.tsv", "pos\tgood\n");
  fs::create_directories(stored + "/weights/layer");
  WriteFile(stored + "/weights/layer/w.bin", std::string(100000, 'w'));
  WriteFile(stored + "/linked.txt", "the upload\n");
  // One link to a file and one to a folder. Both must be skipped, and the folder behind the second
  // must not be entered, or secret.txt would count as an asset.
  fs::create_symlink(outside + "/secret.txt", stored + "/stored-link");
  fs::create_symlink(outside, stored + "/stored-folder-link");
  // The code already has the first file (committed too) and a link where the third goes.
  WriteFile(code + "/reviews.tsv", "old\n");
  fs::create_symlink(outside + "/secret.txt", code + "/linked.txt");

  auto placed = PlaceAssets(stored, code);
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->files, 3u);
  // "pos\tgood\n" has 3 + 1 + 4 + 1 = 9 bytes and "the upload\n" has 3 + 1 + 6 + 1 = 11; the
  // skipped links add nothing.
  EXPECT_EQ(placed->bytes, 9u + 100000u + 11u);
  EXPECT_EQ(placed->skipped,
            (std::vector<std::string>{
                "the stored asset stored-folder-link is a symbolic link; it is not placed",
                "the stored asset stored-link is a symbolic link; it is not placed"}));
  EXPECT_EQ(ReadFile(code + "/reviews.tsv"), "pos\tgood\n");
  EXPECT_EQ(ReadFile(code + "/weights/layer/w.bin"), std::string(100000, 'w'));
  EXPECT_FALSE(fs::is_symlink(code + "/linked.txt"));  // replaced, not written through
  EXPECT_EQ(ReadFile(code + "/linked.txt"), "the upload\n");
  EXPECT_EQ(ReadFile(outside + "/secret.txt"), "keep me\n");
  EXPECT_EQ(ModeOf(code + "/reviews.tsv"), 0666 & ~Umask());
  // No entry whose name starts with .nimbo-asset may remain once the assets are placed.
  for (const auto& e : fs::recursive_directory_iterator(code)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".nimbo-asset")) << e.path();
  }
}

TEST_F(AssetPlacement, NeverThroughALinkOrOverAFolder) {
  struct Case {
    std::string asset;
    // Puts the obstacle into the code folder. It is called after that folder was made anew, which
    // would otherwise wipe it out.
    std::function<void()> code;
    std::string error;
  };
  // The error names the first part of the path that is in the way: "notes" for notes/a/b.txt. At
  // the end of the path a file or link is replaced, as the test above shows, but a folder is not.
  const Case cases[] = {
      {"data/x.bin", [&] { fs::create_symlink(outside, code + "/data"); },
       "cannot place the asset data/x.bin: data is a symbolic link or a file in the model's code, "
       "not a folder"},
      {"notes/a/b.txt", [&] { WriteFile(code + "/notes", "a file\n"); },
       "cannot place the asset notes/a/b.txt: notes is a symbolic link or a file in the model's "
       "code, not a folder"},
      {"model", [&] { fs::create_directories(code + "/model/sub"); },
       "cannot place the asset model: the model's code has a folder there"},
  };
  for (const Case& c : cases) {
    // Without this, the asset and the obstacle of one case would still be there in the next.
    // remove_all deletes a link itself and not what it points to, so the outside folder survives.
    fs::remove_all(stored);
    fs::remove_all(code);
    fs::create_directories(code);
    // For the asset "model" the parent is stored itself, so this line also brings that folder
    // back.
    fs::create_directories(fs::path(stored + "/" + c.asset).parent_path());
    WriteFile(stored + "/" + c.asset, "asset\n");
    c.code();
    auto placed = PlaceAssets(stored, code);
    ASSERT_FALSE(placed) << c.asset;
    EXPECT_EQ(placed.error().message, c.error);
  }
  EXPECT_EQ(ReadFile(outside + "/secret.txt"), "keep me\n");
  // Where data/x.bin would have gone through the link "data".
  EXPECT_FALSE(fs::exists(outside + "/x.bin"));
}

TEST_F(AssetPlacement, NothingStoredPlacesNothing) {
  // This folder was never made. A commit without stored assets is a success with no files, not an
  // error.
  auto placed = PlaceAssets(dir.path() + "/objects/alice/m/other", code);
  ASSERT_TRUE(placed) << placed.error().message;
  EXPECT_EQ(placed->files, 0u);
  EXPECT_TRUE(fs::is_empty(code));
  EXPECT_EQ(CommitAssetsFolder("/data/storage/objects", "alice", "m", "c0ffee"),
            "/data/storage/objects/alice/m/c0ffee");
}

}  // namespace
}  // namespace nimbo::emulator
