// The emulator's prediction route keeps two things of its own between requests: the owners of
// the tokens it has seen (so that a prediction costs no database look-up) and the predictions in
// flight per model. (The route itself, on real drivers, is tested through the binary:
// tests/integration/test_prediction_front.py.)
#include "rest/prediction_front.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace nimbo::emulator {
namespace {

TEST(TokenOwners, KnownOnceLookedUpAndForgottenWhenATokenIsRevoked) {
  testing::TempDir dir;
  auto store = Store::Open(dir.path() + "/emulator.sqlite3");
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE((*store)->AddUser("alice", "pw", "alice"));
  ASSERT_TRUE((*store)->AddToken("alice", "alice-token"));
  ASSERT_TRUE((*store)->AddToken("alice", "other-token"));
  TokenOwners owners(**store);

  EXPECT_EQ(owners.Known("alice-token"), std::nullopt);
  auto owner = owners.LookUp("alice-token");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, std::optional<std::string>("alice"));
  EXPECT_EQ(owners.Known("alice-token"), std::optional<std::string>("alice"));
  // A token nobody holds is not kept: it is looked up each time.
  owner = owners.LookUp("nobody-holds-this");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, std::nullopt);
  EXPECT_EQ(owners.Known("nobody-holds-this"), std::nullopt);

  // Any revocation: what was known is looked up again, and a revoked token is nobody's.
  ASSERT_TRUE((*store)->RevokeToken("alice-token"));
  EXPECT_EQ(owners.Known("alice-token"), std::nullopt);
  owner = owners.LookUp("alice-token");
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, std::nullopt);
  EXPECT_EQ(owners.Known("other-token"), std::nullopt);
  EXPECT_TRUE(owners.LookUp("other-token"));
  EXPECT_EQ(owners.Known("other-token"), std::optional<std::string>("alice"));
}

TEST(PredictionsInFlight, AtMostTheCapPerModelEachPlaceGivenBackWhenItGoes) {
  PredictionsInFlight inFlight(2);
  const ModelKey m{"alice", "m", "latest"};
  const ModelKey other{"alice", "m", "beta"};
  std::optional<PredictionsInFlight::Place> first = inFlight.Take(m);
  std::optional<PredictionsInFlight::Place> second = inFlight.Take(m);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(inFlight.Take(m));
  // Another model has places of its own.
  EXPECT_TRUE(inFlight.Take(other));
  first.reset();
  std::optional<PredictionsInFlight::Place> third = inFlight.Take(m);
  EXPECT_TRUE(third);
  EXPECT_FALSE(inFlight.Take(m));
  // A place moved along is given back once.
  std::optional<PredictionsInFlight::Place> moved(std::move(*third));
  third.reset();
  EXPECT_FALSE(inFlight.Take(m));
  moved.reset();
  second.reset();
  EXPECT_TRUE(inFlight.Take(m) && inFlight.Take(m));
}

}  // namespace
}  // namespace nimbo::emulator
