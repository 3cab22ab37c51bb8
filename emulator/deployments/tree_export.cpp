/*
 * Reads a commit's tree with libgit2 and writes it below a folder held open by descriptor.
 * ExportCommitTree goes from the id to the commit to its tree, then Exporter recurses: WriteTree
 * checks each name, and WriteEntry chooses folder, file or link by the entry's mode. Each entry is
 * created by its single name relative to its parent's descriptor; the full paths are carried along
 * for messages. The first failure ends the walk and is handed up unchanged.
 */
#include "tree_export.h"

#include <fcntl.h>
#include <git2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "repo/git_handles.h"
#include "repo/repo.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo::emulator {
namespace {

using GitBlob = GitHandle<git_blob, git_blob_free>;

// A name a tree entry may have in the export: one path element that stays where it is.
bool ExportableName(std::string_view name) {
  // These names go straight to mkdirat, openat and symlinkat, where ".." or a "/" would reach
  // another folder than the one meant.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

class Exporter {
 public:
  explicit Exporter(git_repository* repo) : repo_(repo) {}

  // Writes the entries of tree into the open folder dir, whose path (for messages) is path.
  Result<> WriteTree(const git_tree* tree, int dir, const std::string& path, int depth) {
    // The root has depth 0, so 256 levels of folders below it pass and the 257th is refused, after
    // its empty folder was made. Each level keeps a descriptor open and a stack frame in use,
    // which this bounds too.
    if (depth > kDeepestTree) {
      return Fail("the commit's tree is nested deeper than " + std::to_string(kDeepestTree) +
                  " folders at " + path);
    }
    const std::size_t count = git_tree_entrycount(tree);
    for (std::size_t i = 0; i < count; ++i) {
      // The entry belongs to tree and is valid only while tree lives, so callers hold their tree
      // handle across the whole call.
      const git_tree_entry* entry = git_tree_entry_byindex(tree, i);
      const std::string name = git_tree_entry_name(entry);
      if (!ExportableName(name)) {
        return Fail("the commit's tree holds an entry named \"" + name + "\" in " + path +
                    ", which cannot be written as a file");
      }
      if (auto written = WriteEntry(entry, dir, name, path + "/" + name, depth); !written) {
        return written;
      }
    }
    return {};
  }

 private:
  Result<> WriteEntry(const git_tree_entry* entry, int dir, const std::string& name,
                      const std::string& path, int depth) {
    // libgit2 normalizes the mode here, so unusual permission bits in old commits still fall into
    // one of these kinds.
    switch (git_tree_entry_filemode(entry)) {
      case GIT_FILEMODE_TREE: {
        git_tree* raw = nullptr;
        // Read before the folder is made, so an unreadable tree leaves no empty folder behind.
        if (git_tree_lookup(&raw, repo_, git_tree_entry_id(entry)) != 0) {
          return Fail("cannot read the tree of " + path + ": " + GitErrorText());
        }
        GitTree subtree(raw);
        auto sub = MakeFolder(dir, name, path);
        if (!sub) return std::unexpected(sub.error());
        return WriteTree(subtree.get(), sub->get(), path, depth + 1);
      }
      case GIT_FILEMODE_COMMIT: {  // a submodule: an empty folder, as a checkout leaves it
        // Nothing is looked up: the entry's id names a commit of the submodule's repository, not
        // of this one.
        auto empty = MakeFolder(dir, name, path);
        if (!empty) return std::unexpected(empty.error());
        return {};
      }
      case GIT_FILEMODE_BLOB:
        return WriteFile(entry, dir, name, path, 0666);
      case GIT_FILEMODE_BLOB_EXECUTABLE:
        return WriteFile(entry, dir, name, path, 0777);
      case GIT_FILEMODE_LINK:
        return WriteLink(entry, dir, name, path);
      default:
        return Fail("the commit's tree holds " + path + " of an unknown kind");
    }
  }

  // Creates the folder name in dir and opens it, refusing anything already there.
  static Result<FileDescriptor> MakeFolder(int dir, const std::string& name,
                                           const std::string& path) {
    // mkdirat fails on anything that has the name, even a dangling link. Two entries that collide,
    // as "A" and "a" do on a filesystem that ignores case, therefore end the export instead of
    // merging.
    if (::mkdirat(dir, name.c_str(), 0777) != 0) return Fail(PathError("mkdir", path, errno));
    // O_NOFOLLOW makes the open fail if a link has taken the folder's place since mkdirat.
    FileDescriptor sub(
        ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return Fail(PathError("open", path, errno));
    return sub;
  }

  Result<GitBlob> Blob(const git_tree_entry* entry, const std::string& path) {
    git_blob* raw = nullptr;
    if (git_blob_lookup(&raw, repo_, git_tree_entry_id(entry)) != 0) {
      return Fail("cannot read " + path + " from the repository: " + GitErrorText());
    }
    // From here the handle owns the blob and frees it; on the failure above there is nothing to
    // free.
    return GitBlob(raw);
  }

  Result<> WriteFile(const git_tree_entry* entry, int dir, const std::string& name,
                     const std::string& path, mode_t mode) {
    auto blob = Blob(entry, path);
    if (!blob) return std::unexpected(blob.error());
    // O_EXCL with O_CREAT refuses an existing file or link, so no earlier entry is overwritten or
    // written through.
    FileDescriptor file(
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) return Fail(PathError("open", path, errno));
    // A view into the blob's own memory, so blob must outlive the write. The bytes are the stored
    // ones, with no line-end conversion.
    const std::string_view content(static_cast<const char*>(git_blob_rawcontent(blob->get())),
                                   static_cast<std::size_t>(git_blob_rawsize(blob->get())));
    if (auto written = WriteAll(file.get(), content, path); !written) return written;
    // The result of closing is passed on because some filesystems report a failed write only then.
    return file.Close(path);
  }

  Result<> WriteLink(const git_tree_entry* entry, int dir, const std::string& name,
                     const std::string& path) {
    auto blob = Blob(entry, path);
    if (!blob) return std::unexpected(blob.error());
    const std::string target(static_cast<const char*>(git_blob_rawcontent(blob->get())),
                             static_cast<std::size_t>(git_blob_rawsize(blob->get())));
    // symlinkat reads up to the first null byte, so a target that holds one would be cut short
    // without notice. Otherwise the target may point anywhere, even outside the folder, because
    // the export does not follow it.
    if (target.empty() || target.find('\0') != std::string::npos) {
      return Fail("the commit's tree holds a symbolic link " + path + " without a usable target");
    }
    if (::symlinkat(target.c_str(), dir, name.c_str()) != 0) {
      return Fail(PathError("symlink", path, errno));
    }
    return {};
  }

  // Borrowed; the GitRepository in ExportCommitTree outlives the Exporter.
  git_repository* repo_;
};

}  // namespace

Result<> ExportCommitTree(const std::string& repository, const std::string& commit,
                          const std::string& folder) {
  EnsureGitInit();
  git_oid id;
  // The length is checked first because git_oid_fromstr reads just the first 40 characters and
  // would accept a longer text.
  if (commit.size() != GIT_OID_HEXSZ || git_oid_fromstr(&id, commit.c_str()) != 0) {
    return Fail("\"" + commit + "\" is not a commit id (40 hexadecimal digits)");
  }
  git_repository* rawRepo = nullptr;
  if (git_repository_open_bare(&rawRepo, repository.c_str()) != 0) {
    return Fail("cannot open the model's repository " + repository + ": " + GitErrorText());
  }
  // The handles are declared in the order repository, commit, tree, so they are freed in reverse
  // and no object outlives its repository.
  GitRepository repo(rawRepo);
  git_commit* rawCommit = nullptr;
  if (git_commit_lookup(&rawCommit, repo.get(), &id) != 0) {
    return Fail("the model's repository " + repository + " has no commit " + commit);
  }
  GitCommit stored(rawCommit);
  git_tree* rawTree = nullptr;
  if (git_commit_tree(&rawTree, stored.get()) != 0) {
    return Fail("cannot read the tree of commit " + commit + ": " + GitErrorText());
  }
  GitTree tree(rawTree);

  // O_NOFOLLOW applies to the last element only: folder itself may not be a link, the folders
  // above it may.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return Fail(PathError("open", folder, errno));
  return Exporter(repo.get()).WriteTree(tree.get(), dir.get(), folder, 0);
}

}  // namespace nimbo::emulator
