#include "session/user_config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "util/file_descriptor.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/run_time_settings.h"

namespace nimbo {

namespace {

std::string CannotSave(const std::string& reason) { return "Cannot save the session: " + reason; }

std::string NotRegular(const std::string& path) { return path + " is not a regular file"; }

// The whole content of a regular file. Opened without blocking, so a FIFO at the path is refused
// instead of waiting for a writer.
Result<std::string> ReadRegularFile(const std::string& path) {
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(path));
  return ReadAll(fd.get(), path);
}

// Writes text to a temporary file beside target (mode 0600) and renames it over target, so a
// failure at any step leaves the previous file untouched. Errors name `shown`, the path the user
// knows, rather than the temporary file.
Result<> WriteFileAtomically(const std::string& target, const std::string& shown,
                             const std::string& text) {
  std::string name = target + ".tmp.XXXXXX";
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));  // created with mode 0600
  if (!fd) return Fail(CannotSave(PathError("open", shown, errno)));
  const auto discard = [&](std::string error) {
    ::unlink(name.c_str());
    return Fail(CannotSave(error));
  };
  if (::fchmod(fd.get(), 0600) != 0) return discard(PathError("chmod", shown, errno));
  if (auto written = WriteAll(fd.get(), text, shown); !written) {
    return discard(written.error().message);
  }
  if (::fsync(fd.get()) != 0) return discard(PathError("sync", shown, errno));
  if (auto closed = fd.Close(shown); !closed) return discard(closed.error().message);
  if (::rename(name.c_str(), target.c_str()) != 0) {
    return discard(PathError("rename", shown, errno));
  }
  return {};
}

// The session in a file's text: an empty object for an empty file. The error says where the text
// stops being a JSON object, never what it holds.
Result<nlohmann::json> ParseSession(const std::string& path, const std::string& text) {
  if (text.empty()) return nlohmann::json::object();
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(path + ": " + parsed.error().message);
  if (!parsed->is_object()) return Fail(path + " does not hold a JSON object");
  return parsed;
}

// The file that path names: path itself, or, for a link (dotfiles kept elsewhere), the end of its
// chain of links, which need not exist yet. Writing there keeps the links in place.
Result<std::string> FileNamedBy(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error))) return current.string();
    fs::path next = fs::read_symlink(current, error);
    if (error) return Fail(PathError("readlink", current.string(), error.value()));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return Fail(PathError("open", path, ELOOP));
}

}  // namespace

std::string GetUserHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return NonEmptySetting(RunTimeSetting::kHome).value_or("/tmp");
}

std::string GetUserConfigPath(std::string_view chosen) {
  if (!chosen.empty()) return std::string(chosen);
  if (auto fromEnvironment = NonEmptySetting(RunTimeSetting::kConfig)) return *fromEnvironment;
  return GetUserHome() + "/.nimbo";
}

const std::string* UsernameOf(const nlohmann::json& config) {
  if (!config.is_object()) return nullptr;
  const auto profile = config.find("profile");
  return profile == config.end() ? nullptr : TextMember(*profile, "username");
}

bool UserConfigFile::Exists() const {
  struct stat st;
  return ::stat(path_.c_str(), &st) == 0;
}

Result<nlohmann::json> UserConfigFile::Load() const {
  auto text = ReadRegularFile(path_);
  if (!text) return std::unexpected(text.error());
  return ParseSession(path_, *text);
}

Result<SessionUpdate> UserConfigFile::Update(const nlohmann::json& members) const {
  auto target = FileNamedBy(path_);
  if (!target) return Fail(CannotSave(target.error().message));
  nlohmann::json config = nlohmann::json::object();
  SessionUpdate update;
  if (struct stat st; ::stat(target->c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail(CannotSave(NotRegular(path_)));
    auto text = ReadRegularFile(*target);
    if (!text) return Fail(CannotSave(text.error().message));
    // What is not a JSON object holds nothing to keep: the new members replace it.
    auto parsed = ParseSession(path_, *text);
    if (parsed) {
      config = *std::move(parsed);
    } else {
      update.replacedUnreadable = parsed.error();
    }
  } else if (errno != ENOENT) {
    return Fail(CannotSave(PathError("stat", path_, errno)));
  }
  if (members.is_object()) {
    for (const auto& [key, value] : members.items()) config[key] = value;
  }
  auto text = DumpJson(config);
  if (!text) return Fail(CannotSave(text.error().message));
  if (auto written = WriteFileAtomically(*target, path_, *text); !written) {
    return std::unexpected(written.error());
  }
  return update;
}

}  // namespace nimbo
