/*
 * Exercises the session file on a real file system: creating, merging, replacing and refusing it,
 * and choosing its path. The fixture gives each test its own directory and one store object, and
 * its helpers turn results into strings so that success and failure can be compared in one line.
 * Several tests write the file behind the store's back and then load or update through it. Others
 * change process-wide state, such as the environment or the file size limit, and put it back
 * before the next test runs.
 */
#include "session/user_config.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  // The order of these three members matters: path is built from dir, and file from path, and
  // members are initialised in the order of their declaration.
  TempDir dir;
  std::string path = dir.path() + "/session.json";
  UserConfigFile file{path};

  // The error text of an update, "" on success.
  std::string Update(const json& members) {
    auto updated = file.Update(members);
    return updated ? "" : updated.error().message;
  }
  // The error text of a load, or the object loaded as JSON text.
  std::string Load() {
    // The prefix keeps an error apart from a loaded object, whose JSON text starts with a brace.
    auto loaded = file.Load();
    return loaded ? loaded->dump() : "error " + loaded.error().message;
  }
  mode_t Mode() {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so a stray special bit would fail the comparison too.
    return st.st_mode & 07777;
  }
};

TEST_F(UserStore, FirstUpdateCreatesCompactSortedFileWithMode0600) {
  // The members are listed out of alphabetical order, so the sorted text expected below cannot
  // come from the order given here.
  json login = {{"profile", {{"username", "alice"}, {"email", "a@example.com"}}},
                {"JWT", "j.w.t"},
                {"AccessToken", "acc"}};
  EXPECT_EQ(Update(login), "");
  EXPECT_EQ(
      ReadFile(path),
      R"({"AccessToken":"acc","JWT":"j.w.t","profile":{"email":"a@example.com","username":"alice"}})");
  EXPECT_EQ(Mode(), 0600u);
  auto loaded = file.Load();
  ASSERT_TRUE(loaded);
  // UsernameOf returns a pointer, and loaded stays alive while it is read.
  EXPECT_EQ(*UsernameOf(*loaded), "alice");
  // No temporary file is left beside the session.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(UserStore, UpdateKeepsForeignMembersAndReplacesValuesWhole) {
  // The merge is one level deep: editor survives because the update does not name it, while
  // profile is replaced as a whole and so loses its member extra.
  WriteFile(path, R"({"JWT":"old","editor":"vim","profile":{"username":"alice","extra":1}})");
  EXPECT_EQ(Update({{"JWT", "new"}, {"profile", {{"username", "bob"}}}}), "");
  EXPECT_EQ(ReadFile(path), R"({"JWT":"new","editor":"vim","profile":{"username":"bob"}})");
}

// Whatever mode the old file had, and however the path reaches it, the session is written 0600
// into the file the path names, and every link stays a link.
TEST_F(UserStore, UpdateWritesMode0600AndKeepsLinks) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    // A relative target is resolved from the directory of the link itself. In the chain, path
    // leads to dotfiles/link, whose target "session" therefore means dotfiles/session and not a
    // file beside path.
    std::vector<std::pair<std::string, std::string>> links;  // link -> what it points at
    std::string file;                                        // the file the session lands in
    bool fileBefore;                                         // whether it exists with mode 0644
  };
  const std::string d = dir.path();
  const Case cases[] = {
      {"a plain file", {}, path, true},
      {"an absolute link", {{path, d + "/dotfiles/session"}}, d + "/dotfiles/session", true},
      {"a relative link", {{path, "dotfiles/session"}}, d + "/dotfiles/session", true},
      {"a chain of links",
       {{path, "dotfiles/link"}, {d + "/dotfiles/link", "session"}},
       d + "/dotfiles/session",
       true},
      {"a link to a file not yet there",
       {{path, "dotfiles/session"}},
       d + "/dotfiles/session",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing. Removing path takes away the link itself, even one left
    // dangling by the line above, and dotfiles must exist again before a link can be made inside
    // it.
    fs::remove_all(d + "/dotfiles");
    fs::remove(path);
    fs::create_directory(d + "/dotfiles");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, link);
    if (c.fileBefore) {
      WriteFile(c.file, R"({"editor":"vim"})");
      // The mode is set explicitly, because the one a new file gets depends on the umask. Starting
      // from 0644 shows that the update tightens it.
      ASSERT_EQ(::chmod(c.file.c_str(), 0644), 0);
    }
    auto updated = file.Update({{"JWT", "new"}});
    ASSERT_TRUE(updated) << updated.error().message;
    for (const auto& [link, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(link)) << link;
      // read_symlink gives the stored target without resolving it, so a relative link rewritten as
      // an absolute one would be noticed.
      EXPECT_EQ(fs::read_symlink(link), target);
    }
    EXPECT_EQ(ReadFile(c.file),
              c.fileBefore ? R"({"JWT":"new","editor":"vim"})" : R"({"JWT":"new"})");
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // No temporary file is left anywhere.
    for (const auto& entry : fs::recursive_directory_iterator(d)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
    }
  }
}

TEST_F(UserStore, TextThatIsNoJsonObjectIsAnErrorAndTheNextUpdateReplacesItSayingWhere) {
  struct Case {
    const char* text;
    std::string replaced;  // what the update says of the file it replaced; "" nothing
  };
  // The column counts from 1: in {not json the parser takes n as the start of null and fails on
  // the o, the third character. An empty file is treated as a session without members, so nothing
  // is reported as replaced.
  const Case cases[] = {
      {"{not json", path + ": invalid JSON at line 1, column 3 (object key - invalid literal)"},
      {"[1,2]", path + " does not hold a JSON object"},
      {"", ""},
      {R"({"editor":"vim"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(path, c.text);
    auto updated = file.Update({{"JWT", "t"}});
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(updated->replacedUnreadable ? updated->replacedUnreadable->message : "", c.replaced);
    // Only the row with a valid object keeps its old member. The empty text also has nothing to
    // report, and the test for a brace tells the two apart.
    EXPECT_EQ(ReadFile(path), c.replaced.empty() && *c.text == '{' ? R"({"JWT":"t","editor":"vim"})"
                                                                   : R"({"JWT":"t"})");
  }
  // The last update of the loop left a valid session behind, so the broken text is written again
  // for the load.
  WriteFile(path, "{not json");
  EXPECT_EQ(Load(),
            "error " + path + ": invalid JSON at line 1, column 3 (object key - invalid literal)");
}

TEST_F(UserStore, AFileNestedWithoutEndIsNoSessionAndTheUpdateReplacesIt) {
  // Copied and written as it was, it would overflow the stack of the login that stores a session.
  const std::string deep =
      R"({"editor":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"JWT":"old"})";
  WriteFile(path, deep);
  // The column follows from the limit. The text {"editor": takes 10 columns and opens level 1, so
  // bracket number k stands at column 10 + k and opens level 1 + k. Level 513 is the first one too
  // deep, which is bracket 512 at column 522.
  const std::string why =
      path + ": invalid JSON at line 1, column 522 (nested deeper than 512 levels)";
  EXPECT_EQ(Load(), "error " + why);
  auto updated = file.Update({{"JWT", "new"}});
  ASSERT_TRUE(updated) << updated.error().message;
  ASSERT_TRUE(updated->replacedUnreadable);
  EXPECT_EQ(updated->replacedUnreadable->message, why);
  EXPECT_EQ(ReadFile(path), R"({"JWT":"new"})");
}

TEST_F(UserStore, LoadEdgeCases) {
  const std::string notObject = "error " + path + " does not hold a JSON object";
  // A null pointer stands for no file at all, which is an error, unlike an empty file, which loads
  // as an empty object.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {nullptr, "error open " + path + ": no such file or directory"},
      {"", "{}"},
      {"[1,2]", notObject},
      {"\"text\"", notObject},
      {R"({"JWT":"t"})", R"({"JWT":"t"})"},
  };
  for (const auto& [content, expected] : cases) {
    // Removing the file first keeps the content of the row before from reaching the row that has
    // none.
    std::filesystem::remove(path);
    if (content != nullptr) WriteFile(path, content);
    EXPECT_EQ(Load(), expected) << (content ? content : "(none)");
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(file.Exists());
}

TEST_F(UserStore, OnlyARegularFileIsReadOrWritten) {
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& odd : {dir.path(), fifo, std::string("/dev/null")}) {
    SCOPED_TRACE(odd);
    UserConfigFile at(odd);
    auto loaded = at.Load();  // a FIFO without a writer must not block
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, odd + " is not a regular file");
    auto updated = at.Update({{"JWT", "t"}});
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().message,
              "Cannot save the session: " + odd + " is not a regular file");
  }
  // An update that renamed a new file over the path would turn these into regular files, so their
  // types are checked after the attempts.
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(UserStore, UpdateWhereNoFileCanBeIsAnError) {
  WriteFile(dir.path() + "/plain", "keep");
  // The percent sign marks where the path goes in the message. A missing directory shows up when a
  // file is opened, whereas a plain file used as a directory already fails at stat.
  for (const auto& [at, reason] :
       {std::pair{dir.path() + "/missing/session", "open %: no such file or directory"},
        std::pair{dir.path() + "/plain/session", "stat %: not a directory"}}) {
    auto updated = UserConfigFile(at).Update({{"JWT", "t"}});
    ASSERT_FALSE(updated);
    std::string expected = reason;
    expected.replace(expected.find('%'), 1, at);
    EXPECT_EQ(updated.error().message, "Cannot save the session: " + expected);
  }
  EXPECT_EQ(ReadFile(dir.path() + "/plain"), "keep");
}

TEST(UsernameOf, ReadsOnlyATextUserName) {
  struct Case {
    const char* file;
    const char* username;  // nullptr: none
  };
  // Valid JSON of the wrong shape yields no name: a list as the user name, a string as the
  // profile, a profile without the member, or no profile.
  const Case cases[] = {
      {R"({"JWT":"t","profile":{"username":"alice"}})", "alice"},
      {R"({"JWT":7,"profile":{"username":["alice"]}})", nullptr},
      {R"({"profile":"alice"})", nullptr},
      {R"({"JWT":null,"profile":{"nickname":"al"}})", nullptr},
      {R"({})", nullptr},
  };
  for (const auto& c : cases) {
    const json config = json::parse(c.file);
    const std::string* name = UsernameOf(config);
    // A missing name becomes "(none)" on both sides, because a std::string must not be built from
    // a null pointer.
    EXPECT_EQ(name ? name->c_str() : "(none)", std::string(c.username ? c.username : "(none)"))
        << c.file;
  }
}

TEST_F(UserStore, FailedWriteLeavesTheSessionWhole) {
  const std::string before = R"({"JWT":"keep","profile":{"username":"alice"}})";
  WriteFile(path, before);
  // Writes beyond 4 KiB fail (EFBIG) for this process, root included.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process when a write passes the limit. Once it is ignored, the
  // write returns EFBIG, which the code under test can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = old;
  // Only the soft limit is lowered. A process without privileges may raise it again up to the hard
  // limit, which the restoring call relies on.
  tiny.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // The 8192 characters exceed the limit of 4096 bytes. The error is kept in a string so that the
  // limit, which holds for every file this process writes, is lifted before the checks.
  std::string error = Update({{"AccessToken", std::string(8192, 'x')}});
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(error, "Cannot save the session: write " + path + ": file too large");
  EXPECT_EQ(ReadFile(path), before);
  // The single entry is the session itself, so the failed write left no partial file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(UserHome, UserDatabaseWinsOverHomeAndConfigPathFollowsIt) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // HOME is set to a directory that differs from the database entry, so the comparison shows which
  // source is used.
  ScopedEnv home("HOME", "/nonexistent-home");
  EXPECT_EQ(GetUserHome(), pw->pw_dir);
  {
    // An empty variable counts as unset, so the path falls back to the home directory.
    ScopedEnv config("NIMBO_CONFIG", "");
    EXPECT_EQ(GetUserConfigPath(), std::string(pw->pw_dir) + "/.nimbo");
  }
  {
    ScopedEnv config("NIMBO_CONFIG", "/elsewhere/session");
    EXPECT_EQ(GetUserConfigPath(), "/elsewhere/session");
  }
}

TEST(UserConfigPath, TheCommandLinesChoiceWinsOverTheEnvironment) {
  struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  const std::string inHome = std::string(pw->pw_dir) + "/.nimbo";
  struct Case {
    std::string chosen;  // the value of --config; empty when not given
    std::optional<std::string> environment;
    std::string expected;
  };
  // The rows run through the order of precedence: the option, then a variable that is not empty,
  // then .nimbo in the home directory. A relative choice is returned as given, without being made
  // absolute.
  const std::vector<Case> cases = {
      {"", std::nullopt, inHome},
      {"", "", inHome},
      {"", "/from/env", "/from/env"},
      {"/from/option", std::nullopt, "/from/option"},
      {"/from/option", "", "/from/option"},
      {"/from/option", "/from/env", "/from/option"},
      {"relative/session", "/from/env", "relative/session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen + " / " + c.environment.value_or("(unset)"));
    // With nullopt the variable is removed for this round, so a value from the surrounding
    // environment cannot affect the rows that expect none.
    ScopedEnv config("NIMBO_CONFIG", c.environment);
    EXPECT_EQ(GetUserConfigPath(c.chosen), c.expected);
  }
}

}  // namespace
}  // namespace nimbo
