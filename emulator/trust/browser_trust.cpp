/*
 * Puts the CA certificate of a state directory into the NSS databases of Chromium and Firefox and,
 * for root, into the system's store, or takes it out again. RunTrust works out the directory name
 * and the nickname and hands both to Trust or Untrust, so the two directions look for the same
 * thing. Both go through the list from BrowserDatabases, collect in places what they changed, and
 * print it once the work has succeeded. The first failure ends the run, and databases changed
 * before it stay changed. BrowserTrustHint changes nothing: it compares Chromium's database with
 * the CA file to decide whether the start line is still needed.
 */
#include "trust/browser_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/secret_hashing.h"
#include "identity/certificates.h"
#include "session/user_config.h"
#include "trust/nss_database.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"
#include "util/process.h"
#include "util/program_lookup.h"
#include "util/quote.h"
#include "util/run_time_settings.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

// Where Debian's update-ca-certificates takes the certificates an administrator adds.
constexpr const char* kSystemAnchorDirectory = "/usr/local/share/ca-certificates";

// The home whose databases browsers open: $HOME when set and not empty, as Chromium and Firefox
// take it, else the password database's.
fs::path BrowserHome() { return NonEmptySetting(RunTimeSetting::kHome).value_or(GetUserHome()); }

// Chromium's database (and that of every other program that uses NSS's shared one).
fs::path ChromiumDatabase(const fs::path& home) { return home / ".pki" / "nssdb"; }

// The Firefox profiles that have a certificate database: Debian's Firefox and the snap's.
std::vector<fs::path> FirefoxProfiles(const fs::path& home) {
  std::vector<fs::path> profiles;
  for (const fs::path& root : {home / ".mozilla" / "firefox",
                               home / "snap" / "firefox" / "common" / ".mozilla" / "firefox"}) {
    // Declared inside the loop so that a root that does not exist, such as the snap's, leaves the
    // other root unaffected. A failed open sets it, and the inner loop then ends before its first
    // pass.
    std::error_code error;
    for (fs::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      // A code of its own: writing into error here would end the walk at the first entry that
      // cannot be checked.
      std::error_code ignored;
      if (fs::is_regular_file(it->path() / "cert9.db", ignored)) profiles.push_back(it->path());
    }
  }
  // Directory iteration has no defined order; sorting keeps the order of changes and of printed
  // lines the same from run to run.
  std::ranges::sort(profiles);
  return profiles;
}

// The databases that browsers read: Chromium's first (which trust makes when missing), then
// each Firefox profile's.
struct Database {
  NssDatabase database;
  std::string reader;  // who reads it: "Chromium", "Firefox"
};

// Building the list touches no database, since an NssDatabase just stores two paths. Chromium's
// entry is therefore present even when its database is missing, while a Firefox entry had a
// cert9.db when it was listed. This is why Trust calls Create first and Untrust asks Exists.
std::vector<Database> BrowserDatabases(const std::string& certutil, const fs::path& home) {
  std::vector<Database> databases{{NssDatabase(certutil, ChromiumDatabase(home)), "Chromium"}};
  for (const fs::path& profile : FirefoxProfiles(home)) {
    databases.push_back({NssDatabase(certutil, profile), "Firefox"});
  }
  return databases;
}

Result<std::string> ReadText(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Fail(PathError("open", path.string(), errno));
  return ReadAll(file.get(), path.string(), 1 << 20);
}

// Writes text into path through a file beside it, renamed into place once whole, readable by
// everybody (the system's store is).
Result<> WritePublicFile(const fs::path& path, const std::string& text) {
  // The partial file lies in the same directory, so the rename stays within one file system and
  // replaces the target in one step. Its name ends in ".partial", not ".crt", and
  // update-ca-certificates takes files ending in ".crt".
  const fs::path partial = path.string() + ".partial";
  FileDescriptor file(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return Fail(PathError("open", partial.string(), errno));
  // The mode given to open is cut by the umask and is ignored for a file that already exists. With
  // a umask of 077, for example, a new file would get 0600 and other users could not read the
  // certificate.
  if (::fchmod(file.get(), 0644) != 0) return Fail(PathError("chmod", partial.string(), errno));
  if (Result<> written = WriteAll(file.get(), text, partial.string()); !written) return written;
  // Some write errors show up as late as the close, so it has to succeed before the rename puts
  // the file in place.
  if (Result<> closed = file.Close(partial.string()); !closed) return closed;
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno and the message would then give the wrong
    // reason.
    const int error = errno;
    ::unlink(partial.c_str());
    return Fail(PathError("rename", partial.string(), error));
  }
  return {};
}

// Runs update-ca-certificates (with `fresh`: every link made again, which takes out the links of
// a certificate that is gone); its output is shown only when it fails.
Result<> UpdateSystemStore(bool fresh) {
  std::string program = FindOnPath("update-ca-certificates");
  // The program usually lives in an sbin directory, which the PATH of an ordinary login may leave
  // out.
  if (program.empty()) program = FindOnPath("update-ca-certificates", "/usr/sbin:/sbin");
  if (program.empty()) {
    return Fail(
        "update-ca-certificates is not on PATH: install the package ca-certificates, which has "
        "it");
  }
  std::vector<std::string> argv{program};
  if (fresh) argv.push_back("--fresh");
  Result<ProcessOutput> ran = RunProcess(argv);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exitStatus != 0) {
    return Fail("update-ca-certificates failed (" +
                (ran->exitStatus < 0 ? std::string("killed by a signal")
                                     : "exit status " + std::to_string(ran->exitStatus)) +
                "): " + ran->out + ran->err);
  }
  return {};
}

// Asks for the effective user, the one whose rights decide whether the system's store can be
// written.
bool IsRoot() { return ::geteuid() == 0; }

Result<> MakeSystemAnchorDirectory() {
  // A directory that is already there counts as success. Just the last part of the path is made,
  // so a missing parent comes back as an error.
  if (::mkdir(kSystemAnchorDirectory, 0755) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", kSystemAnchorDirectory, errno));
  }
  return {};
}

// The checks for the CA, its limits and certutil all come before the first Create, so a refusal
// there leaves the databases untouched. Running it again is fine, since TrustAsServerCa replaces
// the certificate of the same nickname and WritePublicFile replaces the stored file.
Result<> Trust(const fs::path& stateDir, const std::string& nickname) {
  const fs::path caFile = IdentityCertificatesIn(stateDir).caFile;
  std::error_code error;
  if (!fs::exists(caFile, error)) {
    return Fail("there is no CA in " + CaDirectoryName(stateDir) +
                " yet: start the emulator once with --data-dir " +
                ShellWord(CaDirectoryName(stateDir)) + ", or make it there with nimbo-emulator " +
                "env --data-dir " + ShellWord(CaDirectoryName(stateDir)));
  }
  Result<IdentityCa> ca = ReadIdentityCa(caFile);
  if (!ca) return std::unexpected(ca.error());
  if (!ca->limited) {
    return Fail("the CA in " + CaDirectoryName(stateDir) +
                " was made by an older emulator, without the limits on what it may sign that "
                "make it safe to trust: start the emulator once with --data-dir " +
                ShellWord(CaDirectoryName(stateDir)) + ", which makes a new one, then trust that");
  }
  Result<std::string> certutil = FindCertutil();
  if (!certutil) return std::unexpected(certutil.error());

  std::vector<std::string> places;
  for (const Database& browser : BrowserDatabases(*certutil, BrowserHome())) {
    // Does nothing for a database that exists, so in practice this makes Chromium's when no
    // browser has made it yet.
    if (Result<> made = browser.database.Create(); !made) return made;
    if (Result<> added = browser.database.TrustAsServerCa(nickname, caFile); !added) return added;
    places.push_back(browser.reader + ": " + browser.database.dir().string());
  }
  if (IsRoot()) {
    Result<std::string> pem = ReadText(caFile);
    if (!pem) return std::unexpected(pem.error());
    const fs::path stored = SystemStoreFile(stateDir);
    // The order matters: the directory must exist before the file is written, and the file must be
    // in place before update-ca-certificates reads the directory.
    if (Result<> made = MakeSystemAnchorDirectory(); !made) return made;
    if (Result<> written = WritePublicFile(stored, *pem); !written) return written;
    if (Result<> updated = UpdateSystemStore(false); !updated) return updated;
    places.push_back("the system's store (curl, Python, ...): " + stored.string());
  }
  std::printf(
      "nimbo-emulator: \"%s\" is trusted now (for localhost, 127.0.0.0/8 and ::1 alone) in\n",
      nickname.c_str());
  for (const std::string& place : places) std::printf("  %s\n", place.c_str());
  std::printf(
      "nimbo-emulator: restart a browser that is open to make it see it. Undo: nimbo-emulator "
      "trust --untrust --data-dir %s\n",
      ShellWord(CaDirectoryName(stateDir)).c_str());
  return {};
}

// Works from the nickname and the stored file's name and does not open the CA file, so the
// certificate can be taken out even when that file is gone.
Result<> Untrust(const fs::path& stateDir, const std::string& nickname) {
  const fs::path home = BrowserHome();
  std::vector<std::string> places;
  std::error_code ignored;
  // certutil is asked for just when there is a database to change; without one, a missing certutil
  // is no reason to fail.
  const bool anyDatabase =
      fs::exists(ChromiumDatabase(home) / "cert9.db", ignored) || !FirefoxProfiles(home).empty();
  if (anyDatabase) {
    Result<std::string> certutil = FindCertutil();
    if (!certutil) return std::unexpected(certutil.error());
    for (const Database& browser : BrowserDatabases(*certutil, home)) {
      // Chromium's entry is listed even without a database, and taking a certificate out must not
      // create one.
      if (!browser.database.Exists()) continue;
      Result<bool> removed = browser.database.Remove(nickname);
      if (!removed) return std::unexpected(removed.error());
      if (*removed) places.push_back(browser.reader + ": " + browser.database.dir().string());
    }
  }
  if (IsRoot()) {
    const fs::path stored = SystemStoreFile(stateDir);
    std::error_code error;
    // There are three outcomes: true when the file was deleted, false with error set when that
    // failed, and false without an error when there was no file, which needs no update of the
    // store.
    if (fs::remove(stored, error)) {
      if (Result<> updated = UpdateSystemStore(true); !updated) return updated;
      places.push_back("the system's store: " + stored.string());
    } else if (error) {
      return Fail(PathError("remove", stored.string(), error.value()));
    }
  }
  // Finding nothing is a success, so a second run in a row does no harm.
  if (places.empty()) {
    std::printf("nimbo-emulator: no certificate database here holds \"%s\": nothing to take out\n",
                nickname.c_str());
    return {};
  }
  std::printf("nimbo-emulator: \"%s\" is taken out of\n", nickname.c_str());
  for (const std::string& place : places) std::printf("  %s\n", place.c_str());
  return {};
}

}  // namespace

// The nickname is the key by which Find and Remove recognise the certificate, so a change to its
// format would leave certificates added under the old one behind. The directory name "/srv/a:b"
// gives "nimbo-emulator local CA (/srv/a_b)".
std::string CaNickname(const fs::path& stateDir) {
  std::string name = CaDirectoryName(stateDir);
  std::ranges::replace(name, ':', '_');
  return "nimbo-emulator local CA (" + name + ")";
}

// The name depends on the directory and not on the certificate, so a new CA in the same directory
// overwrites the stored file of the old one, and Untrust can work out the path by itself.
fs::path SystemStoreFile(const fs::path& stateDir) {
  // Sixteen hexadecimal digits of the name's SHA-256 tell the directories apart, in a file name
  // that update-ca-certificates takes as it is.
  return fs::path(kSystemAnchorDirectory) /
         ("nimbo-emulator-" + HashToken(CaDirectoryName(stateDir)).substr(0, 16) + ".crt");
}

// CaNickname applies CaDirectoryName again to the result used here. That function must return its
// own result unchanged, or this nickname would differ from the one BrowserTrustHint derives
// directly from dataDir.
Result<> RunTrust(const std::string& dataDir, bool untrust) {
  const fs::path stateDir = CaDirectoryName(dataDir);
  const std::string nickname = CaNickname(stateDir);
  return untrust ? Untrust(stateDir, nickname) : Trust(stateDir, nickname);
}

// Whatever goes wrong while checking leads to the hint and not to an error, so the check cannot
// stop the emulator from starting.
std::optional<std::string> BrowserTrustHint(const std::string& dataDir, const fs::path& caFile) {
  if (dataDir.empty()) {
    return "browsers warn on the identity provider's pages: start with --data-dir DIR to keep one "
           "CA, then nimbo-emulator trust --data-dir DIR makes them trust it";
  }
  const std::string hint =
      "browsers warn on the identity provider's pages until they trust its "
      "CA: nimbo-emulator trust --data-dir " +
      ShellWord(CaDirectoryName(dataDir));
  Result<std::string> certutil = FindCertutil();
  if (!certutil) return hint;
  const NssDatabase database(*certutil, ChromiumDatabase(BrowserHome()));
  if (!database.Exists()) return hint;
  Result<std::optional<std::string>> trusted = database.Find(CaNickname(dataDir));
  Result<IdentityCa> ca = ReadIdentityCa(caFile);
  // A matching nickname is not enough: a new CA in the same directory has the same one, so the
  // certificate's bytes are compared too. The first star opens the Result, the second the optional
  // inside it.
  if (trusted && *trusted && ca && **trusted == ca->der) return std::nullopt;
  return hint;
}

}  // namespace nimbo::emulator
