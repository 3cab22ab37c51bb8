#include "common/state_directory.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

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

}  // namespace

StateLayout StateLayoutBelow(const fs::path& root) {
  return StateLayout{
      .root = root,
      .database = root / "emulator.sqlite3",
      .certificates = root,
      .git = root / "git",
      .storage = root / "storage",
      .deployments = root / "deployments",
      .runtime = root / "runtime",
      .clientConfig = root / "nimbo-config.json",
  };
}

Result<StateDirectory> StateDirectory::Open(const std::string& dataDir) {
  fs::path root;
  const bool temporary = dataDir.empty();
  if (temporary) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string name = (base / "nimbo-emulator-XXXXXX").string();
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
  for (const fs::path& dir : {state.layout_.git, state.layout_.storage, state.layout_.deployments,
                              state.layout_.runtime}) {
    if (Result<> made = MakePrivateDirectories(dir); !made) return std::unexpected(made.error());
  }
  return state;
}

StateDirectory::StateDirectory(StateDirectory&& other) noexcept
    : layout_(std::move(other.layout_)), temporary_(std::exchange(other.temporary_, false)) {}

StateDirectory::~StateDirectory() {
  std::error_code ignored;
  if (temporary_) fs::remove_all(layout_.root, ignored);
}

}  // namespace nimbo::emulator
