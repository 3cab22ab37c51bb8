// How the emulator keeps secrets at rest: a password as a salted scrypt hash, which a stolen
// database does not give back in the time a guess takes; a high-entropy token (a bearer token, an
// authorization code) as its SHA-256, which is enough for a value nobody can guess (and cheap
// enough to look up at every request).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nimbo::emulator {

/// The work of one scrypt hash: N = 2^log2N, block size r, parallelism p; it needs 128 * r * N
/// bytes of memory.
struct ScryptCost {
  int log2N;
  int r;
  int p;
};

/// What a stored password costs to hash: 16 MiB and some 50 ms of a core, the cost the scrypt
/// paper proposes for interactive logins (N = 2^14, r = 8, p = 1), which keeps a stand-in that
/// starts with its users seeded quick. Stored hashes carry their own cost, so a later raise
/// leaves them readable.
inline constexpr ScryptCost kPasswordCost{.log2N = 14, .r = 8, .p = 1};

/// The password as it is stored: "$scrypt$ln=L,r=R,p=P$SALT$HASH", a random 16-byte salt and a
/// 32-byte scrypt hash, both in base64 (RFC 4648, with padding).
Result<std::string> HashPassword(std::string_view password, ScryptCost cost = kPasswordCost);

/// Whether password is the one stored (a HashPassword text, of any cost and hash length); the
/// comparison takes the same time wherever the hashes differ. Fails for a stored text that is no
/// such hash, or whose cost is beyond what the emulator takes (over 256 MiB of memory).
Result<bool> VerifyPassword(std::string_view password, std::string_view stored);

/// The SHA-256 of a token in lower-case hexadecimal: what the store keeps of a bearer token, and
/// the identity provider of its codes and access tokens.
std::string HashToken(std::string_view token);

}  // namespace nimbo::emulator
