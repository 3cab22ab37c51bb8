#include "util/tree_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "util/os_error.h"

namespace nimbo {
namespace {

// What a folder's watch reports: a file written and closed, made (a link, a folder), moved in or
// out, or removed. Symbolic links are not followed, and only folders are watched.
constexpr std::uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM |
                                         IN_DELETE | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

std::string Join(const std::string& folder, std::string_view name) {
  return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

}  // namespace

Result<TreeWatch> TreeWatch::Open(std::string root, LeaveOut leaveOut) {
  FileDescriptor inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return Fail("cannot watch " + root + ": " + SystemErrorText(errno));
  TreeWatch watch(std::move(inotify), std::move(root), std::move(leaveOut));
  if (auto watched = watch.WatchFolders("", nullptr); !watched) {
    return std::unexpected(watched.error());
  }
  return watch;
}

std::string TreeWatch::FullPath(const std::string& relative) const {
  return relative.empty() ? root_ : root_ + "/" + relative;
}

Result<> TreeWatch::WatchFolders(const std::string& relative, std::vector<std::string>* found) {
  std::vector<std::string> pending = {relative};
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    const std::string full = FullPath(folder);
    const int wd = ::inotify_add_watch(inotify_.get(), full.c_str(), kWatchedEvents);
    if (wd < 0) {
      // Gone again (or replaced by a file) before it could be watched: nothing to watch.
      if ((errno == ENOENT || errno == ENOTDIR) && !folder.empty()) continue;
      const std::string reason = errno == ENOSPC
                                     ? "the system's limit of inotify watches is reached "
                                       "(sysctl fs.inotify.max_user_watches)"
                                     : SystemErrorText(errno);
      return Fail("cannot watch " + full + ": " + reason);
    }
    folders_[wd] = folder;
    std::error_code error;
    for (std::filesystem::directory_iterator it(full, error), end; !error && it != end;
         it.increment(error)) {
      const std::string path = Join(folder, it->path().filename().string());
      std::error_code statError;
      const bool isFolder =
          it->symlink_status(statError).type() == std::filesystem::file_type::directory;
      if (leaveOut_(path, isFolder)) continue;
      if (isFolder) {
        pending.push_back(path);
      } else if (found != nullptr) {
        found->push_back(path);
      }
    }
  }
  return {};
}

void TreeWatch::ForgetFolders(const std::string& relative) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second == relative || it->second.starts_with(relative + "/")) {
      ::inotify_rm_watch(inotify_.get(), it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

TreeChanges TreeWatch::ReadChanges() {
  TreeChanges changes;
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  while (true) {
    const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n <= 0) break;  // EAGAIN: nothing more waits
    for (ssize_t at = 0; at < n;) {
      inotify_event event;
      std::memcpy(&event, buffer.data() + at, sizeof event);
      const std::string_view name(buffer.data() + at + sizeof event,
                                  ::strnlen(buffer.data() + at + sizeof event, event.len));
      at += static_cast<ssize_t>(sizeof event + event.len);
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        changes.lost = true;
        continue;
      }
      if ((event.mask & IN_IGNORED) != 0) {
        folders_.erase(event.wd);  // the folder is gone: its watch went with it
        continue;
      }
      const auto folder = folders_.find(event.wd);
      if (folder == folders_.end() || name.empty()) continue;
      const std::string path = Join(folder->second, name);
      const bool isFolder = (event.mask & IN_ISDIR) != 0;
      if (leaveOut_(path, isFolder)) continue;
      if (!isFolder) {
        changes.paths.push_back(path);
      } else if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        // A new folder stands for the files in it (an empty one changes nothing).
        if (auto watched = WatchFolders(path, &changes.paths); !watched) {
          changes.problems.push_back(watched.error().message);
        }
      } else if ((event.mask & IN_MOVED_FROM) != 0) {
        changes.paths.push_back(path);  // its files went with it, unnamed
        // Its watches went with it too; moved within the tree, it is watched again by its new
        // path when it arrives there.
        ForgetFolders(path);
      }
      // A folder removed: the removal of each of its files was told first.
    }
  }
  return changes;
}

}  // namespace nimbo
