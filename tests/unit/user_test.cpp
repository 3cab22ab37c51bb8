#include "session/user.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cli/globals.h"
#include "test_support.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// Each test gets a private directory and points the session file into it.
class UserStore : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir.path() + "/session.json";
  ScopedEnv config{"NIMBO_CONFIG", path};
  User user;

  std::string Captured(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }
  mode_t Mode() {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
};

TEST_F(UserStore, FirstUpdateCreatesCompactSortedFileWithMode0600) {
  json login = {{"profile", {{"username", "alice"}, {"email", "a@example.com"}}},
                {"JWT", "j.w.t"},
                {"AccessToken", "acc"}};
  EXPECT_EQ(Captured([&] { user.UpdateUserConfig(login); }), "");
  EXPECT_EQ(
      ReadFile(path),
      R"({"AccessToken":"acc","JWT":"j.w.t","profile":{"email":"a@example.com","username":"alice"}})");
  EXPECT_EQ(Mode(), 0600u);
  EXPECT_EQ(user.Username(), "alice");
  EXPECT_EQ(user.JWT(), "j.w.t");
  // No temporary file is left beside the session.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(UserStore, UpdateKeepsForeignMembersAndReplacesValuesWhole) {
  WriteFile(path, R"({"JWT":"old","editor":"vim","profile":{"username":"alice","extra":1}})");
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(Captured([&] {
              user.UpdateUserConfig({{"JWT", "new"}, {"profile", {{"username", "bob"}}}});
            }),
            "");
  EXPECT_EQ(ReadFile(path), R"({"JWT":"new","editor":"vim","profile":{"username":"bob"}})");
  EXPECT_EQ(Mode(), 0600u);
}

TEST_F(UserStore, UpdateThroughALinkReplacesTheLinkedFile) {
  const std::string real = dir.path() + "/dotfiles-session";
  WriteFile(real, R"({"JWT":"old"})");
  std::filesystem::create_symlink(real, path);
  Captured([&] { user.UpdateUserConfig({{"JWT", "new"}}); });
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(ReadFile(real), R"({"JWT":"new"})");
}

TEST_F(UserStore, InvalidJsonPrintsOneErrorAndTheNextUpdateStartsAfresh) {
  WriteFile(path, "{not json");
  EXPECT_TRUE(user.Initialized());
  json loaded;
  EXPECT_EQ(Captured([&] { loaded = user.LoadUserConfig(); }),
            "Error: [json.exception.parse_error.101] parse error at line 1, column 3: syntax "
            "error while parsing object key - invalid literal; last read: '{no'; expected string "
            "literal\n");
  EXPECT_EQ(loaded, json::object());
  Captured([&] { user.UpdateUserConfig({{"JWT", "t"}}); });
  EXPECT_EQ(ReadFile(path), R"({"JWT":"t"})");
}

TEST_F(UserStore, LoadEdgeCases) {
  struct Case {
    const char* content;  // nullptr: no file
    const char* output;
  };
  const std::string missing = "Error: open " + path + ": No such file or directory\n";
  const std::string notObject = "Error: " + path + " does not hold a JSON object\n";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, missing},
      {"", ""},
      {"[1,2]", notObject},
      {"\"text\"", notObject},
  };
  for (const auto& [content, output] : cases) {
    std::filesystem::remove(path);
    if (content != nullptr) WriteFile(path, content);
    json loaded;
    EXPECT_EQ(Captured([&] { loaded = user.LoadUserConfig(); }), output)
        << (content ? content : "(none)");
    EXPECT_EQ(loaded, json::object());
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(user.Initialized());
}

TEST_F(UserStore, AccessorsReadOnlyTextMembers) {
  struct Case {
    const char* file;
    const char* username;
    const char* jwt;
  };
  const Case cases[] = {
      {R"({"JWT":"t","profile":{"username":"alice"}})", "alice", "t"},
      {R"({"JWT":7,"profile":{"username":["alice"]}})", "", ""},
      {R"({"profile":"alice"})", "", ""},
      {R"({"JWT":null,"profile":{"nickname":"al"}})", "", ""},
      {R"({})", "", ""},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.file);
    EXPECT_EQ(user.Username(), c.username) << c.file;
    EXPECT_EQ(user.JWT(), c.jwt) << c.file;
  }
}

TEST_F(UserStore, FailedWriteLeavesTheSessionWhole) {
  const std::string before = R"({"JWT":"keep","profile":{"username":"alice"}})";
  WriteFile(path, before);
  // Writes beyond 4 KiB fail (EFBIG) for this process, root included.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  tiny.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  std::string out = Captured([&] {
    user.UpdateUserConfig({{"AccessToken", std::string(8192, 'x')}});
  });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_TRUE(out.starts_with("Error: write " + path + ".tmp.")) << out;
  EXPECT_TRUE(out.ends_with(": File too large\n")) << out;
  EXPECT_EQ(ReadFile(path), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(UserStore, DebugLineNamesThePath) {
  Context login;
  login.switches_["debug"] = true;
  const Context* old = GlobalContext;
  GlobalContext = &login;
  std::string out = Captured([&] { user.GetConfigPath(); });
  GlobalContext = old;
  EXPECT_EQ(out, "[User configPath = " + path + "]\n");
  EXPECT_EQ(Captured([&] { user.GetConfigPath(); }), "");
}

TEST(UserHome, UserDatabaseWinsOverHomeAndConfigPathFollowsIt) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  ScopedEnv home("HOME", "/nonexistent-home");
  EXPECT_EQ(GetUserHome(), pw->pw_dir);
  {
    ScopedEnv config("NIMBO_CONFIG", "");
    EXPECT_EQ(GetUserConfigPath(), std::string(pw->pw_dir) + "/.nimbo");
  }
  {
    ScopedEnv config("NIMBO_CONFIG", "/elsewhere/session");
    EXPECT_EQ(GetUserConfigPath(), "/elsewhere/session");
  }
}

}  // namespace
}  // namespace nimbo
