/*
 * Checks that terminal recordings survive the trip to disk and back. A recorder from
 * newRecorderWithLimit writes a JSON header line and then one JSON array per event, holding time,
 * type and data; a Store on the same folder reads, lists, measures, deletes and prunes those .cast
 * files. Tests of damaged or dated files write them by hand with Spit instead of going through a
 * recorder. A limit of 0 means no limit, for recording as well as for playback and cleanup.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/strings.hpp"
#include "recording/recording.hpp"
#include "support/storage/tempdb.hpp"

namespace tq::recording {
namespace {

namespace fs = std::filesystem;

// Dereferences the result without a check, so the file has to exist.
std::string Slurp(const std::string& path) { return *ReadFile(path); }
void Spit(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}
// Splits at newlines. A final newline adds no empty entry, so a header plus three events gives 4,
// but a blank line in the middle stays as an empty string and a tail without a newline counts as a
// line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each starts with its own temporary folder. The
// "rec" folder below it is not made here: the recorder creates it, and tests that call Spit first
// must make it themselves.
class RecordingTest : public ::testing::Test {
 protected:
  std::string Dir() const { return dir.Path() + "/rec"; }
  testsupport::TempDir dir;
  // Its initializer reads dir, so dir must stay declared above it: members are initialized in
  // declaration order.
  Store store{dir.Path() + "/rec"};
};

TEST_F(RecordingTest, HeaderLayout) {
  auto r = newRecorderWithLimit(Dir(), "s1", "box — h<&>", 120, 40, 0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE((*r)->Close());
  const std::string text = Slurp(Dir() + "/s1.cast");
  auto lines = Lines(text);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(text.back(), '\n');
  // Stops before the timestamp's value, which changes from run to run; the part after it is
  // matched separately.
  const std::string want_prefix = "{\"version\":2,\"width\":120,\"height\":40,\"timestamp\":";
  EXPECT_EQ(lines[0].rfind(want_prefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(",\"title\":\"box — h<&>\",\"env\":{\"TERM\":\"xterm-256color\"}}"), std::string::npos)
      << lines[0];
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  // The mask drops the file type bits. The recorder made this folder, and only its owner may enter
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto untitled = newRecorderWithLimit(Dir(), "s2", "", 80, 24, 0);
  ASSERT_TRUE(untitled);
  // The recorder is still open here, so the header must reach the file at creation, not at Close.
  // An empty title leaves the key out altogether.
  EXPECT_EQ(Slurp(Dir() + "/s2.cast").find("title"), std::string::npos);
}

TEST_F(RecordingTest, EventsReadBackAsWritten) {
  auto r = newRecorderWithLimit(Dir(), "s1", "t", 80, 24, 0);
  ASSERT_TRUE(r);
  // Mixes an escape character, HTML characters, a line break, a byte that is not UTF-8, a quote
  // and a backslash.
  const std::string raw = "\x1b[31m<b>&\r\n\xff\"\\";
  (*r)->WriteOutput(AsBytes(raw));
  (*r)->WriteInput(AsBytes("ls\r"));
  (*r)->WriteOutput(AsBytes("ü日本"));
  EXPECT_EQ((*r)->EventCount(), 3);
  ASSERT_TRUE((*r)->Close());
  ASSERT_TRUE((*r)->Close());  // again: nothing
  (*r)->WriteOutput(AsBytes("after close"));
  EXPECT_EQ((*r)->EventCount(), 3);

  auto lines = Lines(Slurp(Dir() + "/s1.cast"));
  ASSERT_EQ(lines.size(), 4u);
  // The replacement character sits in an ordinary literal between two raw ones, because \xEF is
  // not an escape inside a raw string.
  EXPECT_NE(lines[1].find(R"("o","\u001b[31m\u003cb\u003e\u0026\r\n)" "\xEF\xBF\xBD" R"(\"\\"])"), std::string::npos)
      << lines[1];
  auto got = store.Get(" s1 ");  // blanks around the ID name the same file
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->first.Version, 2);
  EXPECT_EQ(got->first.Title, "t");
  EXPECT_EQ(got->first.Env, (std::map<std::string, std::string>{{"TERM", "xterm-256color"}}));
  ASSERT_EQ(got->second.size(), 3u);
  // Reading undoes the JSON escapes, but the \xff byte was replaced when written and stays U+FFFD.
  EXPECT_EQ(got->second[0].Data, "\x1b[31m<b>&\r\n\xEF\xBF\xBD\"\\");
  EXPECT_EQ(got->second[1].Type, "i");
  EXPECT_EQ(got->second[1].Data, "ls\r");
  EXPECT_EQ(got->second[2].Data, "ü日本");
  for (size_t i = 1; i < got->second.size(); ++i) EXPECT_GE(got->second[i].Elapsed, got->second[i - 1].Elapsed);
}

TEST_F(RecordingTest, ConcurrentWritersKeepLinesWholeAndInTimeOrder) {
  auto r = newRecorderWithLimit(Dir(), "s1", "t", 80, 24, 0);
  ASSERT_TRUE(r);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each block repeats one letter per thread, 100 to 299 times, so a mixed event would
        // reveal interleaved writes. Odd threads write input and even ones output, which makes
        // both methods compete for the file.
        std::string block(100 + i, char('a' + t));
        if (t % 2) (*r)->WriteInput(AsBytes(block));
        else (*r)->WriteOutput(AsBytes(block));
      }
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE((*r)->Close());
  auto got = store.Get("s1");
  ASSERT_TRUE(got);
  // 4 threads times 200 blocks. Playback skips broken lines without an error, so a torn line would
  // show up as a lower count.
  ASSERT_EQ(got->second.size(), 800u);
  for (size_t i = 1; i < got->second.size(); ++i) ASSERT_GE(got->second[i].Elapsed, got->second[i - 1].Elapsed);
  for (auto& e : got->second) EXPECT_EQ(e.Data.find_first_not_of(e.Data[0]), std::string::npos);
}

TEST_F(RecordingTest, TheCapStopsTheRecordingAndLeavesAValidFile) {
  auto probe = newRecorderWithLimit(Dir(), "probe", "t", 80, 24, 0);
  ASSERT_TRUE(probe);
  // The probe has the same title and size as the recordings below, and the ID is not part of the
  // header, so their headers are equally long.
  const auto headerSize = int64_t(Slurp(Dir() + "/probe.cast").size());
  // Room for the header and one short event.
  auto r = newRecorderWithLimit(Dir(), "s1", "t", 80, 24, headerSize + 40);
  ASSERT_TRUE(r);
  (*r)->WriteOutput(AsBytes("short"));
  (*r)->WriteOutput(AsBytes(std::string(100, 'x')));  // does not fit: stops
  (*r)->WriteOutput(AsBytes("s"));                    // ignored for good
  // Around "short" the line needs 15 bytes besides its time, which fits in 40; the 100-byte block
  // cannot. Dropped events are not counted.
  EXPECT_EQ((*r)->EventCount(), 1);
  // Reaching the cap is not a failure: Close still succeeds.
  EXPECT_TRUE((*r)->Close());
  auto got = store.Get("s1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->second.size(), 1u);
  EXPECT_LE(int64_t(Slurp(Dir() + "/s1.cast").size()), headerSize + 40);

  // One spare byte holds no event, so the file ends up with its header alone.
  auto none = newRecorderWithLimit(Dir(), "s2", "t", 80, 24, headerSize + 1);
  (*none)->WriteOutput(AsBytes("x"));
  EXPECT_TRUE((*none)->Close());
  EXPECT_EQ((*none)->EventCount(), 0);
  EXPECT_EQ(Lines(Slurp(Dir() + "/s2.cast")).size(), 1u);
}

TEST_F(RecordingTest, ACutFileListsAndPlaysUpToItsLastWholeLine) {
  auto r = newRecorderWithLimit(Dir(), "s1", "t", 80, 24, 0);
  (*r)->WriteOutput(AsBytes("one"));
  (*r)->WriteOutput(AsBytes("two"));
  ASSERT_TRUE((*r)->Close());
  std::string text = Slurp(Dir() + "/s1.cast");
  auto lines = Lines(text);
  // lines[2] is the second event, after the header and the first. Skipping "[" lets stod read the
  // time and stop at the comma.
  const double lastWhole = std::stod(lines[2].substr(1));
  // A crash in the middle of the third event line.
  Spit(Dir() + "/s1.cast", text + "[9.5,\"o\",\"thr");
  auto got = store.Get("s1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->second.size(), 2u);
  EXPECT_EQ(got->second[1].Data, "two");
  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_DOUBLE_EQ((*list)[0].Duration, lastWhole);
  // Size covers the whole file, including the 13 bytes of the cut line, though Duration ignores
  // that line.
  EXPECT_EQ((*list)[0].Size, int64_t(text.size() + 13));
  // Cut inside the header: playback refuses it, the listing leaves it out.
  Spit(Dir() + "/s2.cast", "{\"version\":2,\"wid");
  EXPECT_EQ(store.Get("s2").error().Text().rfind("recording: invalid header: ", 0), 0u);
  EXPECT_EQ(store.List()->size(), 1u);
  Spit(Dir() + "/s3.cast", "");
  EXPECT_EQ(store.Get("s3").error().Text(), "recording: empty file");
}

TEST_F(RecordingTest, PlaybackSkipsBrokenLinesAndListingStopsAtThem) {
  // No recorder has run in this test, so the folder must be made before Spit can write into it.
  ASSERT_TRUE(MkdirAll(Dir(), 0700));
  Spit(Dir() + "/a.cast",
       "{\"version\":7,\"width\":1,\"height\":2,\"timestamp\":0}\r\n"
       "[1.5,\"o\",\"x\"]\n"
       "\n"
       "[1,\"o\"]\n"
       "[2,\"o\",3]\n"
       "not json\n"
       "[4,\"z\",\"kept\"]\n");
  auto got = store.Get("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.Version, 7);
  // Kept are the events at 1.5 and 4. The blank line, the array of two, the one with a number as
  // data and the text that is not JSON are passed over. The header's version 7 is accepted too.
  ASSERT_EQ(got->second.size(), 2u);
  EXPECT_EQ(got->second[1].Type, "z");  // types are not checked
  auto list = store.List();
  ASSERT_EQ(list->size(), 1u);
  // The listing is looser than playback about a line's shape: it takes the time 2 from [2,"o",3],
  // which playback drops, and it never gets to the event at 4.
  EXPECT_DOUBLE_EQ((*list)[0].Duration, 2);  // stops at "not json"
  EXPECT_EQ((*list)[0].CreatedAt, Time::FromUnix(0));

  // Blank lines are skipped among events only; the first line must be the header.
  Spit(Dir() + "/blank.cast", "\n[1,\"o\",\"x\"]\n");
  EXPECT_EQ(store.Get("blank").error().Text().rfind("recording: invalid header: ", 0), 0u);
}

TEST_F(RecordingTest, IDsAndLimits) {
  // An ID has to be a plain file name, so blanks, dot names and both kinds of slash are refused,
  // for deletion as well as for playback.
  for (const char* bad : {"", "  ", ".", "..", "a/b", "a\\b", "../x"}) {
    EXPECT_EQ(store.Get(bad).error().Text(), "recording: invalid recording ID") << bad;
    EXPECT_EQ(store.Delete(bad).error().Text(), "recording: invalid recording ID") << bad;
  }
  auto r = newRecorderWithLimit(Dir(), "s1", "t", 80, 24, 0);
  (*r)->WriteOutput(AsBytes(std::string(1000, 'x')));
  ASSERT_TRUE((*r)->Close());
  EXPECT_EQ(store.getWithLimit("s1", 100).error().Text(), "recording: file is too large for playback (max 100 bytes)");
  EXPECT_TRUE(store.getWithLimit("s1", 0));
  // "missing" is a well-formed ID, so the error comes from looking up the file.
  EXPECT_EQ(store.Get("missing").error().Text().rfind("recording: failed to stat file: ", 0), 0u);
  // A line longer than 8 MiB ends playback with an error.
  std::string big = Slurp(Dir() + "/s1.cast") + "[1,\"o\",\"" + std::string(kMaxLineBytes + 10, 'y') + "\"]\n";
  Spit(Dir() + "/big.cast", big);
  // Unlike a malformed line, an overlong one is not skipped: the whole call fails.
  EXPECT_EQ(store.getWithLimit("big", 0).error().Text().rfind("recording: failed to scan events: ", 0), 0u);
  ASSERT_TRUE(store.Delete("s1"));
  EXPECT_EQ(store.Delete("s1").error().Text().rfind("recording: failed to delete: ", 0), 0u);
}

TEST_F(RecordingTest, StorageInfoAndCleanup) {
  ASSERT_TRUE(MkdirAll(Dir(), 0700));
  const int64_t now = Time::Now().Unix();
  // Oldest to newest: 10 days, 5 days, 1 day, now.
  const std::pair<const char*, int64_t> recs[] = {{"d10", now - 10 * 86400}, {"d5", now - 5 * 86400},
                                                  {"d1", now - 86400}, {"d0", now}};
  // The ID appears only in the file name and the timestamps have equally many digits, so the four
  // files are the same size and the sums below can use one of them.
  for (auto& [id, ts] : recs) {
    Spit(Dir() + "/" + id + ".cast", "{\"version\":2,\"width\":80,\"height\":24,\"timestamp\":" + std::to_string(ts) +
                                         "}\n[1,\"o\",\"" + std::string(100, 'x') + "\"]\n");
  }
  fs::create_directory(Dir() + "/folder.cast");  // not a file: ignored
  Spit(Dir() + "/notes.txt", "x");
  auto info = store.GetStorageInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Count, 4);
  const int64_t each = int64_t(fs::file_size(Dir() + "/d0.cast"));
  EXPECT_EQ(info->TotalBytes, 4 * each);
  EXPECT_EQ(info->OldestCreatedAt->Unix(), now - 10 * 86400);
  EXPECT_EQ(info->NewestCreatedAt->Unix(), now);
  // 250 MiB, that is 250 * 1024 * 1024.
  EXPECT_EQ(ToJSON(*info)["maxRecordingBytes"], 262144000);
  auto list = store.List();
  // The list runs from newest to oldest.
  EXPECT_EQ((*list)[0].ID, "d0");
  EXPECT_EQ((*list)[3].ID, "d10");

  // With both limits at 0 neither rule applies and nothing is deleted.
  auto none = store.Cleanup(0, 0);
  EXPECT_EQ(none->Deleted, 0);
  EXPECT_EQ(none->FreedBytes, 0);
  // Age first (d10 goes), then size: the oldest left go until the rest fit.
  auto res = store.Cleanup(7, 2 * each);
  ASSERT_TRUE(res);
  // Dropping d10 for its age leaves 3 * each, still above 2 * each, so d5 goes as well and d1 and
  // d0 remain.
  EXPECT_EQ(res->Deleted, 2);
  EXPECT_EQ(res->FreedBytes, 2 * each);
  list = store.List();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "d1");
  EXPECT_TRUE(store.Cleanup(1000000000000LL, 0));  // no overflow
  // This folder was never created; that counts as an empty store, not an error, and the JSON omits
  // the missing date.
  auto empty = Store(dir.Path() + "/fresh").GetStorageInfo();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Count, 0);
  EXPECT_FALSE(empty->OldestCreatedAt.has_value());
  EXPECT_FALSE(ToJSON(*empty).contains("oldestCreatedAt"));
}

TEST_F(RecordingTest, RandomBytesReadBackAsTheirValidUTF8Form) {
  auto r = newRecorderWithLimit(Dir(), "s1", "t", 80, 24, 0);
  ASSERT_TRUE(r);
  // The fixed seed repeats the same blocks on every run.
  std::mt19937 rng(7);
  std::vector<std::string> blocks;
  for (int i = 0; i < 300; ++i) {
    std::string b(rng() % 64, '\0');
    // About one byte in four is arbitrary. The rest come from the literal's 11 characters plus its
    // closing zero byte, which is why the modulus is 12. Multibyte characters are picked byte by
    // byte, so many sequences come out broken.
    for (auto& c : b) c = char(rng() % 4 == 0 ? rng() % 256 : "a<\"\\\x1b\n\xc3\xa9\xe6\x97\xa5"[rng() % 12]);
    blocks.push_back(b);
    (*r)->WriteOutput(AsBytes(b));
  }
  ASSERT_TRUE((*r)->Close());
  auto got = store.Get("s1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->second.size(), blocks.size());
  // Blocks are cleaned one at a time: a character split across two writes is not joined again.
  for (size_t i = 0; i < blocks.size(); ++i) EXPECT_EQ(got->second[i].Data, ToValidUTF8(blocks[i])) << i;
  // Every line is valid UTF-8 with no raw control character or "<".
  for (auto& line : Lines(Slurp(Dir() + "/s1.cast"))) {
    EXPECT_TRUE(IsValidUTF8(line));
    // The loop variable is unsigned because a signed char would make the bytes of multibyte
    // characters negative and fail the check.
    for (unsigned char c : line) ASSERT_TRUE(c >= 0x20) << line;
  }
}

TEST(ElapsedText, ShortestForm) {
  testsupport::TempDir dir;
  auto r = newRecorderWithLimit(dir.Path(), "x", "", 1, 1, 0);
  ASSERT_TRUE(r);
  // The number text reads back to the double the event holds.
  (*r)->WriteOutput(AsBytes("a"));
  ASSERT_TRUE((*r)->Close());
  auto lines = Lines(*ReadFile(dir.Path() + "/x.cast"));
  const std::string num = lines[1].substr(1, lines[1].find(',') - 1);
  // An event this soon after the start has a tiny time, which default formatting could turn into
  // something like 1e-05.
  EXPECT_EQ(num.find('e'), std::string::npos) << num;
  auto got = Store(dir.Path()).Get("x");
  // to_string prints six decimals, so the two values are compared to that precision.
  EXPECT_EQ(std::to_string(got->second[0].Elapsed), std::to_string(std::stod(num)));
}

}  // namespace
}  // namespace tq::recording
