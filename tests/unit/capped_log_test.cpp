// A model's capped log: what is kept of a table of appends, and on disk; reads in pieces from a
// position, readers overtaken by the cap; a new deployment's log; the log taken up by the next
// run; the end of a long log; a disk that fills up; the registry's folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "cli/progress_bar.h"
#include "common/capped_log.h"
#include "common/model_logs.h"
#include "common/space_reserve.h"
#include "test_support.h"

namespace nimbo::emulator {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::uint64_t kCap = CappedLog::kSmallestCap;  // two segments of 64 KiB
constexpr std::size_t kSegment = kCap / 2;

// Line number n, `size` bytes long with its line break: "0007 xxxx...\n".
std::string Line(int n, std::size_t size) {
  char head[16];
  std::snprintf(head, sizeof head, "%04d ", n);
  std::string line(head);
  line.resize(size - 1, 'x');
  return line + '\n';
}

// Everything a reader of the whole log is shown: the line about dropped bytes, then the text.
std::string ReadWhole(const CappedLog& log) {
  Result<LogRead> read = log.Read(log.Begin(), SIZE_MAX);
  EXPECT_TRUE(read) << read.error().message;
  if (!read) return "";
  return (read->leftOut > 0 ? DroppedLine(read->leftOut) : "") + read->text;
}

// The bytes the folder's files take on disk (allocated blocks, the room ahead included), and
// how many files there are.
std::pair<std::uint64_t, int> OnDisk(const fs::path& folder) {
  std::uint64_t bytes = 0;
  int files = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    EXPECT_EQ(::stat(it->path().c_str(), &info), 0);
    bytes += static_cast<std::uint64_t>(info.st_blocks) * 512;
    ++files;
  }
  return {bytes, files};
}

TEST(CappedLogTest, KeepsTheNewestBytesWithinTheCapAndSaysHowMuchWentBefore) {
  struct Case {
    const char* what;
    std::vector<std::size_t> appends;  // sizes of the lines appended, numbered from 0
    std::size_t firstKept;             // the first line a whole read shows
    std::uint64_t dropped;             // bytes of the lines before it
    int files;
  };
  const std::size_t kLine = 1000;
  const std::size_t perSegment = kSegment / kLine;  // 65 lines fit a segment
  const std::vector<Case> cases = {
      {"a few lines", {10, 20, 30}, 0, 0, 1},
      {"exactly one segment", std::vector<std::size_t>(1, kSegment), 0, 0, 1},
      {"a line past a full segment starts the second",
       std::vector<std::size_t>(perSegment + 1, kLine), 0, 0, 2},
      {"a third segment drops the first, whole lines of it",
       std::vector<std::size_t>(3 * perSegment, kLine), perSegment, perSegment * kLine, 2},
      {"the longest line a driver writes fills a segment of its own",
       {100, kSegment, 100, kSegment, 100},
       3,
       100 + kSegment + 100,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path folder = fs::path(dir.path()) / "log";
    CappedLog log(folder, kCap);
    std::string all;
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
      const std::string line = Line(static_cast<int>(i), c.appends[i]);
      log.Append(line);
      all += line;
    }
    std::string kept;
    std::uint64_t before = 0;
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
      if (i < c.firstKept) {
        before += c.appends[i];
      } else {
        kept += Line(static_cast<int>(i), c.appends[i]);
      }
    }
    ASSERT_EQ(before, c.dropped);
    EXPECT_EQ(ReadWhole(log), (c.dropped > 0 ? DroppedLine(c.dropped) : "") + kept);
    EXPECT_EQ(log.End(), all.size());
    const auto [bytes, files] = OnDisk(folder);
    EXPECT_EQ(files, c.files);
    EXPECT_LE(bytes, kCap + 2 * CappedLog::kCutLineRoom);
  }
}

TEST(CappedLogTest, AnAppendLongerThanASegmentKeepsItsEnd) {
  TempDir dir;
  CappedLog log(fs::path(dir.path()) / "log", kCap);
  std::string big;
  for (int i = 0; big.size() < 3 * kSegment; ++i) big += Line(i, 100);
  log.Append(big);
  const Result<LogRead> read = log.Read(log.Begin(), SIZE_MAX);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->leftOut + read->text.size(), big.size());
  EXPECT_LE(read->text.size(), kCap);
  EXPECT_TRUE(big.ends_with(read->text));
}

TEST(CappedLogTest, ReadsInPiecesFromAPositionAndTellsAnOvertakenReaderWhatItMissed) {
  TempDir dir;
  CappedLog log(fs::path(dir.path()) / "log", kCap);
  std::string written;
  for (int i = 0; i < 10; ++i) written += Line(i, 50);
  log.Append(written);

  // Pieces of 64 bytes from the start make up the log, each going on where the last ended.
  std::string pieces;
  std::uint64_t at = log.Begin();
  for (;;) {
    Result<LogRead> piece = log.Read(at, 64);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->leftOut, 0u);
    EXPECT_LE(piece->text.size(), 64u);
    if (piece->text.empty()) break;
    pieces += piece->text;
    at = piece->next;
  }
  EXPECT_EQ(pieces, written);
  EXPECT_EQ(at, log.End());

  // A reader in the middle of line 3, overtaken by two segments' worth of lines.
  const std::uint64_t reader = 3 * 50 + 20;
  std::string more;
  for (int i = 10; more.size() < 2 * kSegment; ++i) more += Line(i, 50);
  log.Append(more);
  const std::string all = written + more;
  Result<LogRead> whole = log.Read(log.Begin(), SIZE_MAX);
  ASSERT_TRUE(whole);
  const std::uint64_t firstKept = whole->leftOut;
  ASSERT_GT(firstKept, reader);
  Result<LogRead> overtaken = log.Read(reader, 100);
  ASSERT_TRUE(overtaken);
  EXPECT_EQ(overtaken->leftOut, firstKept - reader);
  EXPECT_EQ(overtaken->text, all.substr(firstKept, 100));
  EXPECT_EQ(overtaken->next, firstKept + 100);

  // A position beyond the end (of an earlier run) reads the log from its beginning.
  Result<LogRead> beyond = log.Read(log.End() + 1000, 50);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->leftOut, firstKept);
  EXPECT_EQ(beyond->text, whole->text.substr(0, 50));
}

TEST(CappedLogTest, ANewDeploymentsLogShowsOnlyItsOwnLinesAndPositionsGoOn) {
  TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "log";
  CappedLog log(folder, kCap);
  for (int i = 0; i < 3 * static_cast<int>(kSegment / 1000); ++i) log.Append(Line(i, 1000));
  const std::uint64_t follower = log.End();
  log.Restart();
  EXPECT_EQ(log.Begin(), follower);
  EXPECT_EQ(ReadWhole(log), "");
  EXPECT_EQ(OnDisk(folder).second, 0);
  log.Append("new deployment\n");
  EXPECT_EQ(ReadWhole(log), "new deployment\n");
  // A reader of the earlier log goes on with the new one, without a word about the old one.
  Result<LogRead> read = log.Read(follower - 10, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->leftOut, 0u);
  EXPECT_EQ(read->text, "new deployment\n");
}

TEST(CappedLogTest, TheNextRunTakesUpTheLogWhereItWas) {
  TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "log";
  std::string shown;
  std::uint64_t end = 0, begin = 0;
  {
    CappedLog log(folder, kCap);
    log.Append("first deployment\n");
    log.Restart();
    for (int i = 0; i < 3 * static_cast<int>(kSegment / 1000); ++i) log.Append(Line(i, 1000));
    shown = ReadWhole(log);
    end = log.End();
    begin = log.Begin();
  }
  CappedLog again(folder, kCap);
  EXPECT_EQ(again.Begin(), begin);
  EXPECT_EQ(again.End(), end);
  EXPECT_EQ(ReadWhole(again), shown);
  EXPECT_EQ(shown.substr(0, shown.find('\n') + 1),
            "nimbo-emulator: 63.48 KiB of older log dropped\n");
  again.Append("after the restart\n");
  EXPECT_TRUE(ReadWhole(again).ends_with(Line(194, 1000) + "after the restart\n"));
}

TEST(CappedLogTest, TheTailStartsAtALineAndSaysWhatCameBefore) {
  TempDir dir;
  CappedLog log(fs::path(dir.path()) / "log", kCap);
  Result<LogRead> empty = log.Tail(100);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(empty->leftOut, 0u);

  for (int i = 0; i < 5; ++i) log.Append(Line(i, 40));
  struct Case {
    std::size_t bytes;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {1000, Line(0, 40) + Line(1, 40) + Line(2, 40) + Line(3, 40) + Line(4, 40)},
           {100, Line(3, 40) + Line(4, 40)},  // cut inside line 2
           {80, Line(3, 40) + Line(4, 40)},   // at line 3's start
           {10, Line(4, 40).substr(30)}}) {   // the last line alone
    Result<LogRead> tail = log.Tail(c.bytes);
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->text, c.text) << c.bytes;
    EXPECT_EQ(tail->leftOut, 200 - c.text.size()) << c.bytes;
    EXPECT_EQ(tail->next, log.End());
  }
}

TEST(CappedLogTest, ARemovedLogTakesNoMoreLines) {
  TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "log";
  CappedLog log(folder, kCap);
  log.Append("one\n");
  log.Remove();
  EXPECT_FALSE(fs::exists(folder));
  log.Append("two\n");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(log.Removed());
}

TEST(CappedLogTest, AWaitingReaderWakesForALine) {
  TempDir dir;
  CappedLog log(fs::path(dir.path()) / "log", kCap);
  std::thread writer([&log] { log.Append("line\n"); });
  log.WaitBeyond(0, std::chrono::minutes(1));  // a missed wake-up would hold the test a minute
  writer.join();
  EXPECT_EQ(log.End(), 5u);
}

// Runs body in a child process with a tmpfs of `bytes` mounted on dir (in mount and user
// namespaces of its own); the child's exit status, or -1 when no namespace could be made.
int OnSmallDisk(const std::string& dir, std::size_t bytes, const std::function<bool()>& body) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) {
      if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(100);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) != 0) {
      ::_exit(100);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 100) return -1;
  return WEXITSTATUS(status);
}

// Fills the disk of dir with a file, up to the last byte it takes.
void FillDisk(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  ::close(fd);
}

TEST(CappedLogTest, AFullDiskCutsTheLogWithALineAndItGoesOnOnceThereIsRoom) {
  TempDir dir;
  const int status = OnSmallDisk(dir.path(), 1 << 20, [&dir]() {
    const fs::path root(dir.path());
    SpaceReserve reserve(root / "reserve", 64 << 10);
    CappedLog log(root / "log", kCap, &reserve);
    log.Append("before\n");
    FillDisk(root);
    for (int i = 0; i < 20; ++i) log.Append(Line(i, 8000));  // more than the room ahead
    std::string shown = ReadWhole(log);
    const std::string cut =
        "nimbo-emulator: the disk is full: the log stops here until there is room again\n";
    if (!shown.starts_with("before\n") || !shown.ends_with(cut)) return false;
    // Room again (not yet the reserve's, which the database needs first).
    fs::remove(root / "filler");
    reserve.Release();
    log.Append("lost\n");
    if (ReadWhole(log) != shown || !reserve.Restore(SpaceReserve::Attempt::kNow)) return false;
    log.Append("after\n");
    const std::size_t linesWritten = (shown.size() - 7 - cut.size()) / 8000;
    const std::uint64_t lost = (20 - linesWritten) * 8000 + 5;
    return linesWritten > 0 &&
           ReadWhole(log) == shown +
                                 "nimbo-emulator: " + FormatBytes(static_cast<std::int64_t>(lost)) +
                                 " of log lost while the disk was full\n" + "after\n";
  });
  if (status < 0) GTEST_SKIP() << "no mount namespace for a small disk here";
  EXPECT_EQ(status, 0);
}

TEST(LogCursorTest, AReaderOvertakenMidLineIsToldOnALineOfItsOwnAndStopsWhereAsked) {
  TempDir dir;
  auto log = std::make_shared<CappedLog>(fs::path(dir.path()) / "log", kCap);
  log->Append(Line(0, 100));
  LogCursor cursor(log, log->Begin());
  Result<std::string> piece = cursor.Next(60);  // stops inside line 0
  ASSERT_TRUE(piece);
  EXPECT_EQ(*piece, Line(0, 100).substr(0, 60));
  std::string more;
  for (int i = 1; more.size() < 2 * kSegment; ++i) more += Line(i, 1000);
  log->Append(more);
  const std::uint64_t until = log->End();
  log->Append("after the end asked for\n");
  const Result<LogRead> kept = log->Read(log->Begin(), 0);
  ASSERT_TRUE(kept);
  const std::uint64_t firstKept = kept->leftOut;
  const Result<LogRead> rest = log->Read(firstKept, static_cast<std::size_t>(until - firstKept));
  ASSERT_TRUE(rest);
  piece = cursor.Next(SIZE_MAX, until);
  ASSERT_TRUE(piece);
  EXPECT_EQ(*piece, "\n" + DroppedLine(firstKept - 60) + rest->text);
  EXPECT_EQ(cursor.position(), until);
  piece = cursor.Next(SIZE_MAX, until);
  ASSERT_TRUE(piece);
  EXPECT_EQ(*piece, "");  // where it was asked to stop, however the log grew
}

TEST(ModelLogsTest, EachModelHasAFolderOfItsOwnThatGoesWithIt) {
  TempDir dir;
  const fs::path root = fs::path(dir.path()) / "logs";
  ModelLogs logs(root, kCap);
  const ModelKey alice{"alice", "sentiment", "latest"};
  // Names that a path could not hold as they are, and two that differ only where the plain
  // part of the folder's name cannot tell them apart.
  const std::vector<ModelKey> odd = {{"bob", "..", ""},
                                     {"bob", "a/b", "x"},
                                     {"bob", "a_b", "x"},
                                     {"bob", std::string(300, 'n'), "\n"}};
  logs.Append(alice, "alice's line\n");
  for (const ModelKey& key : odd) logs.Append(key, key.name + "\n");
  EXPECT_TRUE(LogFolderName(alice).starts_with("alice~sentiment~latest~"));
  EXPECT_NE(LogFolderName(odd[1]), LogFolderName(odd[2]));
  for (const ModelKey& key : odd) {
    EXPECT_EQ(ReadWhole(*logs.Of(key)), key.name + "\n");
    EXPECT_EQ(fs::path(LogFolderName(key)).parent_path(), "");
    EXPECT_LE(LogFolderName(key).size(), 255u);
  }

  logs.Remove(alice);
  EXPECT_FALSE(fs::exists(root / LogFolderName(alice)));
  EXPECT_EQ(ReadWhole(*logs.Of(alice)), "");  // made again under the name: empty

  logs.KeepOnly({odd[0]});
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(root / LogFolderName(odd[0])));
}

}  // namespace
}  // namespace nimbo::emulator
