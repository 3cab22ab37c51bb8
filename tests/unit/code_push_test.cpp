/*
 * Checks how a snapshot commit is pushed through the git program. The parts that need no
 * repository are tested with plain data: the environment git gets, the choice of one failure line
 * from its output, the snapshot's author and the wording of an exit status. PushRefusalTest runs
 * the whole path on a real repository in a temporary folder: GetRepo, then RecordSnapshot, then
 * PushCommit. Its tests take the RepositoryState of .git first, let the push fail and compare the
 * state again.
 */
#include "repo/code_push.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "git_helpers.h"
#include "repo/git_program.h"
#include "test_support.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using testing::Git;
using testing::RepositoryState;

// Takes a copy, so the given list keeps its order. The position of an entry does not matter here,
// but a doubled or missing one still makes the sorted lists differ.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(GitPushEnvironment, RepositoryHeaderPromptsAndCertificates) {
  // New configuration entries are numbered after the user's own. With GIT_CONFIG_COUNT=1, index 0
  // stays http.proxy, the header gets 1, credential.helper gets 2 and the count becomes 3; with
  // the count "x", numbering starts at 0 and ends with 2. LC_ALL=C keeps git's messages
  // untranslated. For the certificates, SSL_CERT_FILE goes before CURL_CA_BUNDLE, an empty value
  // counts as not set, and the one chosen replaces a GIT_SSL_CAINFO already there.
  struct Case {
    const char* name;
    std::vector<std::string> given, want;
  } cases[] = {
      {"git's repository variables give way to the repository libgit2 opened",
       {"PATH=/usr/bin", "GIT_DIR=/other/.git", "GIT_WORK_TREE=/other", "GIT_INDEX_FILE=/i",
        "GIT_OBJECT_DIRECTORY=/o", "LANGUAGE=de", "LANG=de_DE.UTF-8"},
       {"PATH=/usr/bin", "LANG=de_DE.UTF-8", "GIT_DIR=/repo/.git/", "GIT_TERMINAL_PROMPT=0",
        "GIT_ASKPASS=", "LC_ALL=C", "GIT_CONFIG_KEY_0=http.extraHeader",
        "GIT_CONFIG_VALUE_0=Authorization: Bearer T", "GIT_CONFIG_KEY_1=credential.helper",
        "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_COUNT=2"}},
      {"the user's environment configuration keeps its entries; SSL_CERT_FILE wins",
       {"GIT_CONFIG_COUNT=1", "GIT_CONFIG_KEY_0=http.proxy", "GIT_CONFIG_VALUE_0=http://p",
        "SSL_CERT_FILE=/ca.pem", "CURL_CA_BUNDLE=/bundle.pem", "GIT_SSL_CAINFO=/git.pem"},
       {"GIT_CONFIG_KEY_0=http.proxy", "GIT_CONFIG_VALUE_0=http://p", "SSL_CERT_FILE=/ca.pem",
        "CURL_CA_BUNDLE=/bundle.pem", "GIT_SSL_CAINFO=/ca.pem", "GIT_DIR=/repo/.git/",
        "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "LC_ALL=C", "GIT_CONFIG_KEY_1=http.extraHeader",
        "GIT_CONFIG_VALUE_1=Authorization: Bearer T", "GIT_CONFIG_KEY_2=credential.helper",
        "GIT_CONFIG_VALUE_2=", "GIT_CONFIG_COUNT=3"}},
      {"CURL_CA_BUNDLE when SSL_CERT_FILE is empty; a bad count starts again at 0",
       {"SSL_CERT_FILE=", "CURL_CA_BUNDLE=/bundle.pem", "GIT_CONFIG_COUNT=x"},
       {"SSL_CERT_FILE=", "CURL_CA_BUNDLE=/bundle.pem", "GIT_SSL_CAINFO=/bundle.pem",
        "GIT_DIR=/repo/.git/", "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "LC_ALL=C",
        "GIT_CONFIG_KEY_0=http.extraHeader", "GIT_CONFIG_VALUE_0=Authorization: Bearer T",
        "GIT_CONFIG_KEY_1=credential.helper", "GIT_CONFIG_VALUE_1=", "GIT_CONFIG_COUNT=2"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sorted(GitPushEnvironment(Environment(c.given), "/repo/.git/", "Bearer T").entries()),
              Sorted(c.want))
        << c.name;
  }
}

TEST(GitErrorLines, TheTransportsOrTheLastFailureLineOnOneLine) {
  // Output arrives in pieces that may split a line: "err" and "or: failed to push..." must be
  // joined before the line can be judged, and its "\r" is dropped. The last "error:" or "fatal:"
  // line is chosen unless the transport reported one earlier. Without any such line the last line
  // that is not blank is used, trimmed, even if no line break ends it; blank output gives an empty
  // text.
  struct Case {
    std::vector<std::string> chunks;
    std::string want;
  } cases[] = {
      {{"fatal: could not read Username for 'http://h/r.git': terminal prompts disabled\n"},
       "fatal: could not read Username for 'http://h/r.git': terminal prompts disabled"},
      {{"To http://h/r.git\n ! [remote rejected] x -> x (pre-receive hook declined)\nerr",
        "or: failed to push some refs to 'http://h/r.git'\r\n"},
       "error: failed to push some refs to 'http://h/r.git'"},
      {{"error: first\nfatal: second\nhint: see the documentation\n\n"}, "fatal: second"},
      // What the transport said wins over what git says after it.
      {{"error: RPC failed; HTTP 500 curl 22 The requested URL returned error: 500\n"
        "send-pack: unexpected disconnect while reading sideband packet\n"
        "fatal: the remote end hung up unexpectedly\n"},
       "error: RPC failed; HTTP 500 curl 22 The requested URL returned error: 500"},
      {{"fatal: protocol error: bad line length character: <htm\n",
        "fatal: the remote end hung up unexpectedly\n"
        "error: failed to push some refs to 'http://h/r.git'\n"},
       "fatal: protocol error: bad line length character: <htm"},
      {{"remote: something odd\n", "  the end  "}, "the end"},
      {{"\n \n"}, ""},
  };
  for (const Case& c : cases) {
    // A new object for each case, since it gathers all the text added to it.
    GitErrorLines lines;
    for (const auto& chunk : c.chunks) lines.Add(chunk);
    EXPECT_EQ(lines.Failure(), c.want) << c.chunks[0];
  }
}

// "nimbo-" and a UUID of version 4 in canonical lower-case form.
bool IsNimboUuid4Name(const std::string& name) {
  // 6 is the length of "nimbo-", and 36 is 32 hexadecimal digits plus 4 dashes.
  const std::string uuid = name.substr(6);
  if (!name.starts_with("nimbo-") || uuid.size() != 36) return false;
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = uuid[i];
    // One comparison catches both mistakes: a dash missing where one belongs and a dash anywhere
    // else.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
  // variant fixes the two top bits to 10, which leaves the digits 8, 9, a and b.
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

TEST(SnapshotAuthor, FreshUuidSettingEmailLocalTime) {
  // A TZ rule counts hours west of UTC as positive, so -5:30 lies east of it: 5 * 60 + 30 = 330
  // minutes, the offset expected below. The half hour would expose an offset kept in whole hours.
  testing::ScopedEnv zone("TZ", "<+0530>-5:30");
  // Makes the C library take up the changed TZ now; not every local-time function rereads it by
  // itself.
  tzset();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const Signature a = SnapshotAuthor(), b = SnapshotAuthor();
  EXPECT_TRUE(IsNimboUuid4Name(a.name)) << a.name;
  EXPECT_NE(a.name, b.name);
  EXPECT_EQ(a.email, settings::kSnapshotEmail);
  // now was read before the signatures were made, so a few seconds are allowed for a slow run.
  EXPECT_LE(std::abs(a.time - now), 5);
  EXPECT_EQ(a.offsetMinutes, 330);
}

// The push's refusals that need no server: nothing of the user's repository may change.
class PushRefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::NewWorkingTree(temp_.path());
    testing::WriteFile(root_ + "/a.txt", "a");
    Git(root_, {"add", "."});
    Git(root_, {"commit", "-q", "-m", "base"});
    // No test pushes to this address. It is here so that a change to the user's own remote would
    // be noticed.
    Git(root_, {"remote", "add", "origin", "http://example.com/user/repo.git"});
    // Folders that git keeps once made, even empty.
    fs::create_directories(root_ + "/.git/refs/remotes");
    fs::create_directories(root_ + "/.git/logs/refs/remotes");
  }
  // Folds the three steps into one text, the commit id on success or "error: " and the message.
  // The text of the message is thus all that tells a test which step failed.
  std::string Push(const std::string& authorization, const std::string& url) {
    auto repo = GetRepo(root_);
    if (!repo) return "error: " + repo.error().message;
    auto commit = RecordSnapshot(*repo);
    if (!commit) return "error: " + commit.error().message;
    auto pushed = PushCommit(*repo, *commit, authorization, url);
    return pushed ? *commit : "error: " + pushed.error().message;
  }
  testing::TempDir temp_;
  std::string root_;
};

TEST_F(PushRefusalTest, InputsThatCannotBeSent) {
  const auto before = RepositoryState(root_ + "/.git");
  // Only http and https are let through, because git's ext:: form names a command to run. In the
  // next push, the line break in the authorization would start a second header, X-Other.
  EXPECT_EQ(Push("Bearer T", "ext::sh -c touch% /tmp/x"),
            "error: The model's Git URL \"ext::sh -c touch% /tmp/x\" is not an http:// or "
            "https:// URL");
  EXPECT_EQ(Push("Bearer T\r\nX-Other: 1", "http://127.0.0.1:1/r.git"),
            "error: The Authorization header value holds a line break");
  auto repo = GetRepo(root_);
  ASSERT_TRUE(repo);
  // HEAD exists in this repository, but PushCommit takes only a commit id, not a name that git
  // would have to resolve.
  auto pushed = PushCommit(*repo, "HEAD", "Bearer T", "http://127.0.0.1:1/r.git");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "invalid commit id \"HEAD\"");
  EXPECT_EQ(RepositoryState(root_ + "/.git"), before);
}

// Earlier versions wrote a temporary remote into the user's repository; one left behind by a
// killed run is removed, with its remote-tracking references, and the push goes on.
TEST_F(PushRefusalTest, ARemoteLeftByAnEarlierVersionIsRemovedAndThePushGoesOn) {
  // Taken before the leftover remote is added, so an equal state at the end shows that the push
  // removed both the remote and its tracking reference.
  const auto before = RepositoryState(root_ + "/.git");
  const int port = testing::UnusedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/r.git";
  Git(root_, {"remote", "add", kLeftoverPushRemote, "http://127.0.0.1:1/left.git"});
  Git(root_, {"update-ref", std::string("refs/remotes/") + kLeftoverPushRemote + "/main", "HEAD"});
  // Only a URL, as the last version wrote it, and a tracking reference it never made itself.
  Git(root_, {"config", "--unset", std::string("remote.") + kLeftoverPushRemote + ".fetch"});
  // The transfer itself fails (nobody listens): it was tried, not refused for the remote.
  EXPECT_EQ(testing::MaskConnectTime(Push("Bearer T", url)),
            "error: fatal: unable to access '" + url + "/': Failed to connect to 127.0.0.1 port " +
                std::to_string(port) + " after N ms: Couldn't connect to server");
  EXPECT_EQ(RepositoryState(root_ + "/.git"), before);
}

TEST_F(PushRefusalTest, UnreachableServiceLeavesNothingBehind) {
  const auto before = RepositoryState(root_ + "/.git");
  const int port = testing::UnusedPort();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/r.git";
  // The time in git's message differs from run to run, so it is masked as N before the comparison.
  EXPECT_EQ(testing::MaskConnectTime(Push("Bearer T", url)),
            "error: fatal: unable to access '" + url + "/': Failed to connect to 127.0.0.1 port " +
                std::to_string(port) + " after N ms: Couldn't connect to server");
  EXPECT_EQ(RepositoryState(root_ + "/.git"), before);
  EXPECT_EQ(Git(root_, {"remote", "get-url", "origin"}), "http://example.com/user/repo.git\n");
}

TEST_F(PushRefusalTest, WithoutGitNothingIsLeftBehind) {
  const auto before = RepositoryState(root_ + "/.git");
  // The folder does not exist, so no git can be found in it. The variable stays set to the end of
  // the test, so the last comparison runs under it as well.
  testing::ScopedEnv path("PATH", root_ + "/nowhere");
  EXPECT_EQ(Push("Bearer T", "http://127.0.0.1:1/r.git"),
            "error: exec: \"git\": executable file not found in $PATH");
  EXPECT_EQ(RepositoryState(root_ + "/.git"), before);
}

TEST(GitOutcome, SuccessOrTheFailureLineOrTheStatus) {
  // "none" gathers no text, which makes GitOutcome fall back to describing the status; the line in
  // "some" is preferred to that description.
  GitErrorLines none, some;
  some.Add("error: src refspec x does not match any\n");
  EXPECT_TRUE(GitOutcome("push", 0, none));
  // The status has the form that waitpid gives: the exit code sits in the second byte, so 1 << 8
  // means exit status 1, while a bare signal number in the low bits means the process was killed
  // by it.
  EXPECT_EQ(GitOutcome("push", 1 << 8, some).error().message,
            "error: src refspec x does not match any");
  EXPECT_EQ(GitOutcome("push", 1 << 8, none).error().message, "git push ended with exit status 1");
  EXPECT_EQ(GitOutcome("push", SIGKILL, none).error().message,
            "git push ended with killed by signal 9 (SIGKILL)");
}

}  // namespace
}  // namespace nimbo
