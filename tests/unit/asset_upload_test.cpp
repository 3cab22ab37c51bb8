/*
 * Checks how a push measures its asset files, reads them and uploads them through signed URLs. The
 * tests go from the inside out: ChunkedReader alone on a local file, then MeasureAssets, then
 * PushData against the emulator or against a small fake storage server. A measurement comes first
 * and is handed on: the reader compares the file with it, so a file that changes between the two
 * is an error and not a silently wrong object. The PushData tests capture the progress bar as
 * text, and its last line shows how many bytes were counted after retries and failures.
 */
#include "repo/asset_upload.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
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
  // 131 is odd, so the 256 positions of a block all get different bytes, and i / 256 shifts the
  // next block by one: position 0 gives 0, 1 gives 131, 256 gives 1 and 1024 gives 4. A dropped
  // 1024-byte piece therefore changes the content that follows it.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 256) & 0xff);
  return bytes;
}

// The file at root/name as the push measured it, before anything was sent.
AssetFile Measured(const std::string& root, const std::string& name) {
  // ASSERT needs a function that returns void, so a failed measurement is recorded with EXPECT and
  // an empty AssetFile is returned; the calling test runs on with it.
  Repo repo;
  repo.root = root;
  auto files = MeasureAssets(repo, {name});
  EXPECT_TRUE(files) << files.error().message;
  return files ? files->front() : AssetFile{};
}

// Each case opens one reader and makes the listed reads in order. A read fills the destination as
// far as the file reaches, while the callback hears of it in pieces of at most 1024 bytes.
TEST(ChunkedReader, FillsEachReadAndReportsPiecesOfAtMost1024Bytes) {
  // What one call of Read must give: the bytes written, whether the measured size is now used up,
  // and the sizes passed to the callback during that call.
  struct Read {
    std::size_t count;
    bool end;
    std::vector<std::size_t> pieces;
  };
  // The split into pieces starts afresh with each read: with a destination of 1500 a file of 3000
  // bytes reports 1024 and 476, then 1024 and 476 again. The end is reported together with the
  // last byte, and a further read gives 0 bytes and the end again. An empty destination gives 0
  // bytes without the end, because data is still left.
  const struct {
    const char* what;
    std::size_t fileSize;
    std::size_t destination;
    std::vector<Read> reads;
  } cases[] = {
      {"1000 bytes in one large read", 1000, 65536, {{1000, true, {1000}}, {0, true, {}}}},
      {"2000 bytes in one large read", 2000, 65536, {{2000, true, {1024, 976}}, {0, true, {}}}},
      {"exactly one destination: the end comes with the last measured byte",
       2048,
       2048,
       {{2048, true, {1024, 1024}}, {0, true, {}}}},
      {"odd destination sizes",
       3000,
       1500,
       {{1500, false, {1024, 476}}, {1500, true, {1024, 476}}, {0, true, {}}}},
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
    const std::string content = Pattern(c.fileSize);
    WriteFile(dir.path() + "/asset.bin", content);
    std::vector<std::size_t> pieces;
    // The callback holds a reference to pieces, which is emptied before each read, so every
    // comparison sees the pieces of one read alone.
    auto reader = ChunkedReader::Open(Measured(dir.path(), "asset.bin"),
                                      [&](std::size_t n) { pieces.push_back(n); });
    ASSERT_TRUE(reader) << reader.error().message;
    std::string sent;
    for (const auto& expected : c.reads) {
      pieces.clear();
      // The filler differs from a zeroed buffer, so a count larger than what was really written
      // would bring 0xee bytes into sent and show up in the final comparison.
      std::string destination(c.destination, '\xee');
      auto read = reader->Read(std::span<char>(destination.data(), destination.size()));
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->count, expected.count);
      EXPECT_EQ(read->endOfData, expected.end);
      EXPECT_EQ(pieces, expected.pieces);
      sent.append(destination, 0, read->count);
    }
    // With an empty destination nothing is ever read from the 1000-byte file, so there is no
    // content to compare.
    if (c.destination > 0) {
      EXPECT_EQ(sent, content);
    }
  }
}

TEST(ChunkedReader, FailuresNameTheFile) {
  TempDir dir;
  WriteFile(dir.path() + "/gone.bin", "x");
  // Measured while the file still exists and removed afterwards, so the failure comes from Open
  // and not from MeasureAssets.
  const AssetFile gone = Measured(dir.path(), "gone.bin");
  std::filesystem::remove(dir.path() + "/gone.bin");
  auto missing = ChunkedReader::Open(gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open " + dir.path() + "/gone.bin: no such file or directory");
}

// A file that changes between its measurement and the end of its upload is not the file that was
// measured: sending it would store a wrong object (or, for a file that grows for ever, never end).
// Exactly the measured size is read, and the file is checked before its last byte goes out.
TEST(ChunkedReader, AFileThatChangesFailsNamingIt) {
  using std::chrono::seconds;
  // The cases cover three signs of a change: another size, another modification time, and another
  // file under the same path. A change made before the upload must be caught by Open, one made
  // during it by the read that would hand out the last byte.
  const struct {
    const char* what;
    // Done after the measurement; with the reader already open when `duringTheUpload`.
    std::function<void(const std::string& path)> change;
    bool duringTheUpload;
    std::string error;  // after "PATH changed during the push: "
  } cases[] = {
      {"appended to before its upload",
       [](const std::string& path) { testing::AppendFile(path, "more"); }, false,
       "it had 1000 bytes when the push began and has 1004 now"},
      {"appended to during its upload",
       [](const std::string& path) { testing::AppendFile(path, "more"); }, true,
       "it had 1000 bytes when the push began and has 1004 now"},
      {"truncated during its upload",
       [](const std::string& path) { std::filesystem::resize_file(path, 700); }, true,
       "it had 1000 bytes when the push began and has 700 now"},
      {"rewritten in place during its upload",
       [](const std::string& path) {
         // The new content is again 1000 bytes long, so comparing sizes cannot reveal it. The
         // altered bytes 900 to 902 also lie behind the 600 that were already read.
         testing::WriteFile(path, Pattern(1000).replace(900, 3, "new"));
         // A new time even on a file system with a coarse clock.
         const auto later = std::filesystem::last_write_time(path) + seconds(1);
         std::filesystem::last_write_time(path, later);
       },
       true, "it was modified after the push began"},
      {"replaced by another file before its upload",
       [](const std::string& path) {
         // Size and content equal the original's, so neither gives the swap away. The new file is
         // written beside the old one and then renamed over it; as both exist at the same time,
         // they cannot share an inode number, which deleting and recreating the file could allow.
         testing::WriteFile(path + ".new", Pattern(1000));
         std::filesystem::rename(path + ".new", path);
       },
       false, "it was replaced after the push began"},
  };
  TempDir dir;
  const std::string path = dir.path() + "/asset.bin";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before has changed or replaced the file, so each one writes it anew and measures it
    // before applying its own change.
    WriteFile(path, Pattern(1000));
    const AssetFile measured = Measured(dir.path(), "asset.bin");
    std::size_t reported = 0;
    const auto count = [&](std::size_t n) { reported += n; };
    if (!c.duringTheUpload) {
      c.change(path);
      auto reader = ChunkedReader::Open(measured, count);
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().message, path + " changed during the push: " + c.error);
      continue;
    }
    auto reader = ChunkedReader::Open(measured, count);
    ASSERT_TRUE(reader) << reader.error().message;
    // 600 bytes split the 1000-byte file into two reads, 600 and then the remaining 400. The
    // change falls between them, and the second read is the one that reaches the end and so has to
    // make the check.
    char buffer[600];
    auto first = reader->Read(buffer);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->count, 600u);
    c.change(path);
    auto rest = reader->Read(buffer);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message, path + " changed during the push: " + c.error);
    EXPECT_EQ(reported, 600u);  // what failed the check was never handed out
  }
}

// Results keep the order of the names and repeat a file that is named twice. One unusable name
// fails the whole call, even after a good one.
TEST(MeasureAssets, EveryFileIsARegularReadableFile) {
  TempDir dir;
  const std::string d = dir.path();
  WriteFile(d + "/a.bin", "abc");
  std::filesystem::create_symlink("a.bin", d + "/link.bin");
  // A plain blocking open of a pipe for reading waits for a writer, so the refusal has to rest on
  // the kind of file.
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  WriteFile(d + "/secret.bin", "s");
  ASSERT_EQ(::chmod((d + "/secret.bin").c_str(), 0), 0);
  Repo repo;
  repo.root = d;

  auto files = MeasureAssets(repo, {"a.bin", "link.bin", "a.bin"});
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[1].name, "link.bin");
  EXPECT_EQ((*files)[1].path, d + "/link.bin");
  // The size of the target's content, "abc". The link itself would measure 5, the length of its
  // text "a.bin".
  EXPECT_EQ((*files)[1].size, 3);
  EXPECT_EQ((*files)[1].inode, (*files)[0].inode);  // the link's target is what is measured

  // "." is the root directory joined to the name, which shows that directories are refused like
  // pipes, and that the path in the message is the plain join, not a cleaned one.
  const struct {
    std::string asset, error;
  } refusals[] = {
      {"missing.bin", "stat " + d + "/missing.bin: no such file or directory"},
      {"pipe", d + "/pipe is not a regular file"},
      {".", d + "/. is not a regular file"},
      {"secret.bin", "open " + d + "/secret.bin: permission denied"},
  };
  for (const auto& r : refusals) {
    if (r.asset == "secret.bin" && ::geteuid() == 0) continue;  // root reads every file
    auto refused = MeasureAssets(repo, {"a.bin", r.asset});
    ASSERT_FALSE(refused) << r.asset;
    EXPECT_EQ(refused.error().message, r.error);
  }
}

// PushData against the real emulator: its REST API hands out signed URLs, its storage keeps the
// bytes and records what arrived.
class PushDataTest : public testing::EmulatorSuite {
 protected:
  // The tests compare whole lists of requests and uploads, and some make the storage fail, so each
  // starts with empty records and with the failure mode switched off.
  void SetUp() override {
    ASSERT_FALSE(emulator_->url().empty());
    emulator_->ClearRequests();
    emulator_->ClearStorageUploads();
    emulator_->Control("storage/fail", {{"action", "none"}});
    repo.root = dir.path();
  }

  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::create_directories(
        std::filesystem::path(dir.path() + "/" + relative).parent_path());
    WriteFile(dir.path() + "/" + relative, content);
  }

  Result<> Push(const std::vector<std::string>& assets) { return Push(assets, alice); }
  // Measures all the files before PushData sees any, so an unusable one ends the push with no
  // request made. The bar's text goes to console, and isTerminal is false so that it comes as
  // whole lines that the tests can compare.
  Result<> Push(const std::vector<std::string>& assets, const MasterAPI& urls) {
    auto files = MeasureAssets(repo, assets);
    if (!files) return std::unexpected(files.error());
    ProgressBarOutput out;
    out.write = [this](std::string_view text) { console += text; };
    out.isTerminal = false;
    return PushData(urls, *files, "alice", "mnist", kCommit, std::move(out));
  }

  // The URL requests the REST API received, as their request targets.
  std::vector<std::string> UrlRequests() {
    std::vector<std::string> targets;
    // The header check runs for each recorded request, so a test that calls this also proves that
    // the token was sent. An upload in this list would fail it, having no token.
    for (const auto& r : emulator_->Requests()) {
      // The service signs URLs for their owner only (the record hides the token it checked); the
      // uploads themselves carry no token.
      EXPECT_EQ(r["headers"].value("Authorization", "(none)"), "Bearer ***") << r.dump();
      targets.push_back(r["target"]);
    }
    return targets;
  }

  // Path and size of each upload the storage received, in order.
  std::vector<std::pair<std::string, std::int64_t>> Uploads() {
    std::vector<std::pair<std::string, std::int64_t>> out;
    // An attempt that was cut off has its own entry: a file sent twice because of a drop appears
    // twice.
    for (const auto& u : emulator_->StorageUploads()) out.emplace_back(u["path"], u["size"]);
    return out;
  }

  std::string Stored(const std::string& relative) {
    // The marker keeps an object that was never stored apart from one stored with no bytes, which
    // gives an empty string.
    return emulator_->StoredObject("alice/mnist/" + std::string(kCommit) + "/" + relative)
        .value_or("<none>");
  }

  static constexpr const char* kCommit = "3f2a9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b";
  TempDir dir;
  Repo repo;
  // Member initializers run when the fixture is constructed, before SetUp, so the emulator must
  // have its address by then; the check in SetUp comes later.
  const MasterAPI alice{emulator_->url(), "alice", "alice-token"};
  std::string console;
  // Retried uploads come back at once.
  testing::ScopedEnv noWaits{"NIMBO_RETRY_WAIT_SCALE", "0"};
};

// One file is below the 1024-byte piece size and one above it, and one lies in a subdirectory, so
// the test covers both the chunking and the escaping of the path.
TEST_F(PushDataTest, EachFileGoesToItsSignedUrlInChunks) {
  const std::string small = Pattern(1000), weights = Pattern(2000);
  Write("data/small.bin", small);
  Write("weights.bin", weights);
  ASSERT_TRUE(Push({"data/small.bin", "weights.bin"}));

  // The parameters come in alphabetical order, and the object's path is one value made of commit
  // and relative name, so its slashes appear as %2F.
  const std::string query = std::string("cloud=gcloud&name=mnist&path=") + kCommit;
  EXPECT_EQ(UrlRequests(), (std::vector<std::string>{
                               "/url/data?" + query + "%2Fdata%2Fsmall.bin&user=alice&verb=PUT",
                               "/url/data?" + query + "%2Fweights.bin&user=alice&verb=PUT",
                           }));
  const json uploads = emulator_->StorageUploads();
  // uploads is const, and indexing a const JSON array past its end is undefined, so the count has
  // to be asserted before the elements are used.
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
    // A chunked body gives its length piece by piece, so no Content-Length may stand beside it.
    // Nor may there be an Expect header, which asks the server for a go-ahead before the body, or
    // the user's token: the signed URL alone carries the permission.
    EXPECT_FALSE(headers.contains("Content-Length"));
    EXPECT_FALSE(headers.contains("Expect"));
    EXPECT_FALSE(headers.contains("Authorization"));
  }
  EXPECT_EQ(Stored("data/small.bin"), small);
  EXPECT_EQ(Stored("weights.bin"), weights);
  // Off a terminal: the first line, and the final one for the 3000 bytes of both files.
  EXPECT_TRUE(console.starts_with("  0% [                   ]         0 B/2.93 KiB ETA --\n"))
      << console;
  EXPECT_TRUE(console.ends_with("\n100% [===================]    2.93 KiB/2.93 KiB in 0s\n"))
      << console;
}

// No files means no bar at all, unlike one empty file, which has a total of 0 bytes but still
// draws one.
TEST_F(PushDataTest, AnEmptyListDoesNothing) {
  ASSERT_TRUE(Push({}));
  EXPECT_TRUE(UrlRequests().empty());
  EXPECT_TRUE(Uploads().empty());
  EXPECT_EQ(console, "");
}

// A total of 0 bytes must still end at 100%, although the share done cannot be had by dividing by
// the total.
TEST_F(PushDataTest, AnEmptyFileIsSentAsAnEmptyChunkedBody) {
  Write("empty.bin", "");
  ASSERT_TRUE(Push({"empty.bin"}));
  const json uploads = emulator_->StorageUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0]["headers"]["Transfer-Encoding"], "chunked");
  EXPECT_EQ(uploads[0]["size"], 0);
  EXPECT_EQ(uploads[0]["stored"], true);
  EXPECT_EQ(Stored("empty.bin"), "");
  EXPECT_TRUE(console.ends_with("100% [========================]         0 B/0 B in 0s\n"))
      << console;
}

// Nothing removes duplicates: two uploads of 1500 bytes go to the same object, and the total is
// 3000 bytes, or 2.93 KiB.
TEST_F(PushDataTest, AFileNamedTwiceIsUploadedAndCountedTwice) {
  Write("w.bin", Pattern(1500));
  ASSERT_TRUE(Push({"w.bin", "w.bin"}));
  EXPECT_EQ(UrlRequests().size(), 2u);
  const std::string path = std::string("/storage/alice/mnist/") + kCommit + "/w.bin";
  EXPECT_EQ(Uploads(),
            (std::vector<std::pair<std::string, std::int64_t>>{{path, 1500}, {path, 1500}}));
  EXPECT_TRUE(console.ends_with("    2.93 KiB/2.93 KiB in 0s\n")) << console;
}

// The good file comes first, so an upload that measured each file only as its turn came would
// already have sent a.bin.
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

// The failed file's bytes stay counted here, as no new attempt begins: 100 of 200 bytes is 50%. A
// retry, in contrast, takes them back.
TEST_F(PushDataTest, ARefusingStorageStopsTheUploadNamingFileAndStatus) {
  Write("a.bin", Pattern(100));
  Write("b.bin", Pattern(100));
  emulator_->Control(
      "storage/fail",
      {{"action", "refuse"}, {"status", 403}, {"body", "quota\x1b[2J exceeded\nmore"}});
  auto pushed = Push({"a.bin", "b.bin"});
  ASSERT_FALSE(pushed);
  // The first line of the answer, its terminal controls escaped.
  EXPECT_EQ(pushed.error().message,
            "the storage refused a.bin with status 403: quota\\x1b[2J exceeded");
  EXPECT_EQ(UrlRequests().size(), 1u);  // b.bin is not tried
  EXPECT_EQ(Stored("a.bin"), "<none>");
  // The bar stops at the state it reached: a.bin was read whole.
  EXPECT_TRUE(console.starts_with("  0% [")) << console;
  EXPECT_TRUE(console.ends_with("\n 50% [==========>           ]       100 B/200 B ETA 0s\n"))
      << console;
}

// Status 507 has a message of its own, which leaves out the text that the storage answered.
TEST_F(PushDataTest, AFullStorageIsSaidSoNamingTheFile) {
  Write("a.bin", Pattern(100));
  emulator_->Control("storage/fail", {{"action", "refuse"},
                                      {"status", 507},
                                      {"body", "disk full: the asset storage has no room"}});
  auto pushed = Push({"a.bin"});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "the storage is full (507) while uploading a.bin");
}

TEST_F(PushDataTest, ADroppedUploadIsSentAgainFromTheFilesFirstByte) {
  Write("1.bin", Pattern(300));
  Write("2.bin", Pattern(300));
  Write("3.bin", Pattern(300));
  // With "after" at 1 the first upload passes and the second is cut, once: 2.bin has two entries,
  // and the three files make four uploads.
  emulator_->Control("storage/fail", {{"action", "drop"}, {"after", 1}});
  ASSERT_TRUE(Push({"1.bin", "2.bin", "3.bin"}));
  const std::string prefix = std::string("/storage/alice/mnist/") + kCommit + "/";
  EXPECT_EQ(Uploads(),
            (std::vector<std::pair<std::string, std::int64_t>>{{prefix + "1.bin", 300},
                                                               {prefix + "2.bin", 300},
                                                               {prefix + "2.bin", 300},
                                                               {prefix + "3.bin", 300}}));
  EXPECT_EQ(UrlRequests().size(), 3u);  // the signed URL is used again
  EXPECT_EQ(Stored("2.bin"), Pattern(300));
  // The bar stepped back by the 300 bytes of the dropped attempt: it ends at the total.
  EXPECT_TRUE(console.ends_with("\n100% [======================]       900 B/900 B in 0s\n"))
      << console;
}

// A storage behind a service that hands out its URLs, answering each PUT as the test says.
class PushDataToFakeStorageTest : public PushDataTest {
 protected:
  // The routes are set before Start, so they are in place when the first request arrives. The
  // emulator is reset as well, but these pushes go to the fake server's address.
  void SetUp() override {
    PushDataTest::SetUp();
    fake.server().Get("/url/data", [this](const httplib::Request& req, httplib::Response& res) {
      // The path parameter is the commit, a slash and the asset's name. Cutting after the first
      // slash leaves the name, so "COMMIT/b.bin" becomes /storage/b.bin, and the PUT route hands
      // "b.bin" to answer.
      const std::string path = req.get_param_value("path");
      res.set_content(
          json{{"url", fake.url() + "/storage/" + path.substr(path.find('/') + 1) + "?sig=s"}}
              .dump(),
          "application/json");
    });
    fake.server().Put("/storage/(.*)", [this](const httplib::Request& req, httplib::Response& res) {
      ++puts;
      res.status = answer(req.matches[1].str());
      res.set_content("slow down", "text/plain");
    });
    fake.Start();
  }
  // Hides both Push overloads of the base class, so a test here cannot reach the emulator by
  // mistake. The client has no credentials, and the fake server asks for none.
  Result<> Push(const std::vector<std::string>& assets) {
    return PushDataTest::Push(assets, MasterAPI(fake.url()));
  }

  testing::FakeServer fake;
  // Counted on the server's thread and read on the test's, hence atomic.
  std::atomic<int> puts = 0;
  // Gives the status for each PUT. A test must set it before it pushes, since calling an empty
  // std::function throws.
  std::function<int(const std::string& asset)> answer;
};

// Status 503 is tried again, up to four attempts counting the first; the last answer then becomes
// the error. The waits between them are scaled to nothing by noWaits.
TEST_F(PushDataToFakeStorageTest, AStorageOverloadedFourTimesEndsTheUpload) {
  answer = [](const std::string&) { return 503; };
  Write("a.bin", Pattern(100));
  auto pushed = Push({"a.bin"});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "the storage refused a.bin with status 503: slow down");
  EXPECT_EQ(puts, 4);
}

TEST_F(PushDataToFakeStorageTest, ARetryStepsTheBarBackByWhatTheFileHadCounted) {
  // b.bin is gone by the time its upload is to start again: the bar stops where the retry left
  // it, with a.bin counted and nothing of b.bin.
  Write("a.bin", Pattern(100));
  Write("b.bin", Pattern(200));
  answer = [this](const std::string& asset) {
    if (asset != "b.bin") return 200;
    // Runs when the body of b.bin has arrived and while the client waits for the answer, so the
    // first attempt has counted all 200 bytes. The 503 then starts a retry, which takes them off
    // again and fails to open the file: 100 of 300 bytes remain, 33%.
    std::filesystem::remove(dir.path() + "/b.bin");
    return 503;
  };
  auto pushed = Push({"a.bin", "b.bin"});
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message, "open " + dir.path() + "/b.bin: no such file or directory");
  EXPECT_EQ(puts, 2);
  EXPECT_TRUE(console.ends_with("\n 33% [======>               ]       100 B/300 B ETA 0s\n"))
      << console;
}

TEST_F(PushDataTest, AFailingUrlRequestIsTheError) {
  Write("a.bin", "a");
  const std::string port = std::to_string(testing::UnusedPort());
  auto pushed = Push({"a.bin"}, MasterAPI("http://127.0.0.1:" + port));
  ASSERT_FALSE(pushed);
  // The time until the connection failed differs from run to run, so it is masked as N before the
  // comparison.
  EXPECT_EQ(testing::MaskConnectTime(pushed.error().message),
            "Get \"http://127.0.0.1:" + port + "/url/data?cloud=gcloud&name=mnist&path=" + kCommit +
                "%2Fa.bin&user=alice&verb=PUT\": Failed to connect to 127.0.0.1 port " + port +
                " after N ms: Couldn't connect to server");
  EXPECT_TRUE(Uploads().empty());
}

}  // namespace
}  // namespace nimbo
