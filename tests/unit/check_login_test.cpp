// The session check against the real emulator (and a fake server for a 404 ping).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "session/session.h"
#include "test_support.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

using testing::EmulatorProcess;
using testing::TempDir;

const std::string kPleaseLogin = "Please login first. Run \"nimbo login\".";
const std::string kUnable = std::string("Unable to connect to ") + settings::kServiceDomain;
const char* const kGoodSession =
    R"({"AccessToken":"a","JWT":"alice-token","profile":{"username":"alice"}})";

class CheckLoginTest : public testing::EmulatorSuite {
 protected:
  void SetUp() override { emulator_->ClearRequests(); }
  void TearDown() override { emulator_->Control("config", {{"ping_status", 0}}); }
  // Runs the check against the service at base; returns its error text ("" on success). It
  // prints nothing: what the user reads is the error.
  std::string Check(const std::string& base) {
    ::testing::internal::CaptureStdout();
    auto result = CheckLogin(ServiceAddresses{base, "", ""}, UserConfigFile(path));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    if (result) session = *std::move(result);
    return result ? "" : result.error().message;
  }
  std::string Check() { return Check(emulator_->url()); }
  std::size_t Pings() { return emulator_->Requests().size(); }

  TempDir dir;
  std::string path = dir.path() + "/.nimbo";
  std::optional<Session> session;
  // A ping answered 503 or not at all is retried: at once here.
  testing::ScopedEnv noWaits{"NIMBO_RETRY_WAIT_SCALE", "0"};
};

TEST_F(CheckLoginTest, SessionsThatCannotBeUsedAreRefusedWithoutARequest) {
  struct Case {
    const char* file;  // nullptr: no file
    std::string error;
  };
  const Case cases[] = {
      {nullptr, kPleaseLogin},
      {"{\"JWT\":", "Error: " + path +
                        ": invalid JSON at line 1, column 8 (value - unexpected end of input; "
                        "expected '[', '{', or a literal)\n" +
                        kPleaseLogin},
      {"[]", "Error: " + path + " does not hold a JSON object\n" + kPleaseLogin},
      {R"({"profile":{"username":"alice"}})", kPleaseLogin},
      {R"({"JWT":"alice-token"})", kPleaseLogin},
      {R"({"JWT":"alice-token","profile":{"username":""}})", kPleaseLogin},
      {R"({"JWT":["alice-token"],"profile":{"username":"alice"}})", kPleaseLogin},
      {R"({"JWT":"alice-token","profile":"alice"})", kPleaseLogin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    std::filesystem::remove(path);
    if (c.file) testing::WriteFile(path, c.file);
    EXPECT_EQ(Check(), c.error);
  }
  EXPECT_EQ(Pings(), 0u);
  EXPECT_FALSE(session.has_value());
}

TEST_F(CheckLoginTest, GoodSessionPingsWithTheBearerToken) {
  testing::WriteFile(path, kGoodSession);
  EXPECT_EQ(Check(), "");
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->username, "alice");
  EXPECT_EQ(session->api.authToken(), "Bearer alice-token");
  EXPECT_EQ(session->api.baseURL(), emulator_->url());
  auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/ping/alice");
  // The record hides the token; the ping's own check took it as alice's.
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer ***");
}

TEST_F(CheckLoginTest, RefusedOrUnavailableService) {
  testing::WriteFile(path, R"({"JWT":"stale-token","profile":{"username":"alice"}})");
  EXPECT_EQ(Check(), kPleaseLogin);  // 401
  testing::WriteFile(path, kGoodSession);
  emulator_->Control("config", {{"ping_status", 503}});
  EXPECT_EQ(Check(), kUnable);
  emulator_->Control("config", {{"ping_status", 403}});
  EXPECT_EQ(Check(), kPleaseLogin);
  EXPECT_EQ(Pings(), 6u);  // the 503 was asked again three times
  // A server error says nothing of the token: logging in again would not help.
  emulator_->Control("config", {{"ping_status", 500}});
  EXPECT_EQ(Check(), kUnable);
  EXPECT_EQ(Pings(), 7u);  // a 500 is not asked again
}

TEST_F(CheckLoginTest, PingAnswered404MeansNotLoggedIn) {
  testing::FakeServer fake;  // no routes: every request gets 404
  fake.Start();
  testing::WriteFile(path, kGoodSession);
  EXPECT_EQ(Check(fake.url()), kPleaseLogin);
}

TEST_F(CheckLoginTest, NoServiceListeningPrintsTheTransportError) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  testing::WriteFile(path, kGoodSession);
  EXPECT_EQ(testing::MaskConnectTime(Check(base)),
            kUnable + ":  Get \"" + base + "/ping/alice\": Failed to connect to 127.0.0.1 port " +
                base.substr(base.rfind(':') + 1) + " after N ms: Couldn't connect to server\n" +
                kUnable);
}

}  // namespace
}  // namespace nimbo
