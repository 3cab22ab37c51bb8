/*
 * Checks how a model file gets from disk to a completed configuration. The first test fills a
 * temporary folder with real entries (plain files, links, named pipes, a folder) and compares what
 * ReadModelFile returns with a table of texts and errors. The second gives LoadModelFile a valid
 * file and then puts a link to a device at the same path.
 */
#include "commands/model_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "test_support.h"

namespace nimbo {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

TEST(ReadModelFile, OnlyARegularFileUpToTheLimit) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFile(d + "/nimbo.yml", "name: m\n");
  // A relative link target is resolved from the link's own folder, so this one leads to the
  // regular file beside it. What a link leads to decides: this link is read, the ones to a device
  // or a pipe are refused.
  fs::create_symlink("nimbo.yml", d + "/link.yml");
  fs::create_symlink("/dev/zero", d + "/zero.yml");
  ASSERT_EQ(::mkfifo((d + "/fifo.yml").c_str(), 0600), 0);
  fs::create_symlink("fifo.yml", d + "/to-fifo.yml");
  fs::create_directory(d + "/dir.yml");
  WriteFile(d + "/large.yml", "");
  fs::resize_file(d + "/large.yml", kModelFileLimit + 1);  // sparse: no disk used
  WriteFile(d + "/at-limit.yml", "");
  // The limit itself is still accepted: exactly kModelFileLimit bytes pass, one byte more is
  // refused.
  fs::resize_file(d + "/at-limit.yml", kModelFileLimit);

  const struct {
    const char* file;
    std::string want;  // the text, or "error: " and the message
  } cases[] = {
      {"nimbo.yml", "name: m\n"},
      {"link.yml", "name: m\n"},
      {"zero.yml", "error: @/zero.yml is not a regular file"},
      // A named pipe without a writer is refused at once instead of waiting for one.
      {"fifo.yml", "error: @/fifo.yml is not a regular file"},
      {"to-fifo.yml", "error: @/to-fifo.yml is not a regular file"},
      {"dir.yml", "error: @/dir.yml is not a regular file"},
      {"large.yml", "error: @/large.yml is too large for a model file (more than 64 MiB)"},
      {"missing.yml", "error: open @/missing.yml: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto start = std::chrono::steady_clock::now();
    auto text = ReadModelFile(d + "/" + c.file);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    std::string want = c.want;
    // The folder's path is known at run time only, so "@" stands for it in the table. A text
    // without "@" is compared as it is.
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, d);
    EXPECT_EQ(text ? *text : "error: " + text.error().message, want);
  }
  // Kept out of the table because its text would be 64 MiB of zero bytes; comparing the size is
  // enough to show that nothing was cut.
  auto atLimit = ReadModelFile(d + "/at-limit.yml");
  ASSERT_TRUE(atLimit) << atLimit.error().message;
  EXPECT_EQ(atLimit->size(), kModelFileLimit);
}

TEST(LoadModelFile, ReadsChecksAndCompletesTheFile) {
  TempDir dir;
  const std::string path = dir.path() + "/nimbo.yml";
  WriteFile(path,
            "name: m\nimage: python3\ninput_space:\n  text: str\noutput_space:\n  label: str\n"
            "main:\n  type: python\n  entrypoint: serve.py::predict\nresources:\n  cpu: 1\n"
            "  memory: 1Gi\n");
  auto config = LoadModelFile(path);
  ASSERT_TRUE(config) << config.error().message;
  // The file says "python3" and has no assets at all: loading adds the prefix and an empty place
  // for the missing list.
  EXPECT_EQ(config->Find("image")->AsText(), "nimbo/python3");
  EXPECT_TRUE(config->Find("assets")->IsList());

  // The old file has to go first, since create_symlink fails on a path that exists.
  fs::remove(path);
  fs::create_symlink("/dev/zero", path);
  auto zero = LoadModelFile(path);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, path + " is not a regular file");
}

}  // namespace
}  // namespace nimbo
