#include "commands/model_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "test_support.h"

namespace nimbo {
namespace {

struct ParseCase {
  std::string input;
  std::string name;  // expected on success
  std::string tag;
  std::string error;  // expected message; empty for success
};

TEST(ParseModelId, Table) {
  const ParseCase cases[] = {
      {"mnist:latest", "mnist", "latest", ""},
      {"mnist:v2", "mnist", "v2", ""},
      {":latest", "", "latest", ""},
      {"m:", "m", "", ""},
      {":", "", "", ""},
      {"m:a b", "m", "a b", ""},
      {"", "", "", "Ill-formatted model id \"\". Should be [model]:[tag]."},
      {"abc", "", "", "Ill-formatted model id \"abc\". Should be [model]:[tag]."},
      {"a:b:c", "", "", "Ill-formatted model id \"a:b:c\". Should be [model]:[tag]."},
      {"::", "", "", "Ill-formatted model id \"::\". Should be [model]:[tag]."},
      {"team/m:latest", "", "", "Ill-formatted model name team/m: shouldn't contain /"},
      {"/:x", "", "", "Ill-formatted model name /: shouldn't contain /"},
      // The split comes first: too many pieces is reported even when the name holds a "/".
      {"team/m:a:b", "", "", "Ill-formatted model id \"team/m:a:b\". Should be [model]:[tag]."},
      // Name and tag are each one segment of the service's paths.
      {"m:a/b", "", "", "Ill-formatted model tag a/b: shouldn't contain /"},
      {"m:../../../bob/models/m/latest", "", "",
       "Ill-formatted model tag ../../../bob/models/m/latest: shouldn't contain /"},
      {"..:latest", "", "", "Ill-formatted model name ..: shouldn't be .."},
      {".:latest", "", "", "Ill-formatted model name .: shouldn't be ."},
      {"m:..", "", "", "Ill-formatted model tag ..: shouldn't be .."},
      {"m:.", "", "", "Ill-formatted model tag .: shouldn't be ."},
      {"..:..", "", "", "Ill-formatted model name ..: shouldn't be .."},
      // Dots within a name or tag are ordinary characters.
      {"m.v1:1.0", "m.v1", "1.0", ""},
      {"...:latest?x=1#y", "...", "latest?x=1#y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input: \"" + c.input + "\"");
    const auto id = ParseModelId(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(id.has_value()) << id.error().message;
      EXPECT_EQ(id->name, c.name);
      EXPECT_EQ(id->tag, c.tag);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error().message, c.error);
    }
  }
}

TEST(FormatListingRow, PadsEachColumnAndNeverCuts) {
  struct Case {
    std::string name, tag, status, row;
  };
  const std::string name45(45, 'n');
  const Case cases[] = {
      {"Name", "Tag", "Status",
       "Name                                     | Tag                  | Status    \n"},
      {"mnist", "latest", "LIVE",
       "mnist                                    | latest               | LIVE      \n"},
      // Missing cells still keep the columns.
      {"", "", "",
       std::string(40, ' ') + " | " + std::string(20, ' ') + " | " + std::string(10, ' ') + "\n"},
      // Longer values are printed whole and push the rest of the row right.
      {name45, "latest", "TEARING_DOWN", name45 + " | latest               | TEARING_DOWN\n"},
      // Widths count characters: "é" is two bytes but one column.
      {"caf\xC3\xA9", "t", "LIVE",
       "caf\xC3\xA9" + std::string(36, ' ') + " | t" + std::string(19, ' ') + " | LIVE      \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("name: " + c.name);
    EXPECT_EQ(FormatListingRow(c.name, c.tag, c.status), c.row);
  }
}

// How the service's answers reach the commands: a refusal of the record or of the deployment is
// one error "Error: BODY" that the entry prints once (nothing of it on standard output before).
TEST(ModelOperations, ServiceAnswersBecomeTheCommandsErrors) {
  testing::FakeServer fake;
  std::atomic<int> getStatus = 200, postStatus = 200;
  std::string getBody, postBody;
  fake.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = getStatus;
    res.set_content(getBody, "text/plain");
  });
  fake.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = postStatus;
    res.set_content(postBody, "text/plain");
  });
  fake.Start();
  const Session session{ServiceAddresses{fake.url(), "", ""}, "alice",
                        MasterAPI(fake.url(), "alice", "alice-token")};

  getBody = R"({"status":"DEPLOYING"})";
  auto status = CurrentModelStatus(session, "m", "t");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(*status, "DEPLOYING");

  getStatus = 404;
  getBody = "model m:t of user alice not found";
  status = CurrentModelStatus(session, "m", "t");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "Error: model m:t of user alice not found");

  postStatus = 409;
  postBody = "quota exceeded";
  ::testing::internal::CaptureStdout();
  auto deployed = DeployAndWaitUntilLive(session, "m", "t");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "> Deploying model m:t\n");
  ASSERT_FALSE(deployed);
  EXPECT_EQ(deployed.error().message, "Error: quota exceeded");

  // A refused teardown is its body, as it always was.
  postStatus = 503;
  postBody = "try again later";
  ::testing::internal::CaptureStdout();
  auto torn = StartTeardown(session, "m", "t");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "> Tearing down model m:t. This might take a while.\n");
  ASSERT_FALSE(torn);
  EXPECT_EQ(torn.error().message, "try again later");
}

TEST(ModelOperations, NoAnswerAtAllIsTheTransportError) {
  testing::ScopedEnv noWaits("NIMBO_RETRY_WAIT_SCALE", "0");
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  const Session session{ServiceAddresses{base, "", ""}, "alice", MasterAPI(base, "alice", "t")};
  auto status = CurrentModelStatus(session, "m", "t");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message.starts_with("Failed to get model data: Get \"" + base +
                                                 "/users/alice/models/m/t\": Failed to connect"))
      << status.error().message;
  ::testing::internal::CaptureStdout();
  auto deployed = DeployAndWaitUntilLive(session, "m", "t");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(deployed);
  EXPECT_TRUE(
      deployed.error().message.starts_with("Post \"" + base + "/users/alice/models/m/t\": "))
      << deployed.error().message;
}

}  // namespace
}  // namespace nimbo
