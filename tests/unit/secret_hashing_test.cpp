#include "common/secret_hashing.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbo::emulator {
namespace {

// The cheapest cost: these tests are about the stored form, not the work.
constexpr ScryptCost kCheap{.log2N = 4, .r = 1, .p = 1};

TEST(HashPassword, VerifiesTheSamePasswordOnlyAndSaltsEveryHash) {
  Result<std::string> stored = HashPassword("correct horse", kCheap);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_TRUE(stored->starts_with("$scrypt$ln=4,r=1,p=1$")) << *stored;
  EXPECT_EQ(stored->find("correct horse"), std::string::npos);
  for (const char* wrong : {"", "correct horse ", "Correct horse", "correct hors"}) {
    Result<bool> verified = VerifyPassword(wrong, *stored);
    ASSERT_TRUE(verified);
    EXPECT_FALSE(*verified) << wrong;
  }
  Result<bool> verified = VerifyPassword("correct horse", *stored);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(*verified);
  // A fresh salt for every hash: equal passwords do not show as equal hashes.
  EXPECT_NE(*HashPassword("correct horse", kCheap), *stored);
}

TEST(HashPassword, TheDefaultCostIsStatedInTheHash) {
  Result<std::string> stored = HashPassword("pw");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->starts_with("$scrypt$ln=14,r=8,p=1$")) << *stored;
  EXPECT_TRUE(*VerifyPassword("pw", *stored));
}

TEST(VerifyPassword, ReadsScryptOfAnyCostAndLength) {
  // RFC 7914, section 12: scrypt("password", "NaCl", N=1024, r=8, p=16, 64 bytes).
  const std::string rfc =
      "$scrypt$ln=10,r=8,p=16$TmFDbA==$/bq+HJ00cgB4VucZDQHp/nxq18vII3gw53N2Y0s3MWIurzDZLiKjiG/"
      "xCSedmDDaxyevuUqD7m2DYMvfoswGQA==";
  EXPECT_TRUE(*VerifyPassword("password", rfc));
  EXPECT_FALSE(*VerifyPassword("passwore", rfc));
}

TEST(VerifyPassword, RefusesWhatIsNoScryptHash) {
  const char* broken[] = {
      "",
      "alice-password",  // a password kept in the clear by an earlier version
      "$scrypt$ln=4,r=1,p=1$c2FsdA==",
      "$scrypt$ln=4,r=1$c2FsdA==$aGFzaGhhc2hoYXNoaGFzaA==",
      "$scrypt$ln=4,r=1,p=1$c2FsdA==$aGFzaA==",  // a hash too short to mean anything
      "$scrypt$ln=4,r=1,p=1$not base64$aGFzaGhhc2hoYXNoaGFzaA==",
      "$scrypt$ln=x,r=1,p=1$c2FsdA==$aGFzaGhhc2hoYXNoaGFzaA==",
      // A cost beyond what is taken (2^30 blocks: 128 GiB).
      "$scrypt$ln=30,r=1,p=1$c2FsdA==$aGFzaGhhc2hoYXNoaGFzaA==",
      "$scrypt$ln=0,r=1,p=1$c2FsdA==$aGFzaGhhc2hoYXNoaGFzaA==",
      "$bcrypt$ln=4,r=1,p=1$c2FsdA==$aGFzaGhhc2hoYXNoaGFzaA==",
  };
  for (const char* stored : broken) {
    EXPECT_FALSE(VerifyPassword("pw", stored).has_value()) << stored;
  }
}

TEST(HashToken, IsTheSha256InHex) {
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(HashToken("alice-token"), HashToken("alice-tokem"));
}

}  // namespace
}  // namespace nimbo::emulator
