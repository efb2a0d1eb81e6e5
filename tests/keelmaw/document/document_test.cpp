/*
 * Runs Document against real temporary files and checks its model of editing: a byte changed in
 * memory sits in an overlay above the file, and a read merges the overlay with the bytes on disk
 * at that moment. An edit of n bytes adds n history records, which Undo and Redo move one at a
 * time between two stacks. Most tests open a file whose byte values equal their offsets, so an
 * expected value can be read off its position. The later tests change, shrink, remove or enlarge
 * the file under an open document, then bound the memory that edits cost.
 */
#include "keelmaw/document/document.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keelmaw/document/temp_file.hpp"

namespace tq::keelmaw::document {
namespace {

using testing::Iota;
using testing::TempDir;

// Extreme offsets for the range tables. Adding a length to a start near these limits would
// overflow int64_t, which is undefined behaviour, so a bounds check has to reject them without
// forming the sum.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A failed open is recorded without ending the test and yields null, while the tests use the
// result unchecked. Documents opened under the same name in one directory share a path.
std::shared_ptr<Document> OpenBytes(const TempDir& dir, const std::vector<uint8_t>& bytes,
                                    const std::string& name = "f.bin") {
  auto doc = Document::Open(dir.Write(name, bytes));
  EXPECT_TRUE(doc.has_value()) << doc.error().Text();
  return doc ? *doc : nullptr;
}

// Reads every byte through Range, so overlay bytes are included. A failed read gives an empty
// result, which also makes the caller's comparison fail for any non-empty document.
Bytes All(const Document& d) {
  auto r = d.Range(0, d.Size());
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r ? *r : Bytes{};
}

// Changes bytes in place behind the document's back. Without O_TRUNC the rest of the file and its
// length stay as they were. The return type must be void because ASSERT macros return from the
// function that holds them.
void Overwrite(const std::string& path, int64_t off, const std::vector<uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off), ssize_t(bytes.size()));
  ::close(fd);
}

// Both slash styles separate components, even mixed in one path, and trailing separators are
// dropped before the last component is taken. A bare drive prefix counts as an empty path and
// gives ".", while a path made only of slashes gives a single slash.
TEST(BaseName, Table) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/tmp/a/file.bin", "file.bin"}, {"C:\\Users\\x\\dump.img", "dump.img"}, {"dir/sub\\mixed.dat", "mixed.dat"},
      {"plain", "plain"},              {"/tmp/dir/", "dir"},                  {"C:", "."},
      {"", "."},                       {"///", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(BaseName(c.path), c.want) << c.path;
}

TEST(DocumentOpen, ErrorsAndMetadata) {
  TempDir dir;
  auto missing = Document::Open(dir.Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "stat " + dir.Path("nope") + ": no such file or directory");

  // An empty name resolves to the temporary directory itself, which exists, so this reaches the
  // directory check and not the missing-file error above.
  auto d = Document::Open(dir.Path(""));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "document path is a directory");

  auto doc = OpenBytes(dir, Iota(10), "sample.bin");
  EXPECT_EQ(doc->Name(), "sample.bin");
  EXPECT_EQ(doc->Path(), dir.Path("sample.bin"));
  EXPECT_EQ(doc->Size(), 10);
  EXPECT_FALSE(doc->IsDirty());
  EXPECT_EQ(doc->HistoryLen(), 0);
  EXPECT_EQ(doc->RedoLen(), 0);
}

TEST(DocumentOpen, EmptyFile) {
  TempDir dir;
  auto doc = OpenBytes(dir, {});
  EXPECT_EQ(doc->Size(), 0);
  // With size 0, offset 0 is the end of the file: no byte can be read there, yet it is a valid
  // start for a range, which comes back empty.
  EXPECT_EQ(doc->At(0).error().Text(), "offset out of range");
  auto r = doc->Range(0, 10);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
  int calls = 0;
  // A negative length means "to the end". With nothing to walk, the callback is not called even
  // once and the walk still succeeds.
  EXPECT_TRUE(doc->ForEachChunk(0, -1, [&](int64_t, std::span<const uint8_t>) {
    ++calls;
    return Ok();
  }));
  EXPECT_EQ(calls, 0);
}

// Range is strict about its start and lenient about its length. The start may equal the size but
// not pass it, and a negative length is an error, while a length that is too long is cut at the
// end: start 98 with length 100 gives the 2 bytes 98 and 99.
TEST(DocumentRead, RangeTable) {
  TempDir dir;
  auto doc = OpenBytes(dir, Iota(100));
  struct Case {
    int64_t start, length;
    const char* err;  // empty: success
    size_t want_len;
  } cases[] = {
      {100, 5, "", 0},   {101, 0, "range start out of bounds", 0}, {-1, 1, "range start out of bounds", 0},
      {kMin, 1, "range start out of bounds", 0},                    {kMax, kMax, "range start out of bounds", 0},
      {0, -1, "negative range", 0},                                 {100, -1, "negative range", 0},
      {98, 100, "", 2},  {0, 0, "", 0},                            {0, kMax, "", 100},
      {50, kMax, "", 50}, {10, 5, "", 5},
  };
  for (const auto& c : cases) {
    auto r = doc->Range(c.start, c.length);
    if (*c.err) {
      ASSERT_FALSE(r.has_value()) << c.start << "," << c.length;
      EXPECT_EQ(r.error().Text(), c.err) << c.start << "," << c.length;
    } else {
      ASSERT_TRUE(r.has_value()) << c.start << "," << c.length << ": " << r.error().Text();
      ASSERT_EQ(r->size(), c.want_len);
      // The file holds its own offsets, so this catches a result of the right length taken from
      // the wrong place.
      for (size_t i = 0; i < r->size(); ++i) EXPECT_EQ((*r)[i], uint8_t(c.start + int64_t(i)));
    }
  }
  // Single-byte access needs an offset below the size, so 100 is refused here although Range
  // accepts it as a start. Set therefore cannot extend the document, and a refused Set leaves no
  // history record.
  for (int64_t off : {int64_t(-1), int64_t(100), kMax, kMin}) {
    EXPECT_EQ(doc->At(off).error().Text(), "offset out of range") << off;
    EXPECT_EQ(doc->Set(off, 1).error().Text(), "offset out of range") << off;
  }
  EXPECT_EQ(doc->HistoryLen(), 0);
}

TEST(DocumentEdit, SetTracksFileNotPreviousByte) {
  TempDir dir;
  auto doc = OpenBytes(dir, Iota(16));
  // Set returns the working byte it replaced: first the file's 3, then the 0xAA from the edit
  // before.
  EXPECT_EQ(doc->Set(3, 0xAA).value(), 3);
  EXPECT_TRUE(doc->IsDirty());
  // Writing the file's own value back removes the overlay entry, so the document is clean again.
  // History still grows to 2, which shows that dirtiness comes from the overlay and not from the
  // number of edits.
  EXPECT_EQ(doc->Set(3, 3).value(), 0xAA);
  EXPECT_FALSE(doc->IsDirty());
  EXPECT_TRUE(doc->Patches().empty());
  EXPECT_EQ(doc->HistoryLen(), 2);

  // Writing the byte that is already there still records and empties redo.
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(doc->RedoLen(), 1);
  EXPECT_EQ(doc->Set(5, 5).value(), 5);
  EXPECT_EQ(doc->HistoryLen(), 2);
  EXPECT_EQ(doc->RedoLen(), 0);
  // The fields are offset, old byte, new byte and kind. Old and new are equal here because the
  // write changed nothing.
  EXPECT_EQ(doc->LastEdit(), (EditOp{5, 5, 5, "set"}));

  // The result of Range and Patches belongs to the caller.
  auto snap = doc->Range(0, 16).value();
  auto patches = doc->Patches();
  // The undo above brought 0xAA back at offset 3. The write at offset 5 matched the file, so it
  // has a history record but no patch.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches.at(3), 0xAA);
  ASSERT_TRUE(doc->Set(3, 0x11));
  EXPECT_EQ(snap[3], 0xAA);
  EXPECT_EQ(patches.at(3), 0xAA);
  patches[7] = 1;
  EXPECT_EQ(doc->At(7).value(), 7);
}

TEST(DocumentEdit, FillUndoRedo) {
  TempDir dir;
  auto doc = OpenBytes(dir, Iota(32));
  // Records four single-byte edits in ascending order, offsets 10 to 13. Undo takes the newest
  // record first, so it restores 13 and leaves 12 filled.
  ASSERT_TRUE(doc->Fill(10, 4, 0x41));
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(doc->At(13).value(), 13);
  EXPECT_EQ(doc->At(12).value(), 0x41);
  EXPECT_EQ(doc->HistoryLen(), 3);
  EXPECT_EQ(doc->RedoLen(), 1);
  EXPECT_EQ(doc->NextRedo(), (EditOp{13, 13, 0x41, "fill"}));
  ASSERT_TRUE(doc->Undo());
  ASSERT_TRUE(doc->Redo());
  EXPECT_EQ(doc->At(12).value(), 0x41);
  EXPECT_EQ(doc->At(13).value(), 13);
  EXPECT_EQ(doc->HistoryLen(), 3);
  EXPECT_EQ(doc->RedoLen(), 1);

  // A fill over bytes that already hold the value keeps no overlay entry.
  ASSERT_TRUE(doc->Fill(20, 1, 20));
  EXPECT_EQ(doc->RedoLen(), 0);
  EXPECT_EQ(doc->Patches().count(20), 0u);

  while (doc->Undo()) {
  }
  EXPECT_FALSE(doc->IsDirty());
  // Three records remain from the first fill and one from the fill at 20. The record for offset 13
  // was lost when that later fill emptied redo, so redoing everything below leaves 13 at its file
  // value.
  EXPECT_EQ(doc->RedoLen(), 4);
  while (doc->Redo()) {
  }
  EXPECT_EQ(doc->HistoryLen(), 4);
  EXPECT_EQ(doc->Range(10, 4).value(), (Bytes{0x41, 0x41, 0x41, 13}));
}

// Unlike Range, edits do not cut a long length: the whole range must fit in the file. An empty
// range at the very end is allowed. In the case {2, kMax - 1} the sum would be kMax + 1, one past
// what int64_t can hold.
TEST(DocumentEdit, RangeChecksTable) {
  TempDir dir;
  auto doc = OpenBytes(dir, Iota(64));
  const int64_t size = 64;
  struct Case {
    int64_t start, length;
    bool ok;
  } cases[] = {
      {0, 0, true},       {size, 0, true},     {size - 1, 1, true},  {0, size, true},
      {size - 1, 2, false}, {-1, 1, false},    {0, -1, false},       {size + 1, 0, false},
      {1, kMax, false},   {kMax, 1, false},    {kMax, kMax, false},  {kMin, kMax, false},
      {2, kMax - 1, false},
  };
  const uint8_t key[] = {1};
  for (const auto& c : cases) {
    auto f = doc->Fill(c.start, c.length, 0);
    auto x = doc->XOR(c.start, c.length, key);
    // The destination is fixed at 0, where any length that fits the source also fits, so the
    // source range alone decides the outcome.
    auto cs = doc->Copy(c.start, c.length, 0);
    auto cd = doc->Copy(0, c.length < 0 || c.length > size ? c.length : 0, c.start);
    EXPECT_EQ(f.has_value(), c.ok) << c.start << "," << c.length;
    EXPECT_EQ(x.has_value(), c.ok) << c.start << "," << c.length;
    EXPECT_EQ(cs.has_value(), c.ok) << c.start << "," << c.length;
    if (!c.ok) {
      // Huge lengths such as kMax get this text and not the one about the size limit, so the
      // bounds check comes before the limit check.
      EXPECT_EQ(f.error().Text(), "fill range invalid");
      EXPECT_EQ(x.error().Text(), "xor range invalid");
      EXPECT_EQ(cs.error().Text(), "copy source range invalid");
    }
    (void)cd;
  }
  // Both ranges bad: the source is named.
  EXPECT_EQ(doc->Copy(-1, 4, 100).error().Text(), "copy source range invalid");
  // The source 0 to 3 is fine, but the destination would end at 61 + 4 = 65, one past the 64-byte
  // file.
  EXPECT_EQ(doc->Copy(0, 4, 61).error().Text(), "copy destination range invalid");
  // An empty key wins over a bad range.
  EXPECT_EQ(doc->XOR(-5, 3, {}).error().Text(), "empty key");
}

// An edit of length 0 counts as an edit: it succeeds and discards redo even though it changes no
// byte.
TEST(DocumentEdit, EmptyEditsEmptyRedo) {
  TempDir dir;
  auto doc = OpenBytes(dir, Iota(8));
  const uint8_t key[] = {7};
  auto edits = std::vector<std::function<Status()>>{
      [&] { return doc->Fill(0, 0, 9); },
      [&] { return doc->Fill(8, 0, 9); },
      [&] { return doc->XOR(3, 0, key); },
      [&] { return doc->Copy(8, 0, 0); },
  };
  for (auto& edit : edits) {
    // Set followed by Undo leaves exactly one redo record on a clean document, so each edit in the
    // list starts from the same state.
    ASSERT_TRUE(doc->Set(1, 0xEE));
    ASSERT_TRUE(doc->Undo());
    ASSERT_EQ(doc->RedoLen(), 1);
    ASSERT_TRUE(edit());
    EXPECT_EQ(doc->RedoLen(), 0);
    EXPECT_FALSE(doc->IsDirty());
  }
}

TEST(DocumentEdit, XorRepeatsKeyOverWorkingBytes) {
  TempDir dir;
  auto doc = OpenBytes(dir, Iota(8));
  const uint8_t key[] = {1, 2};
  // Byte i of the range is combined with key[i % 2], so offset 4 wraps round to the first key byte
  // and becomes 4 ^ 1. Offsets 5 to 7 lie outside the range.
  ASSERT_TRUE(doc->XOR(0, 5, key));
  EXPECT_EQ(doc->Range(0, 8).value(), (Bytes{0 ^ 1, 1 ^ 2, 2 ^ 1, 3 ^ 2, 4 ^ 1, 5, 6, 7}));
  // XOR reads the working bytes, not the file's, so the same key applied twice cancels out. The
  // overlay empties while both passes stay in history, 5 records each.
  ASSERT_TRUE(doc->XOR(0, 5, key));
  EXPECT_EQ(All(*doc), Iota(8));
  EXPECT_FALSE(doc->IsDirty());
  EXPECT_EQ(doc->HistoryLen(), 10);
  EXPECT_EQ(doc->LastEdit()->Kind, "xor");
}

// The result must be as if the whole source had been read before the first write. With {0, 8, 4},
// a plain ascending copy would read offset 4 after overwriting it, and offset 8 would get the byte
// from offset 0 instead of 4.
TEST(DocumentEdit, CopyOverlapsBothWays) {
  TempDir dir;
  struct Case {
    int64_t src, len, dst;
  } cases[] = {{0, 8, 4}, {4, 8, 0}, {2, 9, 3}, {3, 9, 2}, {0, 12, 0}, {0, 5, 7}};
  for (const auto& c : cases) {
    auto doc = OpenBytes(dir, Iota(12));
    ASSERT_TRUE(doc->Set(c.src, 0xF0));  // the source is read with edits applied
    Bytes want = All(*doc);
    // The separate buffer gives the model this read-then-write meaning whichever way the ranges
    // overlap.
    Bytes tmp(want.begin() + c.src, want.begin() + c.src + c.len);
    std::copy(tmp.begin(), tmp.end(), want.begin() + c.dst);
    ASSERT_TRUE(doc->Copy(c.src, c.len, c.dst));
    EXPECT_EQ(All(*doc), want) << c.src << "," << c.len << "," << c.dst;
    // One record for the Set plus one for each copied byte. Bytes copied onto themselves, as in
    // {0, 12, 0}, are recorded too.
    EXPECT_EQ(doc->HistoryLen(), 1 + c.len);
    // Undoes just the copy, so the earlier Set must still be in place afterwards.
    for (int64_t i = 0; i < c.len; ++i) ASSERT_TRUE(doc->Undo());
    Bytes before = Iota(12);
    before[size_t(c.src)] = 0xF0;
    EXPECT_EQ(All(*doc), before);
  }
  auto doc = OpenBytes(dir, Iota(12));
  ASSERT_TRUE(doc->Copy(0, 8, 4));
  EXPECT_EQ(doc->Range(4, 8).value(), (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(DocumentEdit, RevertClearsEverything) {
  TempDir dir;
  auto doc = OpenBytes(dir, Iota(8));
  ASSERT_TRUE(doc->Fill(0, 8, 0xFF));
  // Leaves 7 history records and 1 redo record, so Revert has both stacks as well as the overlay
  // to clear.
  ASSERT_TRUE(doc->Undo());
  doc->Revert();
  EXPECT_FALSE(doc->IsDirty());
  EXPECT_EQ(doc->HistoryLen(), 0);
  EXPECT_EQ(doc->RedoLen(), 0);
  EXPECT_FALSE(doc->Undo());
  EXPECT_FALSE(doc->Redo());
  EXPECT_EQ(All(*doc), Iota(8));
}

TEST(DocumentEdit, OversizedEditRefused) {
  TempDir dir;
  std::string path = dir.Path("big.bin");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file without writing data. The 10 spare bytes keep each range below inside the
  // file, the furthest being the copy that ends at kMaxEditLength + 6, so the length limit is the
  // only reason left to refuse.
  ASSERT_EQ(::ftruncate(fd, kMaxEditLength + 10), 0);
  ::close(fd);
  auto doc = Document::Open(path).value();
  const uint8_t key[] = {1};
  EXPECT_EQ(doc->Fill(0, kMaxEditLength + 1, 1).error().Text(), "fill range exceeds 256 MiB limit");
  EXPECT_EQ(doc->XOR(1, kMaxEditLength + 1, key).error().Text(), "xor range exceeds 256 MiB limit");
  EXPECT_EQ(doc->Copy(0, kMaxEditLength + 1, 5).error().Text(), "copy source range exceeds 256 MiB limit");
  EXPECT_EQ(doc->HistoryLen(), 0);
  EXPECT_FALSE(doc->IsDirty());
}

// Chunks are at most 65536 bytes and are counted from the start offset, not aligned to the file.
// From 10 they begin at 10, 65546 and 131082, and the last holds 150000 - 131082 = 18918 bytes. A
// negative start is treated as 0, and a start past the end walks nothing, where Range would report
// an error.
TEST(DocumentChunks, WalkTable) {
  TempDir dir;
  auto doc = OpenBytes(dir, std::vector<uint8_t>(150000, 0x5A));
  struct Chunk {
    int64_t off;
    size_t len;
    bool operator==(const Chunk&) const = default;
  };
  struct Case {
    int64_t start, length;
    std::vector<Chunk> want;
  } cases[] = {
      {-5, -1, {{0, 65536}, {65536, 65536}, {131072, 18928}}},
      {100, 50, {{100, 50}}},
      {0, 65536, {{0, 65536}}},
      {149999, -1, {{149999, 1}}},
      {150000, -1, {}},
      {200000, 10, {}},
      {100, 0, {}},
      {140000, 20000, {{140000, 10000}}},  // past the end: to the end
      {kMax, kMax, {}},
      {10, kMax, {{10, 65536}, {65546, 65536}, {131082, 18918}}},
  };
  for (const auto& c : cases) {
    std::vector<Chunk> got;
    ASSERT_TRUE(doc->ForEachChunk(c.start, c.length, [&](int64_t off, std::span<const uint8_t> b) {
      got.push_back({off, b.size()});
      return Ok();
    }));
    EXPECT_EQ(got, c.want) << c.start << "," << c.length;
  }
  int calls = 0;
  // A failure returned by the callback ends the walk at once and is handed back unchanged, so the
  // other two chunks are not visited.
  auto st = doc->ForEachChunk(0, -1, [&](int64_t, std::span<const uint8_t>) {
    ++calls;
    return Status(Fail("stop here"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "stop here");
  EXPECT_EQ(calls, 1);
}

TEST(DocumentChunks, EditsShowInEveryReaderAndBetweenChunks) {
  TempDir dir;
  auto doc = OpenBytes(dir, std::vector<uint8_t>(200000, 0));
  ASSERT_TRUE(doc->Set(70000, 0x99));
  EXPECT_EQ(doc->At(70000).value(), 0x99);
  EXPECT_EQ(doc->Range(69999, 2).value(), (Bytes{0, 0x99}));
  // The callback edits the document: no lock is held across it, and the
  // edit shows in the next chunk.
  std::vector<uint8_t> seen;
  ASSERT_TRUE(doc->ForEachChunk(0, -1, [&](int64_t off, std::span<const uint8_t> b) {
    if (off == 0) {
      EXPECT_TRUE(doc->Set(140000, 0x77));
      EXPECT_EQ(b[0], 0);
    }
    // The span is indexed from the start of its chunk, so the chunk offset is subtracted. The 0x77
    // in the next check was written during the first chunk, so a walk that took a snapshot at the
    // start would show 0 there.
    if (off == 65536) seen.push_back(b[70000 - 65536]);
    if (off == 131072) seen.push_back(b[140000 - 131072]);
    return Ok();
  }));
  EXPECT_EQ(seen, (std::vector<uint8_t>{0x99, 0x77}));
}

// Edits hold the lock for their whole run: a reader sees a fill either
// entirely or not at all, and walks run beside edits without deadlock.
TEST(DocumentConcurrency, ReadersSeeWholeEdits) {
  TempDir dir;
  auto doc = OpenBytes(dir, std::vector<uint8_t>(300000, 0));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = doc->Range(1000, 200000);
        if (!r) continue;
        // The range read is exactly the range filled. Consecutive fills use different values and
        // none uses the file's 0, so two different bytes in one result mean the read caught an
        // edit halfway.
        for (uint8_t b : *r)
          if (b != (*r)[0]) {
            ++torn;
            break;
          }
        (void)doc->ForEachChunk(0, -1, [](int64_t, std::span<const uint8_t>) { return Ok(); });
        (void)doc->HistoryLen();
      }
    });
  }
  for (int i = 0; i < 60; ++i) {
    ASSERT_TRUE(doc->Fill(1000, 200000, uint8_t(i + 1)));
    // Reverting now and then makes readers also meet the jump back to zeros, and keeps history to
    // at most three fills of 200000 records.
    if (i % 3 == 0) doc->Revert();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(DocumentFile, ChangesOnDiskShowInLaterReads) {
  TempDir dir;
  std::string path = dir.Write("live.bin", Iota(16));
  auto doc = Document::Open(path).value();
  // Records 2 as the old byte at this offset. The undo further down restores that recorded value,
  // not whatever the file holds by then.
  ASSERT_TRUE(doc->Set(2, 0xAB));
  Overwrite(path, 0, {0xC0, 0xC1, 0xC2, 0xC3});
  // Unedited bytes follow the file; the edited one keeps its overlay byte.
  EXPECT_EQ(doc->Range(0, 4).value(), (Bytes{0xC0, 0xC1, 0xAB, 0xC3}));
  // Writes compare with the file as it is now.
  ASSERT_TRUE(doc->Set(1, 0xC1));
  EXPECT_EQ(doc->Patches().count(1), 0u);
  ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(doc->At(1).value(), 0xC1);  // old working byte was the file's new byte
  ASSERT_TRUE(doc->Undo());             // restores 0x02: now differs from the file
  EXPECT_EQ(doc->At(2).value(), 2);
  EXPECT_EQ(doc->Patches().at(2), 2);

  // A grown file: the size stays, the new bytes are never read.
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ::close(fd);
  }
  EXPECT_EQ(doc->Size(), 16);
  // The size was fixed at open, so the range is cut at 16 and gives 4 bytes although the file now
  // has 20.
  EXPECT_EQ(doc->Range(12, 100).value().size(), 4u);

  // A shrunk file: bytes past its new end read as 0, edits still apply.
  ASSERT_EQ(::truncate(path.c_str(), 6), 0);
  ASSERT_TRUE(doc->Set(10, 0x5E));
  Bytes all = All(*doc);
  // Offsets 0 to 5 still exist in the file, with the overlay's 2 at offset 2. Beyond them the
  // missing bytes read as 0, except for the edit at 10.
  EXPECT_EQ(all, (Bytes{0xC0, 0xC1, 2, 0xC3, 4, 5, 0, 0, 0, 0, 0x5E, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(doc->Fill(8, 8, 0));  // zero is now the file's byte there
  EXPECT_EQ(doc->Patches().count(10), 0u);
}

TEST(DocumentFile, UndoRedoKeepRecordWhenFileUnreadable) {
  TempDir dir;
  std::string path = dir.Write("gone.bin", Iota(8));
  auto doc = Document::Open(path).value();
  ASSERT_TRUE(doc->Fill(0, 3, 0xEE));
  ASSERT_TRUE(doc->Undo());
  std::string saved = path + ".keep";
  ASSERT_EQ(::rename(path.c_str(), saved.c_str()), 0);

  // Both stacks hold a record, so these fail because of the missing file and not for want of work.
  // Neither record is lost, as the counts below show.
  EXPECT_FALSE(doc->Undo());
  EXPECT_FALSE(doc->Redo());
  EXPECT_EQ(doc->HistoryLen(), 2);
  EXPECT_EQ(doc->RedoLen(), 1);
  EXPECT_EQ(doc->At(1).value(), 0xEE);  // overlay byte, no file read
  auto r = doc->Range(0, 4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "open " + path + ": no such file or directory");
  auto s = doc->Set(5, 1);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), r.error().Text());
  // A failed edit changes nothing: it adds no history and, unlike a successful one, leaves redo
  // intact.
  EXPECT_FALSE(doc->Fill(0, 2, 1).has_value());
  EXPECT_EQ(doc->HistoryLen(), 2);
  EXPECT_EQ(doc->RedoLen(), 1);

  ASSERT_EQ(::rename(saved.c_str(), path.c_str()), 0);
  // Once the file is back, the record kept through the failed attempts can be applied, here for
  // offset 2.
  ASSERT_TRUE(doc->Redo());
  EXPECT_EQ(doc->Range(0, 4).value(), (Bytes{0xEE, 0xEE, 0xEE, 3}));
  while (doc->Undo()) {
  }
  EXPECT_FALSE(doc->IsDirty());
  EXPECT_EQ(doc->RedoLen(), 3);
}

// A sparse file of several GiB: opening, reading at the far end and editing
// there touch only the bytes asked for.
TEST(DocumentFile, HugeSparseFile) {
  TempDir dir;
  std::string path = dir.Path("sparse.img");
  // 6 GiB lies beyond what 32 bits can address, so an offset narrowed anywhere on the way would
  // hit the wrong byte. The fill below starts at exactly 2^32, which would narrow to 0.
  const int64_t size = int64_t(6) << 30;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  Overwrite(path, size - 4, {1, 2, 3, 4});
  Overwrite(path, int64_t(5) << 30, {0xAA});

  auto doc = Document::Open(path).value();
  EXPECT_EQ(doc->Size(), size);
  EXPECT_EQ(doc->At(size - 1).value(), 4);
  EXPECT_EQ(doc->Range(size - 6, 100).value(), (Bytes{0, 0, 1, 2, 3, 4}));
  EXPECT_EQ(doc->At(int64_t(5) << 30).value(), 0xAA);

  ASSERT_TRUE(doc->Set(size - 1, 0x40));
  const int64_t fill_at = int64_t(4) << 30;
  const int64_t fill_len = int64_t(100) << 20;
  ASSERT_TRUE(doc->Fill(fill_at, fill_len, 0x41));
  EXPECT_EQ(doc->HistoryLen(), fill_len + 1);
  // One value over bytes that all differ from it: a handful of bytes of
  // bookkeeping per page, not per byte.
  EXPECT_LT(doc->MemoryUsage(), size_t(fill_len / 32));
  EXPECT_EQ(doc->Range(fill_at - 1, 3).value(), (Bytes{0, 0x41, 0x41}));
  EXPECT_EQ(doc->At(fill_at + fill_len).value(), 0);
  EXPECT_EQ(doc->PatchCount(), fill_len + 1);

  // Peels the fill back from its end: the last 1000 bytes return to 0, and the byte just before
  // them keeps 0x41. Memory must stay within the same bound with the fill partly undone.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(doc->RedoLen(), 1000);
  EXPECT_EQ(doc->At(fill_at + fill_len - 1).value(), 0);
  EXPECT_EQ(doc->At(fill_at + fill_len - 1001).value(), 0x41);
  EXPECT_LT(doc->MemoryUsage(), size_t(fill_len / 32));

  int64_t total = 0;
  int64_t sum = 0;
  ASSERT_TRUE(doc->ForEachChunk(size - (int64_t(8) << 20), -1, [&](int64_t, std::span<const uint8_t> b) {
    total += int64_t(b.size());
    for (uint8_t x : b) sum += x;
    return Ok();
  }));
  EXPECT_EQ(total, int64_t(8) << 20);
  // The last four bytes were 1, 2, 3 and 4, and the Set replaced the 4 with 0x40. The 0xAA at 5
  // GiB lies outside the final 8 MiB.
  EXPECT_EQ(sum, 1 + 2 + 3 + 0x40);
}

TEST(DocumentMemory, DifferingBytesCostAboutOneByteEach) {
  TempDir dir;
  // The fixed seed gives the same bytes on each run. Random data has no long runs of equal values,
  // so the old bytes cannot be stored as compactly as in the sparse file test.
  std::mt19937 rng(7);
  std::vector<uint8_t> bytes(16 << 20);
  for (auto& b : bytes) b = uint8_t(rng());
  auto doc = OpenBytes(dir, bytes);
  ASSERT_TRUE(doc->Fill(0, int64_t(bytes.size()), 0x00));
  // Random old bytes must be kept for undo, and the overlay holds the fill
  // value page by page (some file bytes already equal it).
  double per_byte = double(doc->MemoryUsage()) / double(bytes.size());
  EXPECT_LT(per_byte, 3.0);
  const uint8_t key[] = {0x5A, 0xA5, 0x3C};
  ASSERT_TRUE(doc->XOR(0, int64_t(bytes.size()), key));
  per_byte = double(doc->MemoryUsage()) / double(bytes.size());
  EXPECT_LT(per_byte, 5.0);
  // The fill left zeros, so the XOR leaves the key itself: offset 4 takes key[4 % 3], which is
  // 0xA5.
  EXPECT_EQ(doc->At(4).value(), 0xA5);
}

TEST(DocumentMemory, ScatteredEditsCostTheirEntriesOnly) {
  TempDir dir;
  std::string path = dir.Path("scatter.bin");
  const int64_t size = int64_t(256) << 20;
  // Stretches an empty file to 256 MiB of zeros without writing them.
  ASSERT_EQ(::truncate(dir.Write("scatter.bin", {}).c_str(), size), 0);
  auto doc = Document::Open(path).value();
  int64_t edits = 0;
  // The step is just over 4096, so no two edits fall in the same 4096-byte page. That makes 65489
  // edits, and storing a full page for each would cost 16 times the bound below.
  for (int64_t off = 7; off < size; off += 4099, ++edits) ASSERT_TRUE(doc->Set(off, 0xEE));
  // One byte in each page: a small entry each, not a whole page.
  EXPECT_LT(double(doc->MemoryUsage()) / double(edits), 256.0);
  EXPECT_EQ(doc->PatchCount(), edits);
  EXPECT_EQ(doc->At(7 + 4099 * 1000).value(), 0xEE);
  EXPECT_EQ(doc->Range(7 + 4099 * 1000 - 1, 3).value(), (Bytes{0, 0xEE, 0}));
  // Many bytes of one page turn it dense; undoing them thins it out again.
  ASSERT_TRUE(doc->XOR(8192, 4096, std::vector<uint8_t>{1, 2, 3}));
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(doc->Undo());
  EXPECT_EQ(doc->PatchCount(), edits);
  EXPECT_LT(double(doc->MemoryUsage()) / double(edits), 256.0);
}

}  // namespace
}  // namespace tq::keelmaw::document
