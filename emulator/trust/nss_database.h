// An NSS certificate database (Chromium's ~/.pki/nssdb, a Firefox profile's cert9.db), read and
// changed through NSS's own `certutil` program, never by writing its files ourselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/process.h"

namespace nimbo::emulator {

/// Where certutil is: on PATH (none: an error that names the package that has it).
Result<std::string> FindCertutil();

class NssDatabase {
 public:
  /// The SQLite database (cert9.db, key4.db) in dir, which certutil (the program's path) opens.
  NssDatabase(std::string certutil, std::filesystem::path dir)
      : certutil_(std::move(certutil)), dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  /// Whether dir holds a database of this kind (cert9.db).
  bool Exists() const;
  /// Makes dir (mode 0700, its missing parents too) and an empty database without a password
  /// in it, as a browser makes one at its first start; nothing when it exists.
  Result<> Create() const;
  /// The DER bytes of the certificate of this nickname; none when there is none.
  Result<std::optional<std::string>> Find(const std::string& nickname) const;
  /// Adds the PEM certificate of caFile under nickname, trusted as a CA that issues server
  /// certificates and for nothing else (certutil's "C,,"), in place of any certificate of that
  /// nickname that was there.
  Result<> TrustAsServerCa(const std::string& nickname, const std::filesystem::path& caFile) const;
  /// Deletes every certificate of this nickname; whether there was one. Nothing else changes.
  Result<bool> Remove(const std::string& nickname) const;

 private:
  // certutil with these arguments after its database's; what it wrote and its exit status.
  Result<ProcessOutput> Run(std::initializer_list<std::string> arguments) const;

  std::string certutil_;
  std::filesystem::path dir_;
};

}  // namespace nimbo::emulator
