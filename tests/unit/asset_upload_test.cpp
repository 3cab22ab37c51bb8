#include "repo/asset_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::EmulatorProcess;
using testing::TempDir;
using testing::WriteFile;

// Bytes that show a shifted or dropped piece: each position holds a different pattern.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return bytes;
}

TEST(ChunkedReader, FillsEachReadAndReportsPiecesOfAtMost1024Bytes) {
  struct Read {
    std::size_t count;
    bool end;
    std::vector<std::size_t> pieces;
  };
  const struct {
    const char* what;
    std::size_t fileSize;
    std::size_t destination;
    std::vector<Read> reads;
  } cases[] = {
      {"1000 bytes in one large read", 1000, 65536, {{1000, true, {1000}}, {0, true, {}}}},
      {"2000 bytes in one large read", 2000, 65536, {{2000, true, {1024, 976}}, {0, true, {}}}},
      {"exactly one destination: the end comes with the next read",
       2048,
       2048,
       {{2048, false, {1024, 1024}}, {0, true, {}}}},
      {"odd destination sizes",
       3000,
       1500,
       {{1500, false, {1024, 476}}, {1500, false, {1024, 476}}, {0, true, {}}}},
      {"destination smaller than a piece",
       1000,
       777,
       {{777, false, {777}}, {223, true, {223}}, {0, true, {}}}},
      {"empty file", 0, 65536, {{0, true, {}}, {0, true, {}}}},
      {"empty destination", 1000, 0, {{0, false, {}}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/asset.bin";
    const std::string content = Pattern(c.fileSize);
    WriteFile(path, content);
    std::vector<std::size_t> pieces;
    auto reader = ChunkedReader::Open(path, [&](std::size_t n) { pieces.push_back(n); });
    ASSERT_TRUE(reader) << reader.error().message;
    std::string sent;
    for (const auto& expected : c.reads) {
      pieces.clear();
      std::string destination(c.destination, '\xee');
      auto read = reader->Read(std::span<char>(destination.data(), destination.size()));
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->count, expected.count);
      EXPECT_EQ(read->endOfData, expected.end);
      EXPECT_EQ(pieces, expected.pieces);
      sent.append(destination, 0, read->count);
    }
    if (c.destination > 0) {
      EXPECT_EQ(sent, content);
    }
  }
}

TEST(ChunkedReader, FailuresNameTheFile) {
  TempDir dir;
  auto missing = ChunkedReader::Open(dir.path() + "/missing.bin");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "open " + dir.path() + "/missing.bin: no such file or directory");

  auto directory = ChunkedReader::Open(dir.path());
  ASSERT_TRUE(directory);
  char buffer[16];
  auto read = directory->Read(buffer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "read " + dir.path() + ": is a directory");
}

// PushData against the real emulator: its REST API hands out signed URLs, its storage keeps the
// bytes and records what arrived.
class PushDataTest : public testing::EmulatorSuite {
 protected:
  void SetUp() override {
    ASSERT_FALSE(emulator_->url().empty());
    emulator_->ClearRequests();
    emulator_->ClearStorageUploads();
    emulator_->Control("storage/fail", {{"action", "none"}});
    repo.Path = dir.path();
  }

  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(
        std::filesystem::path(dir.path() + "/" + relative).parent_path());
    WriteFile(dir.path() + "/" + relative, content);
  }

  Result<> Push(const std::vector<std::string>& assets) { return Push(assets, alice); }
  Result<> Push(const std::vector<std::string>& assets, const MasterAPI& urls) {
    ProgressBarOutput out;
    out.write = [this](std::string_view text) { console += text; };
    out.isTerminal = false;
    return PushData(repo, urls, assets, "alice", "mnist", kCommit, std::move(out));
  }

  // The URL requests the REST API received, as their request targets.
  std::vector<std::string> UrlRequests() {
    std::vector<std::string> targets;
    for (const auto& r : emulator_->Requests()) {
      // The service signs URLs for their owner only; the uploads themselves carry no token.
      EXPECT_EQ(r["headers"].value("Authorization", "(none)"), "Bearer alice-token") << r.dump();
      targets.push_back(r["target"]);
    }
    return targets;
  }

  // Path and size of each upload the storage received, in order.
  std::vector<std::pair<std::string, std::int64_t>> Uploads() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& u : emulator_->StorageUploads()) out.emplace_back(u["path"], u["size"]);
    return out;
  }

  std::string Stored(const std::string& relative) {
    return emulator_->StoredObject("alice/mnist/" + std::string(kCommit) + "/" + relative)
        .value_or("<none>");
  }

  static constexpr const char* kCommit = "3f2a9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b";
  TempDir dir;
  Repo repo;
  const MasterAPI alice{emulator_->url(), "alice", "alice-token"};
  std::string console;
};

TEST_F(PushDataTest, EachFileGoesToItsSignedUrlInChunks) {
  const std::string small = Pattern(1000), weights = Pattern(2000);
  Write("data/small.bin", small);
  Write("weights.bin", weights);
  ASSERT_TRUE(Push({"data/small.bin", "weights.bin"}));

  const std::string query = std::string("cloud=gcloud&name=mnist&path=") + kCommit;
  EXPECT_EQ(UrlRequests(), (std::vector<std::string>{
                               "/url/data?" + query + "%2Fdata%2Fsmall.bin&user=alice&verb=PUT",
                               "/url/data?" + query + "%2Fweights.bin&user=alice&verb=PUT",
                           }));
  const json uploads = emulator_->StorageUploads();
  ASSERT_EQ(uploads.size(), 2u);
  const std::string prefix = std::string("/storage/alice/mnist/") + kCommit + "/";
  EXPECT_EQ(uploads[0]["path"], prefix + "data/small.bin");
  EXPECT_EQ(uploads[1]["path"], prefix + "weights.bin");
  for (const auto& upload : uploads) {
    SCOPED_TRACE(upload.dump());
    EXPECT_EQ(upload["method"], "PUT");
    EXPECT_EQ(upload["status"], 200);
    EXPECT_TRUE(upload["query"].get<std::string>().starts_with("expires="));
    const json& headers = upload["headers"];
    EXPECT_EQ(headers["Content-Type"], "application/octet-stream");
    EXPECT_EQ(headers["Transfer-Encoding"], "chunked");
    EXPECT_FALSE(headers.contains("Content-Length"));
    EXPECT_FALSE(headers.contains("Expect"));
    EXPECT_FALSE(headers.contains("Authorization"));
  }
  EXPECT_EQ(Stored("data/small.bin"), small);
  EXPECT_EQ(Stored("weights.bin"), weights);
  // Off a terminal: the first line, and the final one for the 3000 bytes of both files.
  EXPECT_TRUE(console.starts_with("  0% [                   ]         0 B/2.93 KiB ETA --\n"))
      << console;
  EXPECT_TRUE(console.ends_with("\n100% [                   ]    2.93 KiB/2.93 KiB in 0s\n"))
      << console;
}

TEST_F(PushDataTest, AnEmptyListDoesNothing) {
  ASSERT_TRUE(Push({}));
  EXPECT_TRUE(UrlRequests().empty());
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(console, "");
}

TEST_F(PushDataTest, AnEmptyFileIsSentAsAnEmptyChunkedBody) {
  Write("empty.bin", "");
  ASSERT_TRUE(Push({"empty.bin"}));
  const json uploads = emulator_->StorageUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["headers"]["Transfer-Encoding"], "chunked");
  EXPECT_EQ(uploads[0]["size"], 0);
  EXPECT_EQ(uploads[0]["stored"], true);
  EXPECT_EQ(Stored("empty.bin"), "");
  EXPECT_TRUE(console.ends_with("100% [                        ]         0 B/0 B in 0s\n"))
      << console;
}

TEST_F(PushDataTest, AFileNamedTwiceIsUploadedAndCountedTwice) {
  Write("w.bin", Pattern(1500));
  ASSERT_TRUE(Push({"w.bin", "w.bin"}));
  EXPECT_EQ(UrlRequests().size(), 2u);
  const std::string path = std::string("/storage/alice/mnist/") + kCommit + "/w.bin";
  EXPECT_EQ(Uploads(),
            (std::vector<std::pair<std::string, std::int64_t>>{{path, 1500}, {path, 1500}}));
  EXPECT_TRUE(console.ends_with("    2.93 KiB/2.93 KiB in 0s\n")) << console;
}

TEST_F(PushDataTest, AMissingFileFailsBeforeAnyRequest) {
  Write("a.bin", "a");
  auto pushed = Push({"a.bin", "missing.bin"});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message,
            "stat " + dir.path() + "/missing.bin: no such file or directory");
  EXPECT_TRUE(UrlRequests().empty());
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(console, "");  // no bar either
}

TEST_F(PushDataTest, WhatIsNotARegularFileFailsBeforeAnyRequest) {
  ASSERT_EQ(::mkfifo((dir.path() + "/pipe").c_str(), 0600), 0);
  auto pushed = Push({"pipe"});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, dir.path() + "/pipe is not a regular file");
  EXPECT_TRUE(UrlRequests().empty());
}

TEST_F(PushDataTest, ARefusingStorageStopsTheUploadNamingFileAndStatus) {
  Write("a.bin", Pattern(100));
  Write("b.bin", Pattern(100));
  emulator_->Control("storage/fail",
                     {{"action", "refuse"}, {"status", 403}, {"body", "quota exceeded\nmore"}});
  auto pushed = Push({"a.bin", "b.bin"});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "the storage refused a.bin with status 403: quota exceeded");
  EXPECT_EQ(UrlRequests().size(), 1u);  // b.bin is not tried
  EXPECT_EQ(Stored("a.bin"), "<none>");
  // The bar stops at the state it reached: a.bin was read whole.
  EXPECT_TRUE(console.starts_with("  0% [")) << console;
  EXPECT_TRUE(console.ends_with("\n 50% [                      ]       100 B/200 B ETA 0s\n"))
      << console;
}

TEST_F(PushDataTest, ADroppedConnectionOnTheSecondOfThreeFilesStopsTheUpload) {
  Write("1.bin", Pattern(300));
  Write("2.bin", Pattern(300));
  Write("3.bin", Pattern(300));
  emulator_->Control("storage/fail", {{"action", "drop"}, {"after", 1}});
  auto pushed = Push({"1.bin", "2.bin", "3.bin"});
  ASSERT_FALSE(pushed);
  // The error shows the URL without its query: the signature is not for the console.
  EXPECT_EQ(pushed.error().message, "Put \"" + emulator_->url() + "/storage/alice/mnist/" +
                                        kCommit + "/2.bin\": Empty reply from server");
  EXPECT_EQ(UrlRequests().size(), 2u);
  EXPECT_EQ(Stored("1.bin"), Pattern(300));
  EXPECT_EQ(Stored("2.bin"), "<none>");
  EXPECT_EQ(Stored("3.bin"), "<none>");
}

TEST_F(PushDataTest, AFailingUrlRequestIsTheError) {
  Write("a.bin", "a");
  const std::string port = std::to_string(testing::UnusedPort());
  auto pushed = Push({"a.bin"}, MasterAPI("http://127.0.0.1:" + port));
  ASSERT_FALSE(pushed);
  EXPECT_EQ(testing::MaskConnectTime(pushed.error().message),
            "Get \"http://127.0.0.1:" + port + "/url/data?cloud=gcloud&name=mnist&path=" + kCommit +
                "%2Fa.bin&user=alice&verb=PUT\": Failed to connect to 127.0.0.1 port " + port +
                " after N ms: Couldn't connect to server");
  EXPECT_TRUE(Uploads().empty());
}

}  // namespace
}  // namespace nimbo
