// The chunked-upload table over local files standing in for remote ones, so
// its limits, locking and clean-up are checked without a server (the sshd
// tests drive the same table through a real session).
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/codec.hpp"
#include "service/harness.hpp"
#include "service/uploads.hpp"

namespace tq::servicetest {
namespace {

using namespace std::chrono_literals;
using tq::service::UploadBackend;
using tq::service::UploadTable;

// A local file as the "remote" one; optional faults and a gate that holds
// writes until the test opens it.
class LocalFile : public tq::service::RemoteFile {
 public:
  // The test thread changes these while other threads may be inside Write, hence the atomics. For
  // failAfter, -1 means no write fails, 0 means each one fails, and a positive count is used up by
  // successful writes first.
  struct Knobs {
    std::atomic<int> failAfter{-1};  // writes before one fails
    std::atomic<bool> shortWrite{false};
    std::atomic<bool> hold{false};
    std::atomic<int> writing{0};
    std::atomic<int> closes{0};
  };
  // Opening creates the file at once, so an upload that is refused or cancelled after this point
  // leaves something on disk that must be removed.
  LocalFile(std::string path, Knobs* k) : out_(path, std::ios::binary | std::ios::trunc), knobs_(k) {}
  tq::Result<size_t> Write(std::span<const uint8_t> data) override {
    // Counted before the wait, so a test can see that a write has arrived and is being held.
    knobs_->writing++;
    while (knobs_->hold) std::this_thread::sleep_for(1ms);
    knobs_->writing--;
    // Zero is tested before the count goes down. With failAfter at 1, the first write passes and
    // lowers it to 0, and the next one fails.
    if (knobs_->failAfter == 0) return tq::Fail("sftpclient: write failed: connection lost");
    if (knobs_->failAfter > 0) knobs_->failAfter--;
    // A short write returns no error, only a smaller count: of four bytes two are written and 2 is
    // returned. The caller must compare the count with what it sent.
    size_t n = knobs_->shortWrite ? data.size() / 2 : data.size();
    out_.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(n));
    return n;
  }
  tq::Status Close() override {
    knobs_->closes++;
    out_.close();
    return tq::Ok();
  }

 private:
  std::ofstream out_;
  // Not owned; the fixture holds the knobs and must outlive each file that points to them.
  Knobs* knobs_;
};

class Uploads : public ::testing::Test {
 protected:
  // The callbacks keep a pointer to the fixture, so a backend must not be used after the test
  // object is gone.
  UploadBackend Backend() {
    UploadBackend b;
    b.open = [this](const std::string& session, const std::string& path)
        -> tq::Result<std::unique_ptr<tq::service::RemoteFile>> {
      // Refused before opened_ goes up, so that counter shows only files that were really opened.
      if (session == "gone") return tq::Fail("sessions: session \"gone\" not found");
      opened_++;
      return std::unique_ptr<tq::service::RemoteFile>(new LocalFile(root_.Path() + path, &knobs_));
    };
    // Succeeds even if the file is already missing, since std::filesystem::remove then just
    // returns false.
    b.remove = [this](const std::string&, const std::string& path) -> tq::Status {
      std::filesystem::remove(root_.Path() + path);
      return tq::Ok();
    };
    return b;
  }
  bool Exists(const std::string& remote) { return std::filesystem::exists(root_.Path() + remote); }
  // A file that can't be opened reads as empty text, so whether a file is there is checked with
  // Exists instead.
  std::string Read(const std::string& remote) {
    std::ifstream in(root_.Path() + remote, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Opening an output stream does not create directories, so the target directory has to exist
  // before the first upload.
  void SetUp() override { std::filesystem::create_directories(root_.Path() + "/up"); }

  ScratchDir root_;
  LocalFile::Knobs knobs_;
  std::atomic<int> opened_{0};
  // Declared last so that it is destroyed first: uploads a test leaves open still point to knobs_
  // and to files under root_.
  UploadTable table_;
};

TEST(UploadNames, SafeNamesAndCleanPaths) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  // Both kinds of slash separate parts, whatever the platform, and only the last part is kept
  // after trimming. So ../x becomes x, whereas a/.. is refused because its last part is a bare
  // parent reference.
  const Case cases[] = {{"dir\\sub/file.txt", "file.txt"}, {"../x", "x"}, {"C:\\Users\\me\\report.pdf", "report.pdf"},
                        {"  a.txt ", "a.txt"},            {"x/", "x"},   {"..", nullptr},
                        {".", nullptr},                   {"a/..", nullptr}, {"///", nullptr},
                        {"", nullptr},                    {"   ", nullptr}};
  for (const auto& c : cases) {
    auto r = tq::service::SafeUploadName(c.in);
    if (c.out) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), "invalid file name");
    }
  }
  // The explicit length keeps the zero byte and the b after it; built from the literal alone, the
  // string would end at a and be accepted.
  EXPECT_FALSE(tq::service::SafeUploadName(std::string("a\0b", 3)));
  EXPECT_EQ(tq::service::CleanJoin("/tmp/", "name"), "/tmp/name");
  // The path is cleaned as text: doubled slashes and single dots vanish, and c is cancelled by the
  // dots after it. A parent step at the root is dropped, as in /.., but a relative path may climb,
  // so rel/../.. leaves one .. in front.
  EXPECT_EQ(tq::service::CleanJoin("/a//b/./c/..", "n"), "/a/b/n");
  EXPECT_EQ(tq::service::CleanJoin("/..", "n"), "/n");
  EXPECT_EQ(tq::service::CleanJoin("rel/../..", "n"), "../n");
  EXPECT_EQ(tq::service::CleanJoin("", "n"), "n");
}

TEST_F(Uploads, WholeUploadInPieces) {
  auto id = table_.Start(Backend(), "s1", "/up/", "report.bin", 3);
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 36u);
  ASSERT_TRUE(table_.Chunk(*id, tq::Base64Encode(std::string_view("ab"))));
  // Six bytes arrive in total where three were declared.
  ASSERT_TRUE(table_.Chunk(*id, tq::Base64Encode(std::string_view("cdef"))));  // declared size is not enforced
  ASSERT_TRUE(table_.Finish(*id));
  EXPECT_EQ(Read("/up/report.bin"), "abcdef");
  // Finishing removes the entry, so the ID is dead for a second finish and for further chunks.
  EXPECT_EQ(table_.Finish(*id).error().Text(), "upload session not found");
  EXPECT_EQ(table_.Chunk(*id, "YQ==").error().Text(), "upload session not found");
  EXPECT_EQ(table_.Size(), 0u);
}

TEST_F(Uploads, StartChecksComeBeforeAnyRemoteWork) {
  EXPECT_EQ(table_.Start(Backend(), "s", "/up", "f", -1).error().Text(), "upload size must not be negative");
  // One byte over the limit of 2147483648, which itself is accepted further down.
  EXPECT_EQ(table_.Start(Backend(), "s", "/up", "f", 2147483649LL).error().Text(),
            "upload is too large (max 2147483648 bytes)");
  EXPECT_EQ(table_.Start(Backend(), "s", "/up", "..", 1).error().Text(), "invalid file name");
  EXPECT_EQ(opened_, 0);
  // An error from the backend's open comes back word for word.
  EXPECT_EQ(table_.Start(Backend(), "gone", "/up", "f", 1).error().Text(), "sessions: session \"gone\" not found");
  auto big = table_.Start(Backend(), "s", "/up", "f", 2147483648LL);
  ASSERT_TRUE(big);
  // Cancelled to give its place back; otherwise the loop below could start only fifteen uploads.
  ASSERT_TRUE(table_.Cancel(*big));

  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) {
    auto id = table_.Start(Backend(), "s", "/up", "f" + std::to_string(i), 0);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  // Comparing the count before and after shows that a full table refuses without opening a remote
  // file.
  int before = opened_;
  EXPECT_EQ(table_.Start(Backend(), "s", "/up", "f16", 0).error().Text(), "too many active uploads (max 16)");
  EXPECT_EQ(opened_, before);
  EXPECT_FALSE(Exists("/up/f16"));
  table_.CancelFor("");
  EXPECT_EQ(table_.Size(), 0u);
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(Exists("/up/f" + std::to_string(i)));
}

TEST_F(Uploads, RacingForTheLastPlaceUndoesTheLosersFile) {
  std::vector<std::string> ids;
  // Fifteen entries leave a single place for the eight racers.
  for (int i = 0; i < 15; ++i) ids.push_back(*table_.Start(Backend(), "s", "/up", "k" + std::to_string(i), 0));
  std::vector<std::future<tq::Result<std::string>>> racers;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the tasks run, and the
    // async policy gives each task its own thread.
    racers.push_back(std::async(std::launch::async,
                                [&, i] { return table_.Start(Backend(), "s", "/up", "r" + std::to_string(i), 0); }));
  }
  int won = 0;
  for (int i = 0; i < 8; ++i) {
    auto r = racers[i].get();
    if (r) {
      ++won;
    } else {
      EXPECT_EQ(r.error().Text(), "too many active uploads (max 16)");
      // A loser may be refused before opening its file or only after, when the place is gone. In
      // both cases no file may remain.
      EXPECT_FALSE(Exists("/up/r" + std::to_string(i)));
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(table_.Size(), 16u);
}

TEST_F(Uploads, ChunkLimitsAndDecoding) {
  auto id = *table_.Start(Backend(), "s", "/up", "c", 0);
  EXPECT_EQ(table_.Chunk(id, "").error().Text(), "empty upload chunk");
  // Base64 turns each started group of three bytes into four characters: 1048576 bytes make 349526
  // groups, hence 1398104 characters.
  std::string exact = tq::Base64Encode(std::string(1048576, 'x'));
  ASSERT_EQ(exact.size(), 1398104u);
  ASSERT_TRUE(table_.Chunk(id, exact));
  // One group more than the longest allowed text. It is valid Base64, so only the size check can
  // refuse it.
  std::string over(1398108, 'A');
  EXPECT_EQ(table_.Chunk(id, over).error().Text(), "upload chunk is too large (max 1048576 bytes)");
  EXPECT_EQ(table_.Chunk(id, "YQ=").error().Text().rfind("failed to decode upload chunk: illegal base64 data", 0), 0u);
  // The position in the message counts from zero: the star is the second character.
  EXPECT_EQ(table_.Chunk(id, "Y*Q=").error().Text(), "failed to decode upload chunk: illegal base64 data at input byte 1");
  // Refused chunks leave the upload open.
  ASSERT_TRUE(table_.Chunk(id, "YQ=="));
  ASSERT_TRUE(table_.Finish(id));
  // The full-size chunk plus the single byte sent after the refusals; nothing from a refused chunk
  // was written.
  EXPECT_EQ(Read("/up/c").size(), 1048577u);
}

TEST_F(Uploads, FailedAndShortWritesEndTheUploadAndRemoveTheFile) {
  auto id = *table_.Start(Backend(), "s", "/up", "w", 0);
  knobs_.failAfter = 1;
  ASSERT_TRUE(table_.Chunk(id, "YQ=="));
  EXPECT_EQ(table_.Chunk(id, "YQ==").error().Text(),
            "failed to write upload chunk: sftpclient: write failed: connection lost");
  EXPECT_FALSE(Exists("/up/w"));
  EXPECT_EQ(table_.Chunk(id, "YQ==").error().Text(), "upload session not found");

  // The counter stays at 0 after the failure, so it must be reset or the next upload would fail
  // for the wrong reason.
  knobs_.failAfter = -1;
  knobs_.shortWrite = true;
  id = *table_.Start(Backend(), "s", "/up", "short", 0);
  // The text decodes to four bytes, of which the file takes two.
  EXPECT_EQ(table_.Chunk(id, "YWJjZA==").error().Text(), "short write");
  EXPECT_FALSE(Exists("/up/short"));
  EXPECT_EQ(table_.Size(), 0u);
}

TEST_F(Uploads, CancelOfASessionWaitsForTheWriteInProgress) {
  auto a = *table_.Start(Backend(), "s1", "/up", "a", 0);
  auto b = *table_.Start(Backend(), "s2", "/up", "b", 0);
  knobs_.hold = true;
  auto writing = std::async(std::launch::async, [&] { return table_.Chunk(a, "YWJj"); });
  // The cancel must start only once the write is being held; otherwise it could finish first and
  // there would be nothing to wait for.
  ASSERT_TRUE(WaitFor([&] { return knobs_.writing.load() == 1; }));
  auto cancel = std::async(std::launch::async, [&] { table_.CancelFor("s1"); });
  EXPECT_EQ(cancel.wait_for(100ms), std::future_status::timeout);  // waits for the write
  // The file must not be closed under a running write.
  EXPECT_EQ(knobs_.closes, 0);
  // The gate has to open before cancel.get(), which would otherwise wait forever for the held
  // write. That write still completes successfully, and only then is the file removed.
  knobs_.hold = false;
  cancel.get();
  EXPECT_TRUE(writing.get());
  EXPECT_FALSE(Exists("/up/a"));
  // The upload of the other session is untouched and can still be finished.
  EXPECT_TRUE(Exists("/up/b"));
  EXPECT_EQ(table_.Chunk(a, "YQ==").error().Text(), "upload session not found");
  ASSERT_TRUE(table_.Finish(b));
}

TEST_F(Uploads, IdleUploadsAreCancelled) {
  // The clock function shares ownership of this value because the table keeps the function longer
  // than the test body's locals live.
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  table_.SetClockForTest([t] { return UploadTable::Clock::time_point(std::chrono::seconds(t->load())); }, 60s);
  auto idle = *table_.Start(Backend(), "s", "/up", "idle", 0);
  *t = 30;
  auto busy = *table_.Start(Backend(), "s", "/up", "busy", 0);
  *t = 80;
  // This chunk restarts the idle time. At 100 the busy upload has been quiet for 20 s, though it
  // began 70 s ago, while the idle one has been quiet for 100 s, past the limit of 60.
  ASSERT_TRUE(table_.Chunk(busy, "YQ=="));
  *t = 100;
  ASSERT_TRUE(table_.Finish(busy));  // any table operation sweeps
  EXPECT_FALSE(Exists("/up/idle"));
  EXPECT_TRUE(Exists("/up/busy"));
  EXPECT_EQ(table_.Chunk(idle, "YQ==").error().Text(), "upload session not found");
}

TEST_F(Uploads, ConcurrentChunksOfOneUploadNeverInterleave) {
  auto id = *table_.Start(Backend(), "s", "/up", "many", 0);
  std::string piece = tq::Base64Encode(std::string(4096, 'z'));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 16; ++k) EXPECT_TRUE(table_.Chunk(id, piece));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(table_.Finish(id));
  // Eight threads with 16 pieces of 4096 bytes give 524288 bytes; a lost or doubled piece would
  // change the length.
  EXPECT_EQ(Read("/up/many"), std::string(8 * 16 * 4096, 'z'));
}

TEST(UploadsThroughService, NeedsTheSessionManager) {
  auto svc = std::make_shared<tq::service::Service>();
  svc->MarkReady();
  // Starting needs the session manager, which was never set up here. The other three calls get as
  // far as looking up the ID and fail on that instead.
  auto r = svc->Call("SFTPUploadStart", {"s", "/tmp", "f", 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sessions service is not configured");
  EXPECT_EQ(svc->Call("SFTPUploadChunk", {"nope", "YQ=="}).error().Text(), "upload session not found");
  EXPECT_EQ(svc->Call("SFTPUploadFinish", {"nope"}).error().Text(), "upload session not found");
  EXPECT_EQ(svc->Call("SFTPUploadCancel", {"nope"}).error().Text(), "upload session not found");
}

}  // namespace
}  // namespace tq::servicetest
