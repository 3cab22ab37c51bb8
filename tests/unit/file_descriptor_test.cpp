/*
 * Exercises an owner of a Unix file descriptor, and the functions that read and write whole
 * contents through a raw one, on real pipes and temporary files. Ownership moves between
 * FileDescriptor objects and ends in a single close, while WriteAll and ReadAll borrow the number
 * from get() and leave closing to the owner. Errors are compared as full messages made of the
 * action, the name passed in and the system's reason.
 */
#include "util/file_descriptor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace nimbo {
namespace {

using testing::TempDir;

// Asks the kernel whether the number names an open descriptor. Numbers are reused, so nothing may
// be opened between a close and this check.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesOnceWhoeverOwnsItLast) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[1]);
  const int raw = pipeEnds[0];
  {
    FileDescriptor first(raw);
    FileDescriptor second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(second.get(), raw);
    FileDescriptor third;
    // The descriptor is now owned by third alone. At the end of the block first and second are
    // destroyed as well, and they must leave it alone.
    third = std::move(second);
    EXPECT_TRUE(IsOpen(raw));
  }
  EXPECT_FALSE(IsOpen(raw));

  ASSERT_EQ(::pipe(pipeEnds), 0);
  ::close(pipeEnds[1]);
  {
    FileDescriptor owner(pipeEnds[0]);
    // Release hands the number back without closing it, so it outlives the block and needs a new
    // owner, which is last below.
    EXPECT_EQ(owner.Release(), pipeEnds[0]);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(IsOpen(pipeEnds[0]));
  FileDescriptor last(pipeEnds[0]);
  EXPECT_TRUE(last.Close("pipe").has_value());
  EXPECT_FALSE(IsOpen(pipeEnds[0]));
  EXPECT_TRUE(last.Close("pipe").has_value());  // nothing left to close
}

TEST(WriteAllAndReadAll, RoundTripAFileLargerThanOneRead) {
  TempDir dir;
  const std::string path = dir.path() + "/big";
  std::string text;
  // Numbered lines make a lost, repeated or swapped piece show up in the comparison, which a run
  // of equal bytes would hide.
  for (int i = 0; text.size() < 300000; ++i) text += "line " + std::to_string(i) + "\n";
  {
    FileDescriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out);
    ASSERT_TRUE(WriteAll(out.get(), text, path).has_value());
    ASSERT_TRUE(out.Close(path).has_value());
  }
  FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in);
  Result<std::string> read = ReadAll(in.get(), path);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, text);
}

TEST(ReadAll, StopsAtTheLimit) {
  TempDir dir;
  const std::string path = dir.path() + "/file";
  const std::string text(200000, 'x');  // more than one read
  testing::WriteFile(path, text);
  // The limit cuts the result short and is not an error. A limit of 200001 on a file of 200000
  // bytes gives the whole file.
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      // limit, bytes read
      {0, 0},           {1, 1},           {65536, 65536},   {65537, 65537},
      {199999, 199999}, {200000, 200000}, {200001, 200000},
  };
  for (const auto& [limit, size] : cases) {
    // Opened anew for each limit, since a read moves the offset and the next case would start in
    // the middle.
    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in);
    Result<std::string> read = ReadAll(in.get(), path, limit);
    ASSERT_TRUE(read.has_value()) << limit;
    EXPECT_EQ(read->size(), size) << limit;
  }
}

TEST(WriteAllAndReadAll, NameTheFileAndTheReason) {
  TempDir dir;
  const std::string path = dir.path() + "/file";
  testing::WriteFile(path, "text");
  FileDescriptor readOnly(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly);
  EXPECT_EQ(WriteAll(readOnly.get(), "x", path).error().message,
            "write " + path + ": bad file descriptor");
  // Opening a directory for reading succeeds, so the failure comes from the read itself.
  FileDescriptor folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  EXPECT_EQ(ReadAll(folder.get(), dir.path()).error().message,
            "read " + dir.path() + ": is a directory");
  // Nothing to write succeeds even on a descriptor that cannot be written.
  EXPECT_TRUE(WriteAll(readOnly.get(), "", path).has_value());
}

}  // namespace
}  // namespace nimbo
