/*
 * Builds an X.509 chain of a self-signed CA and one localhost certificate in memory, writes it as
 * PEM files, and reads the CA back to judge its limits. EnsureIdentityCertificates drives the
 * work: it returns early when CompleteSet accepts the directory, and otherwise makes two keys,
 * then the CA, then the server certificate, and writes nothing until all of them exist. The files
 * are the only state kept between calls. IsLimitedCa has to agree with the kCa constants, because
 * under kRenew a CA that it rejects is replaced. OpenSSL objects are held by the smart pointers
 * below, so early returns free them.
 */
#include "identity/certificates.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "util/encoding.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Called once for the CA and once for the server, so that the server's key goes on working after
// the CA's is gone.
Result<KeyPtr> NewKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return Fail("Cannot generate a key for the identity provider");
  return key;
}

// The fields of a certificate's subject, in order: {"CN", "localhost"}. UTF-8 text.
using SubjectFields = std::vector<std::pair<const char*, std::string>>;

// A certificate for key, signed by issuerKey; a self-signed one when issuer is null.
Result<CertPtr> NewCertificate(EVP_PKEY* key, const SubjectFields& subjectFields, X509* issuer,
                               EVP_PKEY* issuerKey,
                               const std::vector<std::pair<int, const char*>>& extensions) {
  CertPtr cert(X509_new(), X509_free);
  BignumPtr serial(BN_new(), BN_free);
  // X.509 counts versions from zero, so 2 means version 3, the one that allows extensions. A
  // serial of at most 127 bits is positive and fits in 16 bytes without a sign byte. Validity
  // starts a day back, which tolerates a client whose clock is behind, and ends 3650 days from
  // now.
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 24 * 3600) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return Fail("Cannot make a certificate for the identity provider");
  }
  // This pointer belongs to the certificate: entries added through it change the certificate
  // directly, and it must not be freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : subjectFields) {
    // The first -1 takes the length from the terminating null; the last two arguments append the
    // field as a new element, which keeps the caller's order. OpenSSL refuses a value beyond the
    // field's length limit, hence SubjectText for the directory.
    if (X509_NAME_add_entry_by_txt(subject, field, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                   0) != 1) {
      return Fail("Cannot name a certificate for the identity provider");
    }
  }
  // Comes after the loop because a self-signed certificate copies its own subject as issuer, which
  // must be complete by then.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Extension values that are computed take their input from this context: "hash" digests the
  // subject's public key, set above, and "keyid:always" copies the issuer's key identifier, so the
  // issuer must already carry one.
  X509V3_set_ctx(&context, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr,
                 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) return Fail("Cannot make a certificate extension");
    // The certificate stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert.get(), extension, -1);
    X509_EXTENSION_free(extension);
  }
  // Signing comes last since the signature covers all the fields set above. The result is the
  // signature's length, with 0 for failure.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) {
    return Fail("Cannot sign a certificate for the identity provider");
  }
  return cert;
}

// What a PEM writer wrote into a memory buffer; nothing when it failed.
template <class WritePem>
std::optional<std::string> PemText(WritePem write) {
  BioPtr buffer(BIO_new(BIO_s_mem()), BIO_free);
  if (!buffer || write(buffer.get()) != 1) return std::nullopt;
  char* data = nullptr;
  // The data stays owned by the buffer and has no terminating null, so it is copied by length
  // before the buffer goes.
  const long size = BIO_get_mem_data(buffer.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Writes a new or replaced file with exactly this mode, whatever the umask.
Result<> WriteFile(const fs::path& path, const std::string& text, mode_t mode) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!file) return Fail(PathError("open", path.string(), errno));
  // open applies the mode only to a file it creates, and less the umask. Setting it on the
  // descriptor before the write means a file that was there with a wider mode is narrowed before
  // the key's text goes in.
  if (::fchmod(file.get(), mode) != 0) return Fail(PathError("chmod", path.string(), errno));
  if (Result<> written = WriteAll(file.get(), text, path.string()); !written) return written;
  return file.Close(path.string());
}

Result<> WriteCertificate(const fs::path& path, X509* cert) {
  std::optional<std::string> pem =
      PemText([cert](BIO* out) { return PEM_write_bio_X509(out, cert); });
  if (!pem) return Fail("Cannot encode the certificate " + path.string());
  // Public, but in the state directory, whose files are all its user's alone.
  return WriteFile(path, *pem, 0600);
}

Result<> WriteKey(const fs::path& path, EVP_PKEY* key) {
  std::optional<std::string> pem = PemText([key](BIO* out) {
    // The null cipher and passphrase leave the key unencrypted, so a server can load it without a
    // prompt and the file's mode is what guards it.
    return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
  });
  if (!pem) return Fail("Cannot encode the key " + path.string());
  return WriteFile(path, *pem, 0600);
}

// A few random characters that tell one run's CA from another's in a certificate viewer.
Result<std::string> CertificateTag() {
  // Six bytes encode to exactly eight Base64 characters, so the common name, 24 characters of text
  // and the tag, comes to 32 of the 64 allowed.
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("Cannot get random bytes for the CA");
  return EncodeBase64Url(std::span<const unsigned char>(bytes));
}

// A subject field holds at most 64 characters: a longer directory keeps its end, which tells
// it from others, after "...". Cut between UTF-8 characters, never inside one.
std::string SubjectText(const std::string& text) {
  constexpr std::size_t kMost = 64;
  if (text.size() <= kMost) return text;
  // Sizes are in bytes, which are never fewer than the characters. A 100-byte path starts at 39
  // and keeps 61 bytes, 64 with the dots; if a three-byte character fills bytes 38 to 40, the
  // start moves to 41 and the result is 62 bytes.
  std::size_t start = text.size() - (kMost - 3);
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return "..." + text.substr(start);
}

// The CA's limits, which a browser that trusts it applies to everything below it.
constexpr const char* kCaBasicConstraints = "critical,CA:TRUE,pathlen:0";
constexpr const char* kCaKeyUsage = "critical,keyCertSign,cRLSign";
constexpr const char* kCaNameConstraints =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// Whether ca carries the limits this emulator gives its CA: a CA of path length 0, for signing
// certificates, with critical name constraints (an older emulator made its CA without them).
bool IsLimitedCa(X509* ca) {
  int critical = 0;
  // OpenSSL sets critical to a negative number when the extension is absent or repeated, so
  // comparing with 1 rules out both. The second lookup overwrites it, so the first verdict is
  // taken before that.
  auto* basic = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(ca, NID_basic_constraints, &critical, nullptr));
  const bool basicLimited = basic != nullptr && critical == 1 && basic->ca != 0 &&
                            basic->pathlen != nullptr && ASN1_INTEGER_get(basic->pathlen) == 0;
  BASIC_CONSTRAINTS_free(basic);
  auto* names = static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(ca, NID_name_constraints, &critical, nullptr));
  const bool namesLimited =
      names != nullptr && critical == 1 && names->permittedSubtrees != nullptr;
  NAME_CONSTRAINTS_free(names);
  // Without a key usage extension OpenSSL reports all bits set, so such a CA fails here as well.
  // One that also allowed digital signatures would keep that bit after the mask and fail too.
  return basicLimited && namesLimited &&
         (X509_get_key_usage(ca) & ~(KU_KEY_CERT_SIGN | KU_CRL_SIGN)) == 0;
}

Result<CertPtr> ReadCertificate(const fs::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Fail(PathError("open", path.string(), errno));
  Result<std::string> text = ReadAll(file.get(), path.string(), 1 << 20);
  if (!text) return std::unexpected(text.error());
  // The buffer reads text in place without copying, so text has to outlive it; the parsed
  // certificate depends on neither.
  BioPtr buffer(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), BIO_free);
  CertPtr cert(buffer ? PEM_read_bio_X509(buffer.get(), nullptr, nullptr, nullptr) : nullptr,
               X509_free);
  if (!cert) return Fail("no certificate in " + path.string());
  return cert;
}

// Whether the three files are there, and (when older ones are to be renewed) the CA limited.
bool CompleteSet(const IdentityCertificates& files, OlderCertificates older) {
  std::error_code error;
  // With an error code, exists answers false instead of throwing, so a path that cannot be
  // examined counts as missing.
  if (!fs::exists(files.caFile, error) || !fs::exists(files.certFile, error) ||
      !fs::exists(files.keyFile, error)) {
    return false;
  }
  if (older == OlderCertificates::kKeep) return true;
  // A CA file that cannot be read or parsed counts as incomplete, so a renewing start replaces it
  // instead of failing.
  Result<CertPtr> ca = ReadCertificate(files.caFile);
  return ca && IsLimitedCa(ca->get());
}

}  // namespace

std::string CaDirectoryName(const fs::path& dir) {
  fs::path name = fs::absolute(dir).lexically_normal();
  // A trailing slash leaves an empty last element: "/srv/./a/../b/" normalises to "/srv/b/" and
  // becomes "/srv/b". The root has no relative part and stays "/". Symbolic links are not
  // resolved.
  if (!name.has_filename() && name.has_relative_path()) name = name.parent_path();
  return name.string();
}

IdentityCertificates IdentityCertificatesIn(const fs::path& dir) {
  return IdentityCertificates{fs::absolute(dir) / "identity-ca.pem",
                              fs::absolute(dir) / "identity-cert.pem",
                              fs::absolute(dir) / "identity-key.pem"};
}

Result<IdentityCa> ReadIdentityCa(const fs::path& caFile) {
  Result<CertPtr> ca = ReadCertificate(caFile);
  if (!ca) return std::unexpected(ca.error());
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the output itself, so it is copied into the string by
  // length, as DER may contain zero bytes, and then released with OPENSSL_free.
  const int size = i2d_X509(ca->get(), &der);
  if (size <= 0) return Fail("Cannot encode the certificate " + caFile.string());
  IdentityCa read{std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)),
                  IsLimitedCa(ca->get())};
  OPENSSL_free(der);
  return read;
}

Result<IdentityCertificates> EnsureIdentityCertificates(const fs::path& dir,
                                                        OlderCertificates older) {
  const IdentityCertificates files = IdentityCertificatesIn(dir);
  if (CompleteSet(files, older)) return files;
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return Fail(PathError("mkdir", dir.string(), error.value()));

  // The CA's key signs the one server certificate and is then thrown away: nothing else can
  // ever be issued under this CA.
  Result<KeyPtr> caKey = NewKey();
  if (!caKey) return std::unexpected(caKey.error());
  Result<KeyPtr> serverKey = NewKey();
  if (!serverKey) return std::unexpected(serverKey.error());
  Result<std::string> tag = CertificateTag();
  if (!tag) return std::unexpected(tag.error());
  // A null issuer and the CA's own key make it self-signed. Its subject key identifier is needed
  // by the server certificate's authority key identifier below.
  Result<CertPtr> ca = NewCertificate(caKey->get(),
                                      {{"CN", "nimbo-emulator local CA " + *tag},
                                       {"O", "nimbo-emulator"},
                                       {"OU", SubjectText(CaDirectoryName(dir))}},
                                      nullptr, caKey->get(),
                                      {{NID_basic_constraints, kCaBasicConstraints},
                                       {NID_key_usage, kCaKeyUsage},
                                       {NID_name_constraints, kCaNameConstraints},
                                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  // Clients match the host against the alternative names, so both loopback addresses are listed
  // there beside localhost.
  Result<CertPtr> server =
      NewCertificate(serverKey->get(), {{"CN", "localhost"}}, ca->get(), caKey->get(),
                     {{NID_basic_constraints, "critical,CA:FALSE"},
                      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                      {NID_ext_key_usage, "serverAuth"},
                      {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
                      {NID_authority_key_identifier, "keyid:always"}});
  if (!server) return std::unexpected(server.error());
  // The CA goes last: its presence says the set is complete.
  if (Result<> r = WriteKey(files.keyFile, serverKey->get()); !r) return std::unexpected(r.error());
  // If this fails on a first start, the key lies there without a CA, so CompleteSet answers false
  // next time and all three files are made again as a matching set.
  if (Result<> r = WriteCertificate(files.certFile, server->get()); !r) {
    return std::unexpected(r.error());
  }
  if (Result<> r = WriteCertificate(files.caFile, ca->get()); !r) return std::unexpected(r.error());
  return files;
}

}  // namespace nimbo::emulator
