// The certificates of the emulator's HTTPS listener: a throwaway certificate authority and one
// server certificate it issues, made on first start with OpenSSL and kept in a directory.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace nimbo::emulator {

/// The certificate files of the identity provider's listener.
struct IdentityCertificates {
  std::filesystem::path caFile;  // what a client trusts: SSL_CERT_FILE
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

/// Makes a throwaway CA and a server certificate for localhost, 127.0.0.1 and ::1 in dir unless
/// they are there already (identity-ca.pem, identity-cert.pem, identity-key.pem), each written
/// with mode 0600; the CA's own key is never written, so nothing else can ever be issued under
/// that CA.
Result<IdentityCertificates> EnsureIdentityCertificates(const std::filesystem::path& dir);

}  // namespace nimbo::emulator
