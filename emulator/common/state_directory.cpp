#include "common/state_directory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporaryPrefix = "nimbo-emulator-";

// Makes dir and its missing parents, each with mode 0700: the state holds passwords, tokens and
// the identity provider's key, for this user's eyes only.
Result<> MakePrivateDirectories(const fs::path& dir) {
  fs::path made;
  for (const fs::path& part : dir) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("cannot make the directory " + made.string() + ": " + SystemErrorText(errno));
    }
  }
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return Fail("cannot use " + dir.string() + " as a directory: " + SystemErrorText(ENOTDIR));
  }
  return {};
}

// Takes group and other users' access away from every folder and file below root (root itself
// included): a data directory kept from an earlier version, or made under a looser umask, holds
// the same secrets. Links are left as they are, never followed.
Result<> KeepPrivate(const fs::path& root) {
  auto tighten = [](const fs::path& path, fs::file_status status) -> Result<> {
    if (status.type() != fs::file_type::directory && status.type() != fs::file_type::regular) {
      return {};
    }
    const fs::perms perms = status.permissions();
    if ((perms & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none) return {};
    std::error_code ec;
    fs::permissions(path, perms & fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return Fail("cannot keep " + path.string() + " private: " + ec.message());
    return {};
  };
  std::error_code ec;
  if (Result<> done = tighten(root, fs::symlink_status(root, ec)); !done) return done;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (Result<> done = tighten(it->path(), it->symlink_status(ec)); !done) return done;
  }
  if (ec) return Fail("cannot keep " + root.string() + " private: " + ec.message());
  return {};
}

// Takes the lock of a state directory for a run, waiting for it or not; nothing, with the
// reason in err (EWOULDBLOCK: another process holds it), when it cannot.
FileDescriptor TakeLock(const fs::path& lockFile, bool create, bool wait, int& err) {
  FileDescriptor fd(
      ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600));
  if (!fd) {
    err = errno;
    return {};
  }
  int taken;
  while ((taken = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
  }
  if (taken != 0) {
    err = errno;
    return {};
  }
  return fd;
}

bool IsRegularFile(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Removes from base the temporary states of this user's runs that have ended; the ones removed.
std::vector<fs::path> RemoveEndedTemporaryStates(const fs::path& base) {
  std::vector<fs::path> removed;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& dir = it->path();
    if (!dir.filename().string().starts_with(kTemporaryPrefix)) continue;
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
      continue;
    }
    if (RemoveEndedTemporaryState(dir, false)) removed.push_back(dir);
  }
  return removed;
}

}  // namespace

StateLayout StateLayoutBelow(const fs::path& root) {
  return StateLayout{
      .root = root,
      .database = root / "emulator.sqlite3",
      .certificates = root,
      .git = root / "git",
      .storage = root / "storage",
      .deployments = root / "deployments",
      .logs = root / "logs",
      .spaceReserve = root / "space-reserve",
      .runtime = root / "runtime",
      .clientConfig = root / "nimbo-config.json",
      .lock = root / "emulator.lock",
      .addresses = root / "addresses.json",
      .exportSocket = root / "export.sock",
      .temporary = root / "temporary",
  };
}

bool HeldByRun(const StateLayout& layout) {
  int err = 0;
  const FileDescriptor lock = TakeLock(layout.lock, false, false, err);
  return !lock && err == EWOULDBLOCK;
}

bool RemoveEndedTemporaryState(const fs::path& dir, bool waitForRun) {
  const StateLayout layout = StateLayoutBelow(dir);
  if (!IsRegularFile(layout.temporary)) return false;
  int ignored = 0;
  const FileDescriptor lock = TakeLock(layout.lock, false, waitForRun, ignored);
  // The run removes its directory before it lets go of the lock: a marker still there once the
  // lock is ours was left by a run that ended without removing it.
  if (!lock || !IsRegularFile(layout.temporary)) return false;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
}

Result<StateDirectory> StateDirectory::Open(const std::string& dataDir, StateUse use) {
  fs::path root;
  const bool temporary = dataDir.empty();
  std::vector<fs::path> removedLeftovers;
  if (temporary) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    removedLeftovers = RemoveEndedTemporaryStates(base);
    std::string name = (base / (std::string(kTemporaryPrefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) {
      return Fail("cannot make a temporary state directory: " + PathError("mkdtemp", name, errno));
    }
    root = name;
  } else {
    std::error_code ec;
    root = fs::absolute(dataDir, ec);
    if (ec) return Fail("cannot find the data directory " + dataDir + ": " + ec.message());
    if (Result<> made = MakePrivateDirectories(root); !made) return std::unexpected(made.error());
  }
  StateDirectory state(StateLayoutBelow(root), temporary);
  state.removedLeftovers_ = std::move(removedLeftovers);
  if (use == StateUse::kRun || temporary) {
    int err = 0;
    state.lock_ = TakeLock(state.layout_.lock, true, false, err);
    if (!state.lock_) {
      if (err == EWOULDBLOCK) {
        return Fail("the data directory " + root.string() + " is in use by another nimbo-emulator");
      }
      return Fail("cannot lock the data directory: " +
                  PathError("lock", state.layout_.lock.string(), err));
    }
    // Those of an ended run name ports that another program may hold now.
    if (::unlink(state.layout_.addresses.c_str()) != 0 && errno != ENOENT) {
      return Fail("cannot remove the addresses of an earlier run: " +
                  PathError("unlink", state.layout_.addresses.string(), errno));
    }
  }
  // The marker comes after the lock, so that no other run ever sees it on a state it could take.
  if (temporary) {
    FileDescriptor marker(
        ::open(state.layout_.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!marker) {
      return Fail("cannot mark the temporary state: " +
                  PathError("open", state.layout_.temporary.string(), errno));
    }
  }
  for (const fs::path& dir : {state.layout_.git, state.layout_.storage, state.layout_.deployments,
                              state.layout_.logs, state.layout_.runtime}) {
    if (Result<> made = MakePrivateDirectories(dir); !made) return std::unexpected(made.error());
  }
  if (Result<> kept = KeepPrivate(root); !kept) return std::unexpected(kept.error());
  return state;
}

StateDirectory::StateDirectory(StateDirectory&& other) noexcept
    : layout_(std::move(other.layout_)),
      temporary_(std::exchange(other.temporary_, false)),
      lock_(std::move(other.lock_)),
      removedLeftovers_(std::move(other.removedLeftovers_)) {}

StateDirectory::~StateDirectory() {
  std::error_code ignored;
  if (temporary_) fs::remove_all(layout_.root, ignored);
}

}  // namespace nimbo::emulator
