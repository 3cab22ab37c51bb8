// The session check against the real emulator (and a fake server for a 404 ping).
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/globals.h"
#include "session/user.h"
#include "test_support.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

using testing::EmulatorProcess;
using testing::ScopedEnv;
using testing::ScopedMasterAddress;
using testing::TempDir;

const std::string kPleaseLogin = "Please login first. Run \"nimbo login\".";
const std::string kUnable = std::string("Unable to connect to ") + settings::kServiceDomain;
const char* const kGoodSession =
    R"({"AccessToken":"a","JWT":"alice-token","profile":{"username":"alice"}})";

class CheckLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new EmulatorProcess(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    emulator_->ClearRequests();
    GlobalAPI.reset();
  }
  void TearDown() override {
    emulator_->Control("config", {{"ping_status", 0}});
    GlobalAPI.reset();
  }
  // Runs the check; returns its error text ("" on success) and the console output.
  std::pair<std::string, std::string> Check() {
    ::testing::internal::CaptureStdout();
    auto result = CheckLogin();
    std::string out = ::testing::internal::GetCapturedStdout();
    return {result ? "" : result.error().message, out};
  }
  std::size_t Pings() { return emulator_->Requests().size(); }

  static EmulatorProcess* emulator_;
  TempDir dir;
  std::string path = dir.path() + "/.nimbo";
  ScopedEnv config{"NIMBO_CONFIG", path};
  ScopedMasterAddress address{emulator_->url()};
};

EmulatorProcess* CheckLoginTest::emulator_ = nullptr;

TEST_F(CheckLoginTest, SessionsThatCannotBeUsedAreRefusedWithoutARequest) {
  struct Case {
    const char* file;  // nullptr: no file
    std::string output;
  };
  const Case cases[] = {
      {nullptr, ""},
      {"{\"JWT\":",
       "Error: [json.exception.parse_error.101] parse error at line 1, column 8: "
       "syntax error while parsing value - unexpected end of input; expected '[', "
       "'{', or a literal\n"},
      {R"({"profile":{"username":"alice"}})", ""},
      {R"({"JWT":"alice-token"})", ""},
      {R"({"JWT":"alice-token","profile":{"username":""}})", ""},
      {R"({"JWT":["alice-token"],"profile":{"username":"alice"}})", ""},
      {R"({"JWT":"alice-token","profile":"alice"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    std::filesystem::remove(path);
    if (c.file) testing::WriteFile(path, c.file);
    EXPECT_EQ(Check(), std::make_pair(kPleaseLogin, c.output));
  }
  EXPECT_EQ(Pings(), 0u);
  EXPECT_FALSE(GlobalAPI.has_value());
}

TEST_F(CheckLoginTest, GoodSessionPingsWithTheBearerToken) {
  testing::WriteFile(path, kGoodSession);
  EXPECT_EQ(Check(), std::make_pair(std::string(), std::string()));
  ASSERT_TRUE(GlobalAPI.has_value());
  EXPECT_EQ(GlobalAPI->authToken, "Bearer alice-token");
  auto requests = emulator_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["target"], "/ping/alice");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "Bearer alice-token");
}

TEST_F(CheckLoginTest, RefusedOrUnavailableService) {
  testing::WriteFile(path, R"({"JWT":"stale-token","profile":{"username":"alice"}})");
  EXPECT_EQ(Check(), std::make_pair(kPleaseLogin, std::string()));  // 401
  testing::WriteFile(path, kGoodSession);
  emulator_->Control("config", {{"ping_status", 503}});
  EXPECT_EQ(Check(), std::make_pair(kUnable, std::string()));
  emulator_->Control("config", {{"ping_status", 403}});
  EXPECT_EQ(Check(), std::make_pair(kPleaseLogin, std::string()));
  EXPECT_EQ(Pings(), 3u);
}

TEST_F(CheckLoginTest, PingAnswered404MeansNotLoggedIn) {
  testing::FakeServer fake;  // no routes: every request gets 404
  fake.Start();
  ScopedMasterAddress elsewhere(fake.url());
  testing::WriteFile(path, kGoodSession);
  EXPECT_EQ(Check(), std::make_pair(kPleaseLogin, std::string()));
}

TEST_F(CheckLoginTest, NoServiceListeningPrintsTheTransportError) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  ScopedMasterAddress elsewhere(base);
  testing::WriteFile(path, kGoodSession);
  auto [error, out] = Check();
  EXPECT_EQ(error, kUnable);
  EXPECT_EQ(testing::MaskConnectTime(out),
            kUnable + ":  Get \"" + base + "/ping/alice\": Failed to connect to 127.0.0.1 port " +
                base.substr(base.rfind(':') + 1) + " after N ms: Couldn't connect to server\n");
  EXPECT_TRUE(GlobalAPI.has_value());
}

}  // namespace
}  // namespace nimbo
