#include "repo/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "repo/git_handles.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo {
namespace {

constexpr std::uint32_t kDirectoryMode = 040000;
constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kExecutableMode = 0100755;
constexpr std::uint32_t kSymlinkMode = 0120000;

std::unexpected<Error> GitFail() { return Fail(GitErrorText()); }

// One entry of the in-memory copy of the index: the only index this code ever changes, and it
// is never written anywhere.
struct IndexEntry {
  std::string path;  // "/"-separated, relative to the root of the working tree
  std::uint32_t mode;
  git_oid id;
  bool removed = false;  // missing from the working tree: left out of the snapshot
};

// The mode as `ls -l` writes it, e.g. "prw-r--r--".
std::string LsMode(mode_t mode) {
  char type = '?';
  if (S_ISREG(mode)) type = '-';
  if (S_ISDIR(mode)) type = 'd';
  if (S_ISLNK(mode)) type = 'l';
  if (S_ISFIFO(mode)) type = 'p';
  if (S_ISSOCK(mode)) type = 's';
  if (S_ISCHR(mode)) type = 'c';
  if (S_ISBLK(mode)) type = 'b';
  std::string text(1, type);
  auto triple = [&](mode_t r, mode_t w, mode_t x, mode_t special, char set, char unset) {
    text += (mode & r) ? 'r' : '-';
    text += (mode & w) ? 'w' : '-';
    if (mode & special) {
      text += (mode & x) ? set : unset;
    } else {
      text += (mode & x) ? 'x' : '-';
    }
  };
  triple(S_IRUSR, S_IWUSR, S_IXUSR, S_ISUID, 's', 'S');
  triple(S_IRGRP, S_IWGRP, S_IXGRP, S_ISGID, 's', 'S');
  triple(S_IROTH, S_IWOTH, S_IXOTH, S_ISVTX, 't', 'T');
  return text;
}

// The Git mode of a working-tree file, from its type and owner-execute bit.
Result<std::uint32_t> GitModeOf(mode_t mode) {
  if (S_ISDIR(mode)) return kDirectoryMode;
  if (S_ISLNK(mode)) return kSymlinkMode;
  if (S_ISREG(mode)) return (mode & S_IXUSR) ? kExecutableMode : kFileMode;
  return Fail("no equivalent git mode for " + LsMode(mode));
}

// Stores a symbolic link's target, as the link holds it, as a blob.
Result<git_oid> StoreSymlink(git_odb* odb, const std::string& path, const struct stat& info) {
  std::string target(static_cast<std::size_t>(info.st_size) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      break;
    }
    target.resize(target.size() * 2);  // the link changed since lstat; read it whole
  }
  git_oid id;
  if (git_odb_write(&id, odb, target.data(), target.size(), GIT_OBJECT_BLOB) != 0) {
    return GitFail();
  }
  return id;
}

// Streams a regular file into the object store: memory use does not grow with its size.
Result<git_oid> StoreFile(git_odb* odb, const std::string& path, std::vector<char>& buffer) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return Fail(PathError("open", path, errno));
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) return Fail(PathError("stat", path, errno));
  git_odb_stream* raw = nullptr;
  if (git_odb_open_wstream(&raw, odb, static_cast<git_object_size_t>(info.st_size),
                           GIT_OBJECT_BLOB) != 0) {
    return GitFail();
  }
  GitOdbStream stream(raw);
  auto remaining = static_cast<std::uint64_t>(info.st_size);
  while (remaining > 0) {
    const std::size_t want = remaining < buffer.size() ? remaining : buffer.size();
    ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return Fail("read " + path + ": the file became shorter while it was read");
    if (git_odb_stream_write(stream.get(), buffer.data(), static_cast<std::size_t>(n)) != 0) {
      return GitFail();
    }
    remaining -= static_cast<std::uint64_t>(n);
  }
  git_oid id;
  if (git_odb_stream_finalize_write(&id, stream.get()) != 0) return GitFail();
  return id;
}

// The parents the options name, or HEAD's commit; none while the branch has no commit.
Result<std::vector<git_oid>> ResolveParents(git_repository* repo, const CommitOptions& options) {
  std::vector<git_oid> parents;
  if (options.parents) {
    for (const auto& text : *options.parents) {
      git_oid id;
      if (text.size() != GIT_OID_HEXSZ || git_oid_fromstrn(&id, text.data(), text.size()) != 0) {
        return Fail("invalid commit id \"" + text + "\"");
      }
      parents.push_back(id);
    }
    return parents;
  }
  git_oid head;
  const int rc = git_reference_name_to_id(&head, repo, "HEAD");
  if (rc == 0) {
    parents.push_back(head);
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    return GitFail();
  }
  return parents;
}

Result<std::vector<IndexEntry>> ReadIndex(git_repository* repo) {
  GitBuffer path;
  if (git_repository_item_path(&path.value, repo, GIT_REPOSITORY_ITEM_INDEX) != 0) {
    return GitFail();
  }
  // A fresh copy of the index file that belongs to no repository, so nothing can write it back;
  // an empty index when there is no file.
  git_index* raw = nullptr;
  if (git_index_open(&raw, path.value.ptr) != 0) return GitFail();
  GitIndex index(raw);
  const std::size_t count = git_index_entrycount(index.get());
  std::vector<IndexEntry> entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* e = git_index_get_byindex(index.get(), i);
    entries.push_back(IndexEntry{e->path, e->mode, e->id});
  }
  return entries;
}

// Brings the in-memory index in line with the working tree: modified paths (and paths that
// changed between file and symbolic link) get their working-tree content and mode, paths
// missing from the working tree are removed.
Result<> AddModifiedAndDeleted(git_repository* repo, const std::string& root,
                               std::vector<IndexEntry>& entries) {
  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  // Index against working tree only; untracked files never enter the snapshot, so their
  // folders are not walked. A submodule keeps the commit its index entry records.
  options.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
  options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  git_status_list* rawList = nullptr;
  if (git_status_list_new(&rawList, repo, &options) != 0) return GitFail();
  GitStatusList status(rawList);

  std::unordered_map<std::string_view, std::size_t> firstByPath;
  firstByPath.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) firstByPath.try_emplace(entries[i].path, i);

  GitOdb odb;
  {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, repo) != 0) return GitFail();
    odb.reset(raw);
  }
  std::vector<char> buffer(128 * 1024);
  const std::size_t count = git_status_list_entrycount(status.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* s = git_status_byindex(status.get(), i);
    const git_diff_delta* delta = s->index_to_workdir;
    if (delta == nullptr) continue;
    if (s->status & (GIT_STATUS_WT_MODIFIED | GIT_STATUS_WT_TYPECHANGE)) {
      auto found = firstByPath.find(delta->new_file.path);
      if (found == firstByPath.end()) continue;
      IndexEntry& entry = entries[found->second];
      const std::string path = root + "/" + entry.path;
      struct stat info;
      if (::lstat(path.c_str(), &info) != 0) return Fail(PathError("lstat", path, errno));
      // The mode first: opening a named pipe to read it would wait for a writer.
      auto mode = GitModeOf(info.st_mode);
      if (!mode) return std::unexpected(mode.error());
      auto blob = S_ISLNK(info.st_mode) ? StoreSymlink(odb.get(), path, info)
                                        : StoreFile(odb.get(), path, buffer);
      if (!blob) return std::unexpected(blob.error());
      entry.id = *blob;
      entry.mode = *mode;
    } else if (s->status & GIT_STATUS_WT_DELETED) {
      // libgit2 counts a pipe, socket or device in place of a tracked file as missing; Git
      // cannot record one, which the user should hear of rather than find the file gone.
      const std::string path = root + "/" + delta->old_file.path;
      struct stat info;
      if (::lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        if (auto mode = GitModeOf(info.st_mode); !mode) return std::unexpected(mode.error());
      }
      // Every stage of the path goes; they stand next to each other in index order.
      const std::string_view relative = delta->old_file.path;
      if (auto found = firstByPath.find(relative); found != firstByPath.end()) {
        for (std::size_t j = found->second; j < entries.size() && entries[j].path == relative;
             ++j) {
          entries[j].removed = true;
        }
      }
    }
  }
  return {};
}

// The trees of the snapshot, built from the index in index order: each tree's entries stand in
// the order in which their paths first occur, which is Git's canonical order because the index
// is sorted by path. The first entry of a path wins (an unresolved merge gives one entry).
class TreeBuilder {
 public:
  explicit TreeBuilder(git_odb* odb) : odb_(odb) { trees_.emplace_back(); }

  Result<> Place(const IndexEntry& e) {
    std::size_t parent = 0;  // the root
    std::string_view path = e.path;
    std::size_t start = 0;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const std::string_view full = path.substr(0, slash);
      const std::string_view name = path.substr(start, slash - start);
      if (slash == std::string_view::npos) {
        if (placed_.contains(full) || treeByPath_.contains(full)) return {};
        placed_.emplace(full);
        trees_[parent].entries.push_back(Entry{std::string(name), e.mode, e.id, kNoTree});
        return {};
      }
      if (auto t = treeByPath_.find(full); t != treeByPath_.end()) {
        parent = t->second;
      } else {
        if (placed_.contains(full)) {
          return Fail("the index lists " + e.path + " below the file " + std::string(full));
        }
        const std::size_t tree = trees_.size();
        trees_.emplace_back();
        trees_[parent].entries.push_back(Entry{std::string(name), kDirectoryMode, {}, tree});
        treeByPath_.emplace(full, tree);
        parent = tree;
      }
      start = slash + 1;
    }
  }

  /// Stores every tree, each after the trees it holds, the root last; the root's id.
  Result<git_oid> Store() { return StoreTree(0); }

 private:
  static constexpr std::size_t kNoTree = static_cast<std::size_t>(-1);
  struct Entry {
    std::string name;
    std::uint32_t mode;
    git_oid id;
    std::size_t tree;  // the subtree's index in trees_, or kNoTree
  };
  struct Tree {
    std::vector<Entry> entries;
  };

  Result<git_oid> StoreTree(std::size_t index) {
    for (Entry& entry : trees_[index].entries) {
      if (entry.tree == kNoTree) continue;
      auto id = StoreTree(entry.tree);
      if (!id) return id;
      entry.id = *id;
    }
    // Git's tree encoding: "<octal mode> <name>\0<20-byte id>" per entry, in list order.
    std::string data;
    for (const Entry& entry : trees_[index].entries) {
      char mode[16];
      auto end = std::to_chars(mode, mode + sizeof mode, entry.mode, 8).ptr;
      data.append(mode, end);
      data += ' ';
      data += entry.name;
      data += '\0';
      data.append(reinterpret_cast<const char*>(entry.id.id), GIT_OID_RAWSZ);
    }
    git_oid id;
    if (git_odb_write(&id, odb_, data.data(), data.size(), GIT_OBJECT_TREE) != 0) {
      return GitFail();
    }
    return id;
  }

  git_odb* odb_;
  std::vector<Tree> trees_;  // [0] is the root
  // Keys view the index entries' paths, which outlive the builder.
  std::unordered_map<std::string_view, std::size_t> treeByPath_;
  std::unordered_set<std::string_view> placed_;
};

Result<GitSignature> MakeSignature(const Signature& s) {
  git_signature* raw = nullptr;
  if (git_signature_new(&raw, s.name.c_str(), s.email.c_str(), s.time, s.offsetMinutes) != 0) {
    return GitFail();
  }
  return GitSignature(raw);
}

}  // namespace

Result<std::string> SilentCommit(const Repo& repo, const CommitOptions& options) {
  git_repository* r = repo.git.get();
  if (!options.author) return Fail("author field is required");
  const Signature& committerSignature = options.committer ? *options.committer : *options.author;
  auto parents = ResolveParents(r, options);
  if (!parents) return std::unexpected(parents.error());
  if (git_repository_is_bare(r)) return Fail("worktree not available in a bare repository");

  auto entries = ReadIndex(r);
  if (!entries) return std::unexpected(entries.error());
  if (auto added = AddModifiedAndDeleted(r, repo.root, *entries); !added) {
    return std::unexpected(added.error());
  }

  GitOdb odb;
  {
    git_odb* raw = nullptr;
    if (git_repository_odb(&raw, r) != 0) return GitFail();
    odb.reset(raw);
  }
  TreeBuilder trees(odb.get());
  for (const IndexEntry& e : *entries) {
    if (e.removed) continue;
    if (auto placed = trees.Place(e); !placed) return std::unexpected(placed.error());
  }
  auto root = trees.Store();
  if (!root) return std::unexpected(root.error());

  auto author = MakeSignature(*options.author);
  if (!author) return std::unexpected(author.error());
  auto committer = MakeSignature(committerSignature);
  if (!committer) return std::unexpected(committer.error());
  git_tree* rawTree = nullptr;
  if (git_tree_lookup(&rawTree, r, &*root) != 0) return GitFail();
  GitTree tree(rawTree);
  std::vector<GitCommit> parentCommits;
  std::vector<const git_commit*> parentPointers;
  for (const git_oid& id : *parents) {
    git_commit* raw = nullptr;
    if (git_commit_lookup(&raw, r, &id) != 0) return GitFail();
    parentCommits.emplace_back(raw);
    parentPointers.push_back(raw);
  }
  git_oid commit;
  // No reference is updated: the commit is only stored.
  if (git_commit_create(&commit, r, nullptr, author->get(), committer->get(), nullptr,
                        kSnapshotMessage, tree.get(), parentPointers.size(),
                        parentPointers.data()) != 0) {
    return GitFail();
  }
  return OidText(commit);
}

}  // namespace nimbo
