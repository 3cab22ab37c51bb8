#include "repo/snapshot.h"

#include <git2.h>
#include <git2/sys/odb_backend.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "git_helpers.h"
#include "repo/git_handles.h"
#include "repo/repo.h"
#include "test_support.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using testing::Git;
using testing::RepositoryState;

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

CommitOptions Author() {
  CommitOptions options;
  options.author = Signature{"nimbo-test", "snapshot@example.com", 1700000000, 60};
  return options;
}

// A working tree made with the git program in a private directory. Snapshot() checks on every
// call that the index, HEAD, every reference and the configuration kept their bytes.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = testing::NewWorkingTree(temp_.path()); }

  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    testing::WriteFile(root_ + "/" + path, text);
  }
  void Symlink(const std::string& target, const std::string& path) {
    fs::remove(root_ + "/" + path);
    fs::create_symlink(target, root_ + "/" + path);
  }
  void Run(const std::vector<std::string>& args) { Git(root_, args); }

  Result<std::string> Snapshot(const CommitOptions& options = Author()) {
    auto repo = GetRepo(root_);
    if (!repo) return std::unexpected(repo.error());
    const auto before = RepositoryState(root_ + "/.git");
    auto commit = SilentCommit(*repo, options);
    EXPECT_EQ(RepositoryState(root_ + "/.git"), before) << "the repository changed";
    return commit;
  }

  std::string Rev(const std::string& what) {
    std::string out = Git(root_, {"rev-parse", what});
    return out.substr(0, out.find('\n'));
  }
  // The parents of commit, separated by spaces.
  std::string Parents(const std::string& commit) {
    std::string out = Git(root_, {"rev-list", "--parents", "-n", "1", commit});
    out = out.substr(0, out.find('\n'));
    return out.size() > 41 ? out.substr(41) : "";
  }
  // One line per file of the commit: "MODE PATH CONTENT" (a submodule's content: its commit).
  std::string Listing(const std::string& commit) {
    std::istringstream lines(Git(root_, {"ls-tree", "-r", "--full-tree", commit}));
    std::string out;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line.substr(0, line.find('\t')));
      std::string mode, type, id;
      fields >> mode >> type >> id;
      const std::string path = line.substr(line.find('\t') + 1);
      out += mode + " " + path + " " + (type == "blob" ? Git(root_, {"cat-file", "blob", id}) : id);
      out += "\n";
    }
    return out;
  }

  testing::TempDir temp_;
  std::string root_;
};

TEST_F(SnapshotTest, CleanTreeGivesHeadsTreeAndEveryRunANewCommit) {
  Write("a.txt", "a\n");
  Write("d/e.txt", "e\n");
  Run({"add", "."});
  Run({"commit", "-q", "-m", "base"});

  auto first = Snapshot();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(Rev(*first + "^{tree}"), Rev("HEAD^{tree}"));
  EXPECT_EQ(Parents(*first), Rev("HEAD"));
  CommitOptions later = Author();
  later.author->time += 1;
  auto second = Snapshot(later);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);

  // The committer is the author; the message has no line break after it.
  const std::string raw = Git(root_, {"cat-file", "commit", *first});
  EXPECT_EQ(raw, "tree " + Rev("HEAD^{tree}") + "\nparent " + Rev("HEAD") +
                     "\nauthor nimbo-test <snapshot@example.com> 1700000000 +0100"
                     "\ncommitter nimbo-test <snapshot@example.com> 1700000000 +0100"
                     "\n\nNimbo commit");
}

TEST_F(SnapshotTest, WorkingTreeChangesEnterAndTheIndexStaysAsItWas) {
  Write("kept.txt", "kept");
  Write("edited.txt", "committed");
  Write("deleted.txt", "deleted");
  Write("unstaged.txt", "unstaged");
  Write("tool.sh", "echo");
  Write("became-link", "a file");
  Symlink("a", "ln");
  Run({"add", "."});
  Run({"commit", "-q", "-m", "base"});

  Write("edited.txt", "staged");
  Run({"add", "edited.txt"});
  Write("edited.txt", "working tree");            // staged, then edited again
  fs::remove(root_ + "/deleted.txt");             // deleted without telling Git
  Run({"rm", "-q", "--cached", "unstaged.txt"});  // removed from the index, still there
  Write("untracked.txt", "never added");          // not in the index
  Write("added.txt", "added");                    // added, never committed
  Run({"add", "added.txt"});
  fs::permissions(root_ + "/tool.sh", fs::perms::owner_exec, fs::perm_options::add);
  Symlink("kept.txt", "became-link");  // a file turned into a symbolic link
  Symlink("b", "ln");                  // a symbolic link pointed elsewhere

  auto commit = Snapshot();
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_EQ(Listing(*commit),
            "100644 added.txt added\n"
            "120000 became-link kept.txt\n"
            "100644 edited.txt working tree\n"
            "100644 kept.txt kept\n"
            "120000 ln b\n"
            "100755 tool.sh echo\n");
  EXPECT_EQ(Parents(*commit), Rev("HEAD"));
  EXPECT_EQ(Git(root_, {"show", ":edited.txt"}), "staged");
}

TEST_F(SnapshotTest, UnbornBranchAndMissingIndex) {
  // Nothing ever staged: no index file at all, and the empty tree without a parent.
  ASSERT_FALSE(fs::exists(root_ + "/.git/index"));
  auto empty = Snapshot();
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(Rev(*empty + "^{tree}"), kEmptyTree);
  EXPECT_EQ(Parents(*empty), "");
  EXPECT_FALSE(fs::exists(root_ + "/.git/index"));

  Write("x/y.txt", "y");
  Run({"add", "."});
  auto staged = Snapshot();
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(Listing(*staged), "100644 x/y.txt y\n");
  EXPECT_EQ(Parents(*staged), "");
}

// Records every object written to a repository's object store, in order, then lets the
// store's own backends write it.
struct RecordingBackend {
  git_odb_backend base;
  std::vector<std::string>* writes;

  static int Write(git_odb_backend* b, const git_oid* id, const void*, size_t, git_object_t type) {
    reinterpret_cast<RecordingBackend*>(b)->writes->push_back(
        std::string(git_object_type2string(type)) + " " + OidText(*id));
    return GIT_PASSTHROUGH;
  }
  static int Stream(git_odb_stream**, git_odb_backend* b, git_object_size_t, git_object_t type) {
    reinterpret_cast<RecordingBackend*>(b)->writes->push_back(
        std::string(git_object_type2string(type)) + " (streamed)");
    return GIT_PASSTHROUGH;
  }
  static void Free(git_odb_backend* b) { delete reinterpret_cast<RecordingBackend*>(b); }
};

TEST_F(SnapshotTest, TreesAreStoredBelowFirstAndTheRootLastWithoutBlobs) {
  Write("a/b/c.txt", "c");
  Run({"add", "."});
  auto repo = GetRepo(root_);
  ASSERT_TRUE(repo);
  std::vector<std::string> writes;
  auto* recorder = new RecordingBackend{};
  ASSERT_EQ(git_odb_init_backend(&recorder->base, GIT_ODB_BACKEND_VERSION), 0);
  recorder->base.write = RecordingBackend::Write;
  recorder->base.writestream = RecordingBackend::Stream;
  recorder->base.free = RecordingBackend::Free;
  recorder->writes = &writes;
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, repo->git.get()), 0);
  GitOdb owner(odb);
  ASSERT_EQ(git_odb_add_backend(odb, &recorder->base, 1000), 0);

  auto commit = SilentCommit(*repo, Author());
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_EQ(writes, (std::vector<std::string>{
                        "tree " + Rev(*commit + ":a/b"), "tree " + Rev(*commit + ":a"),
                        "tree " + Rev(*commit + "^{tree}"), "commit " + *commit}));
}

TEST_F(SnapshotTest, UnresolvedMergeGivesOneEntryFromTheFirstStage) {
  Write("c.txt", "base");
  Write("z.txt", "z");
  Run({"add", "."});
  Run({"commit", "-q", "-m", "base"});
  // The index of a merge that stopped on c.txt: stages 1 (ancestor), 2 (ours), 3 (theirs).
  std::string info = "0 0000000000000000000000000000000000000000\tc.txt\n";
  int stage = 1;
  for (const char* text : {"ancestor", "ours", "theirs"}) {
    const std::string id = Git(root_, {"hash-object", "-w", "--stdin"}, text).substr(0, 40);
    info += "100644 " + id + " " + std::to_string(stage++) + "\tc.txt\n";
  }
  Git(root_, {"update-index", "--index-info"}, info);
  Write("c.txt", "<<<<<<< ours\n>>>>>>> theirs\n");
  const std::string stages = Git(root_, {"ls-files", "--stage", "c.txt"});
  ASSERT_EQ(std::count(stages.begin(), stages.end(), '\n'), 3) << stages;

  auto commit = Snapshot();
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_EQ(Listing(*commit), "100644 c.txt ancestor\n100644 z.txt z\n");
}

TEST_F(SnapshotTest, SubmoduleEntryKeepsTheCommitTheIndexRecords) {
  Write("a.txt", "a");
  Run({"add", "."});
  Run({"commit", "-q", "-m", "base"});
  const std::string pinned = Rev("HEAD");
  fs::create_directories(root_ + "/sub");
  Run({"update-index", "--add", "--cacheinfo", "160000," + pinned + ",sub"});

  auto commit = Snapshot();
  ASSERT_TRUE(commit) << commit.error().message;
  EXPECT_EQ(Listing(*commit), "100644 a.txt a\n160000 sub " + pinned + "\n");
}

TEST_F(SnapshotTest, Refusals) {
  Write("a.txt", "a");
  Write("fifo", "f");
  Write("socket", "s");
  Write("secret.txt", "s");
  Run({"add", "."});
  Run({"commit", "-q", "-m", "base"});

  // A modified path that Git cannot record: the mode as `ls -l` shows it.
  fs::remove(root_ + "/fifo");
  ASSERT_EQ(mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(chmod((root_ + "/fifo").c_str(), 0644), 0);
  auto fifo = Snapshot();
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "no equivalent git mode for prw-r--r--");
  fs::remove(root_ + "/fifo");

  fs::remove(root_ + "/socket");
  {
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root_ + "/socket";
    ASSERT_LT(path.size(), sizeof address.sun_path);
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(sock);
    ASSERT_EQ(chmod(path.c_str(), 04755), 0);
  }
  auto socket = Snapshot();
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().message, "no equivalent git mode for srwsr-xr-x");
  fs::remove(root_ + "/socket");

  CommitOptions noAuthor;
  auto anonymous = Snapshot(noAuthor);
  ASSERT_FALSE(anonymous);
  EXPECT_EQ(anonymous.error().message, "author field is required");

  if (geteuid() != 0) {  // root reads every file
    Write("secret.txt", "changed");
    ASSERT_EQ(chmod((root_ + "/secret.txt").c_str(), 0), 0);
    auto unreadable = Snapshot();
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message, "open " + root_ + "/secret.txt: permission denied");
  }

  const std::string bare = fs::canonical(temp_.path()).string() + "/bare.git";
  Git(temp_.path(), {"init", "-q", "--bare", bare});
  auto repo = GetRepo(bare);
  ASSERT_TRUE(repo) << repo.error().message;
  auto inBare = SilentCommit(*repo, Author());
  ASSERT_FALSE(inBare);
  EXPECT_EQ(inBare.error().message, "worktree not available in a bare repository");
}

}  // namespace
}  // namespace nimbo
