/*
 * Reads and changes an NSS certificate database by running certutil for each step and judging the
 * answer by its exit status and error text. An NssDatabase keeps nothing open, just the program's
 * path and the directory, so a call sees the database as it is at that moment. Remove is built on
 * Find, and TrustAsServerCa on Remove. Callers first make sure that the database exists, with
 * Create or Exists.
 */
#include "trust/nss_database.h"

#include <sys/stat.h>

#include <cerrno>

#include "util/os_error.h"
#include "util/program_lookup.h"
#include "util/text.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

// How many certificates of one nickname Remove deletes at most: a database holds one, but
// certutil deletes one a time and a loop must end.
constexpr int kMostOfOneNickname = 16;

// What certutil said on failing, on one line.
std::string Said(const ProcessOutput& answer) {
  // Standard error is preferred, and standard output is used when that is empty. If neither says
  // anything, the exit status fills in, so the message does not end in a bare colon.
  std::string said = Trim(answer.err.empty() ? answer.out : answer.err);
  for (char& c : said) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return said.empty() ? "exit status " + std::to_string(answer.exitStatus) : said;
}

}  // namespace

Result<std::string> FindCertutil() {
  std::string certutil = FindOnPath("certutil");
  if (certutil.empty()) {
    return Fail(
        "certutil, which changes the certificate databases that browsers read, is not on PATH: "
        "install the package that has it (Debian and Ubuntu: sudo apt-get install "
        "libnss3-tools; Fedora: nss-tools)");
  }
  return certutil;
}

Result<ProcessOutput> NssDatabase::Run(std::initializer_list<std::string> arguments) const {
  // The "sql:" prefix makes certutil use the SQLite format, the cert9.db that Exists looks for,
  // whatever its default is.
  std::vector<std::string> argv{certutil_, "-d", "sql:" + dir_.string()};
  argv.insert(argv.end(), arguments);
  return RunProcess(argv);
}

bool NssDatabase::Exists() const {
  std::error_code error;
  return fs::is_regular_file(dir_ / "cert9.db", error);
}

Result<> NssDatabase::Create() const {
  if (Exists()) return {};
  fs::path made;
  // Makes the path one part at a time: for /home/u/.pki/nssdb it tries /, /home, /home/u,
  // /home/u/.pki and then the whole. Parts that exist answer EEXIST and keep their mode; 0700
  // applies to the new ones.
  for (const fs::path& part : dir_) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail("cannot make the directory " + made.string() + ": " + SystemErrorText(errno));
    }
  }
  // Without --empty-password certutil would ask for a password on the terminal.
  Result<ProcessOutput> result = Run({"-N", "--empty-password"});
  if (!result) return std::unexpected(result.error());
  if (result->exitStatus != 0) {
    return Fail("certutil cannot make a certificate database in " + dir_.string() + ": " +
                Said(*result));
  }
  return {};
}

// Keeps three outcomes apart: the bytes, no such certificate, and a failure to read. The -r option
// asks for raw DER in place of a printed description, which lets BrowserTrustHint compare the
// result byte by byte.
Result<std::optional<std::string>> NssDatabase::Find(const std::string& nickname) const {
  Result<ProcessOutput> listed = Run({"-L", "-n", nickname, "-r"});
  if (!listed) return std::unexpected(listed.error());
  if (listed->exitStatus == 0) return std::optional<std::string>(std::move(listed->out));
  // certutil's way of saying that no certificate has this nickname.
  if (listed->err.find("PR_FILE_NOT_FOUND_ERROR") != std::string::npos) return std::nullopt;
  return Fail("certutil cannot read the certificate database in " + dir_.string() + ": " +
              Said(*listed));
}

Result<> NssDatabase::TrustAsServerCa(const std::string& nickname, const fs::path& caFile) const {
  // Removal comes first, because a nickname can stand for several certificates: a replaced CA
  // would otherwise stay trusted beside the new one.
  if (Result<bool> removed = Remove(nickname); !removed) return std::unexpected(removed.error());
  Result<ProcessOutput> added =
      Run({"-A", "-n", nickname, "-t", "C,,", "-a", "-i", caFile.string()});
  if (!added) return std::unexpected(added.error());
  if (added->exitStatus != 0) {
    return Fail("certutil cannot add the CA to the certificate database in " + dir_.string() +
                ": " + Said(*added));
  }
  return {};
}

Result<bool> NssDatabase::Remove(const std::string& nickname) const {
  bool removed = false;
  // Asks again after each deletion. With one certificate, the first pass deletes it and the second
  // finds none and returns true; with none, the first pass returns false.
  for (int i = 0; i < kMostOfOneNickname; ++i) {
    Result<std::optional<std::string>> found = Find(nickname);
    if (!found) return std::unexpected(found.error());
    if (!*found) return removed;
    Result<ProcessOutput> deleted = Run({"-D", "-n", nickname});
    if (!deleted) return std::unexpected(deleted.error());
    if (deleted->exitStatus != 0) {
      return Fail("certutil cannot delete \"" + nickname + "\" from the certificate database in " +
                  dir_.string() + ": " + Said(*deleted));
    }
    removed = true;
  }
  return Fail("the certificate database in " + dir_.string() + " holds more than " +
              std::to_string(kMostOfOneNickname) + " certificates named \"" + nickname + "\"");
}

}  // namespace nimbo::emulator
