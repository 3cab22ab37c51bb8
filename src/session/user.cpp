/*
 * Keeps the login in a JSON file and checks, before the service is used, that the login still
 * holds. LoadUserConfig reads the file, and UpdateUserConfig merges new members into what was read
 * and writes the whole back through WriteFileAtomically. Trouble with reading or writing is
 * printed rather than returned: a failed load yields an empty object, so callers see a missing
 * token or user name. CheckLogin ties the parts together and leaves the user and the service
 * client in GlobalUser and GlobalAPI.
 */
#include "session/user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "api/master_api.h"
#include "cli/console.h"
#include "cli/globals.h"
#include "util/build_settings.h"

namespace nimbo {

namespace {

// Takes the error number as a value, so a caller can save it before a clean-up call changes errno.
std::string ErrnoText(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

// Closes the descriptor on every way out of the write.
struct FdCloser {
  int fd = -1;
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor to the caller, who must close it; the destructor then finds -1 and does
  // nothing.
  int Release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// Writes text to a temporary file beside path (mode 0600) and renames it over path, so a failure
// at any step leaves the previous session untouched.
Result<> WriteFileAtomically(const std::string& path, const std::string& text) {
  // The temporary file shares the target's directory because rename cannot move a file across file
  // systems.
  std::string tmpl = path + ".tmp.XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable buffer ending in a null
  // byte.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  FdCloser fd(::mkstemp(name.data()));  // mkstemp creates the file with mode 0600
  if (fd.fd < 0) return Fail(ErrnoText("open", tmpl, errno));
  const std::string tmp(name.data());
  // Removes the temporary file on a failure; err is read before unlink runs, which may set errno
  // itself.
  auto fail = [&](const std::string& op, int err) {
    ::unlink(tmp.c_str());
    return Fail(ErrnoText(op, tmp, err));
  };
  if (::fchmod(fd.fd, 0600) != 0) return fail("chmod", errno);
  std::size_t done = 0;
  while (done < text.size()) {
    // One write may take less than asked: if 600 of 1000 bytes go out, the next round starts at
    // offset 600 and asks for 400.
    ssize_t n = ::write(fd.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the session's name on
  // an incomplete file.
  if (::fsync(fd.fd) != 0) return fail("sync", errno);
  // Closed by hand because close can still report a failed write; Release keeps the destructor
  // from closing the same number again.
  if (::close(fd.Release()) != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(ErrnoText("rename", tmp, err));
  }
  return {};
}

// A missing member, one that is not text and a parent that is no object all give an empty string,
// so callers need a single empty() test.
std::string StringMember(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string UsernameOf(const nlohmann::json& config) {
  if (!config.is_object()) return {};
  auto profile = config.find("profile");
  if (profile == config.end()) return {};
  return StringMember(*profile, "username");
}

const char* const kPleaseLogin = "Please login first. Run \"nimbo login\".";

}  // namespace

std::string GetUserHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; 16384 bytes are the start then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  while (true) {
    int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // Doubles the buffer while the entry does not fit, from 16384 in six steps to 1048576, where
    // it gives up and HOME is tried.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    // pw_dir points into buf, so the text is copied into the result before buf goes away.
    return found->pw_dir;
  }
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  return "/tmp";
}

std::string GetUserConfigPath() {
  const char* custom = std::getenv("NIMBO_CONFIG");
  // The variable names the file itself, not a directory, and is used as it stands.
  if (custom != nullptr && custom[0] != '\0') return custom;
  return GetUserHome() + "/.nimbo";
}

std::string User::GetConfigPath() const {
  std::string path = GetUserConfigPath();
  Debugln("User configPath = " + path);
  return path;
}

bool User::Initialized() const {
  struct stat st;
  // stat follows links, so a link whose target is gone counts as no session; the content is not
  // looked at.
  return ::stat(GetConfigPath().c_str(), &st) == 0;
}

nlohmann::json User::LoadUserConfig() const {
  const std::string path = GetConfigPath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    WriteStdout("Error: " + ErrnoText("open", path, errno) + "\n");
    return nlohmann::json::object();
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    WriteStdout("Error: read " + path + ": input/output error\n");
    return nlohmann::json::object();
  }
  // An empty file counts as an empty configuration; the parser would reject it and cause an error
  // line.
  if (text.empty()) return nlohmann::json::object();
  try {
    nlohmann::json parsed = nlohmann::json::parse(text);
    if (!parsed.is_object()) {
      WriteStdout("Error: " + path + " does not hold a JSON object\n");
      return nlohmann::json::object();
    }
    return parsed;
  } catch (const nlohmann::json::exception& e) {
    WriteStdout(std::string("Error: ") + e.what() + "\n");
    return nlohmann::json::object();
  }
}

void User::UpdateUserConfig(const nlohmann::json& newConfig) const {
  const std::string path = GetConfigPath();
  // A missing file is the first login: start from nothing, without an "Error:" line.
  struct stat st;
  nlohmann::json config =
      ::stat(path.c_str(), &st) == 0 ? LoadUserConfig() : nlohmann::json::object();
  if (newConfig.is_object()) {
    // Members are replaced whole at the top level: {"JWT":"a","x":1} updated with {"JWT":"b"}
    // becomes {"JWT":"b","x":1}, while a new "profile" drops all members of the old one.
    for (const auto& [key, value] : newConfig.items()) config[key] = value;
  }
  std::string text;
  try {
    text = config.dump();
  } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
    WriteStdout(std::string("Error: ") + e.what() + "\n");
    // Nothing has been written yet, so the file on disk stays as it was.
    return;
  }
  // A session file that is a link (dotfiles kept elsewhere) stays a link: the target is replaced.
  std::string target = path;
  if (struct stat link; ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    // realpath allocates its result, hence the free. For a link whose target does not exist it
    // returns null, and the rename then replaces the link itself.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  if (auto written = WriteFileAtomically(target, text); !written) {
    WriteStdout("Error: " + written.error().message + "\n");
  }
}

// Reads and parses the file at each call, as JWT does, so a change on disk shows at the next call.
std::string User::Username() const { return UsernameOf(LoadUserConfig()); }

std::string User::JWT() const { return StringMember(LoadUserConfig(), "JWT"); }

Result<> CheckLogin() {
  User user;
  if (!user.Initialized()) return Fail(kPleaseLogin);
  // A file that a login did not write whole (no token or no user name) is no session: asking the
  // service with it could only be refused. Loaded once, so a broken file prints one line.
  nlohmann::json config = user.LoadUserConfig();
  if (StringMember(config, "JWT").empty() || UsernameOf(config).empty()) return Fail(kPleaseLogin);

  // Both globals are set before the ping and stay set when it fails, so callers must go by the
  // returned result. The client is made from GlobalUser, which therefore comes first.
  GlobalUser = user;
  GlobalAPI = NewMasterAPI(GlobalUser);
  const std::string unable = std::string("Unable to connect to ") + settings::kServiceDomain;
  auto answer = GlobalAPI->ping();
  if (!answer) {
    // The cause is printed here, and the returned error carries the short text alone.
    WriteStdout(unable + ":  " + answer.error().message + "\n");
    return Fail(unable);
  }
  if (answer->status == 503) return Fail(unable);
  if (answer->status == 200) return {};
  // Any other status, such as 401, is taken as a session the service does not accept.
  return Fail(kPleaseLogin);
}

}  // namespace nimbo
