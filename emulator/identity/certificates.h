// The certificates of the emulator's HTTPS listener: a throwaway certificate authority and one
// server certificate it issues, made on first start with OpenSSL and kept in a directory.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace nimbo::emulator {

/// The certificate files of the identity provider's listener.
struct IdentityCertificates {
  std::filesystem::path caFile;  // what a client trusts: SSL_CERT_FILE
  std::filesystem::path certFile;
  std::filesystem::path keyFile;
};

/// Where the certificate files lie in dir: identity-ca.pem, identity-cert.pem, identity-key.pem
/// (nothing is checked or made).
IdentityCertificates IdentityCertificatesIn(const std::filesystem::path& dir);

/// What becomes of a set that an older emulator made, whose CA names no limits (see
/// EnsureIdentityCertificates).
enum class OlderCertificates {
  kRenew,  // made anew at the same paths: the emulator's start, before it serves with them
  kKeep,   // left as they are: while an emulator may be serving with them
};

/// Makes a throwaway CA and a server certificate for localhost, 127.0.0.1 and ::1 in dir unless
/// they are there already, each written with mode 0600. The CA's own key is never written, so
/// nothing else can ever be issued under that CA; and the CA itself is limited, since a browser
/// told to trust it trusts whatever it signs: it may sign no other CA (path length 0), nothing
/// but certificates (key usage), and names of this machine's loopback alone (critical name
/// constraints: localhost, 127.0.0.0/8, ::1). Its subject says what it is: "nimbo-emulator local
/// CA" and a tag in its common name, the organisation nimbo-emulator, and dir in its unit.
Result<IdentityCertificates> EnsureIdentityCertificates(const std::filesystem::path& dir,
                                                        OlderCertificates older);

/// dir absolute and without "." or ".." elements or a slash at its end: how the CA's subject, and
/// its name in a certificate database, name the state directory it belongs to.
std::string CaDirectoryName(const std::filesystem::path& dir);

/// The identity provider's CA as read from its PEM file.
struct IdentityCa {
  std::string der;  // the certificate's DER bytes, as a certificate database returns them
  bool limited;     // limited as EnsureIdentityCertificates makes it (an older one is not)
};

/// Reads the CA certificate file; fails naming the file when it cannot be read or holds no
/// certificate.
Result<IdentityCa> ReadIdentityCa(const std::filesystem::path& caFile);

}  // namespace nimbo::emulator
