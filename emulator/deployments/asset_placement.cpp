/*
 * Copies the regular files of a stored folder tree to the same relative paths below an asset root.
 * PlaceAssets opens both top folders, Placer::Walk descends the stored tree, and Place copies one
 * file at a time, finding its way down from the asset root anew for each. Below the two tops
 * everything is reached through open folder descriptors and no symbolic link is followed. The
 * first failure ends the walk, and files placed before it stay.
 */
#include "asset_placement.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "util/file_descriptor.h"
#include "util/os_error.h"
#include "util/slash_path.h"

namespace nimbo::emulator {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in the open folder dir, in byte order (so placement and its messages do not depend
// on the file system's order).
Result<std::vector<std::string>> NamesIn(int dir, const std::string& path) {
  // closedir closes the descriptor a listing was made from, while the caller still needs dir for
  // its fstatat and openat calls, hence the duplicate. The two share one read position, so a
  // second listing of the same open dir would not start at the beginning.
  FileDescriptor copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return Fail(PathError("open", path, errno));
  std::unique_ptr<DIR, DirCloser> listing(::fdopendir(copy.get()));
  if (!listing) return Fail(PathError("open", path, errno));
  copy.Release();  // the listing closes it
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
  }
  if (errno != 0) return Fail(PathError("read", path, errno));
  std::sort(names.begin(), names.end());
  return names;
}

class Placer {
 public:
  Placer(std::string storedFolder, std::string assetRoot, int rootDir)
      : storedFolder_(std::move(storedFolder)), assetRoot_(std::move(assetRoot)), root_(rootDir) {}

  // Places what the open stored folder dir holds; relative is its path below the stored folder
  // ("" at the top).
  Result<> Walk(int dir, const std::string& relative, int depth) {
    const std::string here = relative.empty() ? storedFolder_ : storedFolder_ + "/" + relative;
    // The top folder is depth 0, so folders down to depth 256 are walked. The limit bounds the
    // recursion and the descriptors held, as each level keeps its folder open while its subfolders
    // are walked.
    if (depth > kDeepest) return Fail("the stored assets are nested too deep at " + here);
    auto names = NamesIn(dir, here);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names) {
      const std::string asset = relative.empty() ? name : relative + "/" + name;
      struct stat info {};
      if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(PathError("stat", storedFolder_ + "/" + asset, errno));
      }
      if (S_ISDIR(info.st_mode)) {
        // O_NOFOLLOW makes this fail if the folder was replaced by a link after the fstatat above.
        FileDescriptor sub(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) return Fail(PathError("open", storedFolder_ + "/" + asset, errno));
        if (auto walked = Walk(sub.get(), asset, depth + 1); !walked) return walked;
      } else if (S_ISREG(info.st_mode)) {
        if (auto placed = Place(dir, name, asset); !placed) return placed;
      } else {
        placed_.skipped.push_back(
            "the stored asset " + asset + " is " +
            (S_ISLNK(info.st_mode) ? "a symbolic link" : "not a regular file") +
            "; it is not placed");
      }
    }
    return {};
  }

  // Moves the result out, so the placer is spent afterwards.
  PlacedAssets Take() && { return std::move(placed_); }

 private:
  static constexpr int kDeepest = 256;

  // Copies the stored file name of the open folder dir to asset below the asset root.
  Result<> Place(int dir, const std::string& name, const std::string& asset) {
    const std::vector<std::string_view> elements = SlashPathElements(asset);
    // A duplicate, because folder is replaced at each step down and root_ must stay open for the
    // next file.
    FileDescriptor folder(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (!folder) return Fail(PathError("open", assetRoot_, errno));
    std::string reached;
    // Stops before the last element, the file's own name: for "a/b/c.txt" it makes "a" and "a/b".
    // Folders are made only on the way to a file, so an empty stored folder leaves nothing below
    // the asset root.
    for (std::size_t i = 0; i + 1 < elements.size(); ++i) {
      const std::string element(elements[i]);
      reached += (reached.empty() ? "" : "/") + element;
      // EEXIST may mean a folder, a file or a link; the openat below finds out which.
      if (::mkdirat(folder.get(), element.c_str(), 0777) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", assetRoot_ + "/" + reached, errno));
      }
      FileDescriptor next(
          ::openat(folder.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next && (errno == ELOOP || errno == ENOTDIR)) {
        return Fail("cannot place the asset " + asset + ": " + reached +
                    " is a symbolic link or a file in the model's code, not a folder");
      }
      if (!next) return Fail(PathError("open", assetRoot_ + "/" + reached, errno));
      folder = std::move(next);
    }
    const std::string from = storedFolder_ + "/" + asset;
    const std::string to = assetRoot_ + "/" + asset;
    FileDescriptor in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return Fail(PathError("open", from, errno));

    // Written under a name of its own, then renamed over whatever the code has there: a link
    // at that path is replaced, never followed.
    std::string temporary;
    FileDescriptor out;
    // O_EXCL refuses a name already taken, such as one left by an interrupted run, and the next
    // number is tried. Any other error, or EEXIST once attempt passes 100, ends the loop.
    for (int attempt = 0; !out; ++attempt) {
      temporary = ".nimbo-asset-" + std::to_string(++counter_);
      out.Reset(::openat(folder.get(), temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!out && (errno != EEXIST || attempt > 100)) return Fail(PathError("open", to, errno));
    }
    auto copied = CopyAll(in.get(), out.get(), from, to);
    // Closed before the rename, since a write error may only show at close; an incomplete file
    // thus never gets the asset's name.
    auto closed = copied ? out.Close(to) : Result<>();
    const std::string last(elements.back());
    if (!copied || !closed ||
        ::renameat(folder.get(), temporary.c_str(), folder.get(), last.c_str()) != 0) {
      // Saved before unlinkat can overwrite it; it is meaningful only when the rename was what
      // failed, so the copy and close errors are returned first.
      const int err = errno;
      ::unlinkat(folder.get(), temporary.c_str(), 0);
      if (!copied) return std::unexpected(copied.error());
      if (!closed) return closed;
      if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) {
        return Fail("cannot place the asset " + asset + ": the model's code has a folder there");
      }
      return Fail(PathError("rename", to, err));
    }
    ++placed_.files;
    placed_.bytes += *copied;
    return {};
  }

  std::string storedFolder_;
  std::string assetRoot_;
  // Borrowed: PlaceAssets owns the descriptor and keeps it open while the placer works.
  int root_;
  std::uint64_t counter_ = 0;
  PlacedAssets placed_;
};

}  // namespace

std::string CommitAssetsFolder(const std::string& storageObjects, const std::string& user,
                               const std::string& name, const std::string& commit) {
  return storageObjects + "/" + user + "/" + name + "/" + commit;
}

Result<PlacedAssets> PlaceAssets(const std::string& storedFolder, const std::string& assetRoot) {
  FileDescriptor stored(::open(storedFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing stored folder means there are no assets: the result is empty and assetRoot is not
  // even opened.
  if (!stored && errno == ENOENT) return PlacedAssets{};
  if (!stored) return Fail(PathError("open", storedFolder, errno));
  FileDescriptor root(::open(assetRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return Fail(PathError("open", assetRoot, errno));
  Placer placer(storedFolder, assetRoot, root.get());
  if (auto walked = placer.Walk(stored.get(), "", 0); !walked)
    return std::unexpected(walked.error());
  return std::move(placer).Take();
}

}  // namespace nimbo::emulator
