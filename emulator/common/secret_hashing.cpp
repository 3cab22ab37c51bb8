/*
 * Hashes passwords with scrypt under a random salt, checks them against the stored text, and
 * digests tokens with plain SHA-256. HashPassword writes cost, salt and hash into one text;
 * VerifyPassword parses that text, repeats scrypt with the values found there and compares the
 * results. Both go through Scrypt, which refuses a cost outside MemoryOf's limits before hashing.
 * Tokens take no salt, so equal tokens give equal digests, and a digest can serve as a lookup key.
 */
#include "common/secret_hashing.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <charconv>
#include <optional>
#include <vector>

#include "util/encoding.h"
#include "util/secret.h"

namespace nimbo::emulator {

namespace {

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;
constexpr std::uint64_t kMostMemory = std::uint64_t{256} << 20;
constexpr std::string_view kScheme = "$scrypt$";

// The memory scrypt takes for cost (its V array and its p blocks), or nothing beyond kMostMemory.
std::optional<std::uint64_t> MemoryOf(const ScryptCost& cost) {
  // The ranges are checked before the arithmetic: they keep the shift defined and the products far
  // below 64 bits, whatever numbers a stored text carries.
  if (cost.log2N < 1 || cost.log2N > 24 || cost.r < 1 || cost.r > 64 || cost.p < 1 || cost.p > 64) {
    return std::nullopt;
  }
  const std::uint64_t block = 128 * static_cast<std::uint64_t>(cost.r);
  // For log2N = 14, r = 8, p = 1 a block is 1024 bytes and the sum 1024 * 16386 + 1024 = 16780288,
  // just over 16 MiB. With r = 8, log2N = 17 passes, while 18 goes slightly over 256 MiB and is
  // refused.
  const std::uint64_t memory =
      block * ((std::uint64_t{1} << cost.log2N) + 2) + block * static_cast<std::uint64_t>(cost.p);
  if (memory > kMostMemory) return std::nullopt;
  return memory;
}

Result<std::string> Scrypt(std::string_view password, std::string_view salt, const ScryptCost& cost,
                           std::size_t length) {
  const std::optional<std::uint64_t> memory = MemoryOf(cost);
  if (!memory) return Fail("the scrypt cost is out of range");
  std::string hash(length, '\0');
  // The memory limit is passed explicitly, with 1 MiB to spare, because OpenSSL's default limit is
  // lower than some costs that MemoryOf admits.
  if (EVP_PBE_scrypt(password.data(), password.size(),
                     reinterpret_cast<const unsigned char*>(salt.data()), salt.size(),
                     std::uint64_t{1} << cost.log2N, static_cast<std::uint64_t>(cost.r),
                     static_cast<std::uint64_t>(cost.p), *memory + (1 << 20),
                     reinterpret_cast<unsigned char*>(hash.data()), hash.size()) != 1) {
    return Fail("scrypt failed");
  }
  return hash;
}

// The next piece of text up to separator (or the end), taken off text.
std::string_view TakeUntil(std::string_view& text, char separator) {
  const std::size_t at = text.find(separator);
  const std::string_view piece = text.substr(0, at);
  // With no separator left, text becomes empty, so a missing field reads as "" and fails in the
  // checks of ParseStored.
  text = at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
  return piece;
}

// "NAME=N", the number when the name is right.
std::optional<int> Parameter(std::string_view text, std::string_view name) {
  if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') {
    return std::nullopt;
  }
  text.remove_prefix(name.size() + 1);
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the rest of the text: "ln=14" gives 14, while "ln=" and "ln=14x" give
  // nothing. A negative number parses here and is refused later by MemoryOf.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct StoredHash {
  ScryptCost cost;
  std::string salt, hash;
};

std::optional<StoredHash> ParseStored(std::string_view stored) {
  if (!stored.starts_with(kScheme)) return std::nullopt;
  stored.remove_prefix(kScheme.size());
  // '$' is not in the base64 alphabet, so it cannot occur inside the salt or the hash. From
  // "ln=14,r=8,p=1$SALT$HASH" this takes "ln=14,r=8,p=1", whose parameters must then come in just
  // this order.
  std::string_view parameters = TakeUntil(stored, '$');
  const std::string_view salt = TakeUntil(stored, '$');
  const std::string_view hash = stored;
  const std::optional<int> log2N = Parameter(TakeUntil(parameters, ','), "ln");
  const std::optional<int> r = Parameter(TakeUntil(parameters, ','), "r");
  const std::optional<int> p = Parameter(parameters, "p");
  std::optional<std::string> saltBytes = DecodeBase64(salt);
  std::optional<std::string> hashBytes = DecodeBase64(hash);
  // The lower bound matters because VerifyPassword computes as many bytes as are stored: an empty
  // stored hash would equal the empty result for every password.
  if (!log2N || !r || !p || !saltBytes || !hashBytes || hashBytes->size() < 16 ||
      hashBytes->size() > 128) {
    return std::nullopt;
  }
  return StoredHash{{*log2N, *r, *p}, std::move(*saltBytes), std::move(*hashBytes)};
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, ScryptCost cost) {
  unsigned char salt[kSaltBytes];
  // Without random bytes the call fails, so no password is hashed under an uninitialised salt.
  if (RAND_bytes(salt, sizeof salt) != 1) return Fail("cannot make a salt: no random bytes");
  const std::string_view saltText(reinterpret_cast<const char*>(salt), sizeof salt);
  Result<std::string> hash = Scrypt(password, saltText, cost, kHashBytes);
  if (!hash) return std::unexpected(hash.error());
  return std::string(kScheme) + "ln=" + std::to_string(cost.log2N) +
         ",r=" + std::to_string(cost.r) + ",p=" + std::to_string(cost.p) + "$" +
         EncodeBase64(saltText) + "$" + EncodeBase64(*hash);
}

Result<bool> VerifyPassword(std::string_view password, std::string_view stored) {
  const std::optional<StoredHash> parsed = ParseStored(stored);
  // An unreadable stored text is an error, kept apart from false, which means a wrong password.
  if (!parsed) return Fail("a stored password is not a scrypt hash");
  Result<std::string> hash = Scrypt(password, parsed->salt, parsed->cost, parsed->hash.size());
  if (!hash) return std::unexpected(hash.error());
  // Both hashes have the same length here, since the first was computed at the length of the
  // second.
  return SameSecret(*hash, parsed->hash);
}

std::string HashToken(std::string_view token) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest);
  return EncodeHex(digest);
}

}  // namespace nimbo::emulator
