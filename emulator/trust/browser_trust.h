// `nimbo-emulator trust`: the CA of a state directory, which issues the identity provider's
// certificate, trusted (or no longer) by this user's browsers, as mkcert does it: in the NSS
// database that Chromium reads (~/.pki/nssdb) and in each Firefox profile's, through certutil,
// and, for root, in the system's store (/usr/local/share/ca-certificates). And the start line
// that says how, until it is done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "util/error.h"

namespace nimbo::emulator {

/// The name the CA of stateDir goes by in certificate databases, by which --untrust finds it
/// again: "nimbo-emulator local CA (DIR)", DIR as CaDirectoryName gives it, any ":" in it as "_"
/// (certutil reads what stands before a ":" as the name of a token).
std::string CaNickname(const std::filesystem::path& stateDir);

/// The file that holds the CA of stateDir in the system's store:
/// /usr/local/share/ca-certificates/nimbo-emulator-HASH.crt, HASH from the directory's name.
std::filesystem::path SystemStoreFile(const std::filesystem::path& stateDir);

/// `trust --data-dir DIR`: puts DIR's CA into ~/.pki/nssdb (made when missing), into the
/// cert9.db of every Firefox profile there is, and, run as root, into the system's store
/// (update-ca-certificates), each in place of an earlier one of the same name. Fails before it
/// changes anything when certutil is missing, DIR has no CA yet, or an older emulator made it
/// (without the limits of today's). `untrust`: takes the certificate of that name out of each of
/// them again, and nothing else. Says on standard output what it did.
Result<> RunTrust(const std::string& dataDir, bool untrust);

/// The line the emulator prints at start after its CA's path: how browsers come to trust the
/// identity provider's certificate (with --data-dir: `nimbo-emulator trust --data-dir DIR`;
/// without: that a temporary state's CA lasts one run). None when this user's ~/.pki/nssdb
/// holds dataDir's CA under its name already (certutil tells; without certutil the line shows).
std::optional<std::string> BrowserTrustHint(const std::string& dataDir,
                                            const std::filesystem::path& caFile);

}  // namespace nimbo::emulator
