// Thousands of random edits, undos, redos, reverts and reads applied both to a
// Document and to a plain per-byte model of the same behaviour; every read
// is compared. The file is also rewritten under the document now and then.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "keelmaw/document/document.hpp"
#include "keelmaw/document/temp_file.hpp"

namespace tq::keelmaw::document {
namespace {

// Drives a Document through 3000 random steps per seed and mirrors each accepted change in Model,
// which keeps the working bytes the slow way: the file's bytes plus a map of those patched over
// them. Both sides hold one history entry per changed byte, so undo and redo depths can be
// compared after every step. Work reads through the overlay, and Write adds or drops a patch by
// comparing with the file. The model's edits check no bounds themselves; the test asks Valid, or
// checks the offset, before calling them.
struct Model {
  int64_t size = 0;
  std::vector<uint8_t> file;  // the file as it is on disk now, cut or zero-padded to size
  std::map<int64_t, uint8_t> overlay;
  std::vector<EditOp> history, redo;

  uint8_t Work(int64_t o) const {
    auto it = overlay.find(o);
    return it != overlay.end() ? it->second : file[size_t(o)];
  }
  void Write(int64_t o, uint8_t b) {
    // Compares with the file as it is now, not as it was when opened. A rewrite of the file does
    // not revisit the overlay: with file byte 1 and overlay 2, a rewrite to 2 leaves the patch in
    // place until the next Write there.
    if (b == file[size_t(o)]) {
      overlay.erase(o);
    } else {
      overlay[o] = b;
    }
  }
  // Written as n <= size - s because s + n could overflow. An empty range at s == size is valid.
  bool Valid(int64_t s, int64_t n) const { return s >= 0 && n >= 0 && s <= size && n <= size - s; }

  void Set(int64_t o, uint8_t b) {
    // Recorded before the write, while Work still gives the old byte. Setting a byte to the value
    // it already has makes an entry too.
    history.push_back({o, Work(o), b, "set"});
    Write(o, b);
    redo.clear();
  }
  void Fill(int64_t s, int64_t n, uint8_t b) {
    for (int64_t o = s; o < s + n; ++o) {
      history.push_back({o, Work(o), b, "fill"});
      Write(o, b);
    }
    // Runs for n == 0 as well, so an accepted empty fill still drops the redo list.
    redo.clear();
  }
  void Xor(int64_t s, int64_t n, const std::vector<uint8_t>& key) {
    for (int64_t i = 0; i < n; ++i) {
      uint8_t prev = Work(s + i);
      // The key is aligned to the start of the range, not to the file: with a 3-byte key, byte s +
      // 4 takes key[1].
      uint8_t nb = uint8_t(prev ^ key[size_t(i) % key.size()]);
      history.push_back({s + i, prev, nb, "xor"});
      Write(s + i, nb);
    }
    redo.clear();
  }
  void Copy(int64_t src, int64_t n, int64_t dst) {
    // The whole source is read before the first write, so overlapping ranges copy the old bytes: 1
    // 2 3 0 with src 0, n 3, dst 1 becomes 1 1 2 3, not 1 1 1 1.
    std::vector<uint8_t> buf;
    for (int64_t i = 0; i < n; ++i) buf.push_back(Work(src + i));
    for (int64_t i = 0; i < n; ++i) {
      history.push_back({dst + i, Work(dst + i), buf[size_t(i)], "copy"});
      Write(dst + i, buf[size_t(i)]);
    }
    redo.clear();
  }
  bool Undo() {
    if (history.empty()) return false;
    EditOp op = history.back();
    history.pop_back();
    // Goes through Write, so the old byte is judged against today's file. File 1, Set to 2, file
    // rewritten to 3: undo puts back 1, which now has to stay as a patch.
    Write(op.Offset, op.Old);
    redo.push_back(op);
    return true;
  }
  bool Redo() {
    if (redo.empty()) return false;
    EditOp op = redo.back();
    redo.pop_back();
    Write(op.Offset, op.New);
    history.push_back(op);
    return true;
  }
  void Revert() {
    overlay.clear();
    history.clear();
    redo.clear();
  }
};

class ModelTest : public ::testing::TestWithParam<int> {};

TEST_P(ModelTest, RandomOperationsMatchModel) {
  const int seed = GetParam();
  std::mt19937_64 rng(uint64_t(seed) * 7919 + 1);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };

  testing::TempDir dir;
  // Sizes around page and chunk borders.
  const int64_t sizes[] = {0, 1, 37, 4096, 9000, 70000};
  const int64_t size = sizes[seed % 6];
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (auto& b : bytes) b = uint8_t(pick(0, 3));  // few values: many edits equal the file's byte
  std::string path = dir.Write("m.bin", bytes);
  auto doc = Document::Open(path).value();
  Model m;
  m.size = size;
  m.file = bytes;

  // Offsets are mostly inside, sometimes just outside, the document.
  auto offset = [&] { return pick(-2, size + 2); };
  auto length = [&] {
    int r = int(pick(0, 9));
    if (r == 0) return pick(-3, -1);
    if (r < 7) return pick(0, 12);
    return pick(0, std::max<int64_t>(size, 1) + 4);
  };

  const int steps = 3000;
  for (int step = 0; step < steps; ++step) {
    int op = int(pick(0, 99));
    std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    if (op < 15) {
      int64_t o = offset();
      // File bytes stay within 0 to 3, so a 4 always leaves a patch, while the other values may
      // clear one.
      uint8_t b = uint8_t(pick(0, 4));
      auto r = doc->Set(o, b);
      if (o >= 0 && o < size) {
        ASSERT_TRUE(r.has_value()) << where;
        // Set returns the byte it replaced, so this has to be compared before the model is
        // changed.
        ASSERT_EQ(*r, m.Work(o)) << where;
        m.Set(o, b);
      } else {
        ASSERT_EQ(r.error().Text(), "offset out of range") << where;
      }
    } else if (op < 27) {
      int64_t s = offset(), n = length();
      uint8_t b = uint8_t(pick(0, 4));
      auto r = doc->Fill(s, n, b);
      ASSERT_EQ(r.has_value(), m.Valid(s, n)) << where;
      if (r) m.Fill(s, n, b);
    } else if (op < 37) {
      int64_t s = offset(), n = length();
      std::vector<uint8_t> key(size_t(pick(1, 5)));
      for (auto& k : key) k = uint8_t(pick(0, 3));
      auto r = doc->XOR(s, n, key);
      ASSERT_EQ(r.has_value(), m.Valid(s, n)) << where;
      if (r) m.Xor(s, n, key);
    } else if (op < 47) {
      int64_t s = offset(), n = length(), d = offset();
      auto r = doc->Copy(s, n, d);
      ASSERT_EQ(r.has_value(), m.Valid(s, n) && m.Valid(d, n)) << where;
      if (r) m.Copy(s, n, d);
    } else if (op < 67) {
      ASSERT_EQ(doc->Undo(), m.Undo()) << where;
    } else if (op < 82) {
      ASSERT_EQ(doc->Redo(), m.Redo()) << where;
    } else if (op < 83) {
      doc->Revert();
      m.Revert();
    } else if (op < 85 && size > 0) {
      // The file changes under the document.
      int64_t at = pick(0, size - 1);
      // Cut at the end of the file, since pwrite past it would grow the file: with size 37 and at
      // 30, at most 7 bytes.
      int64_t n = std::min<int64_t>(pick(1, 64), size - at);
      std::vector<uint8_t> nb(static_cast<size_t>(n));
      for (auto& b : nb) b = uint8_t(pick(0, 3));
      int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, nb.data(), nb.size(), at), ssize_t(n));
      ::close(fd);
      // The overlay is left alone: patched offsets keep their edited value and the others show the
      // new bytes at once.
      std::copy(nb.begin(), nb.end(), m.file.begin() + at);
    } else {
      int64_t s = offset(), n = length();
      auto r = doc->Range(s, n);
      // The start is judged before the length, so a range wrong in both ways must report its
      // start. s == size is allowed and reads nothing.
      if (s < 0 || s > size) {
        ASSERT_EQ(r.error().Text(), "range start out of bounds") << where;
      } else if (n < 0) {
        ASSERT_EQ(r.error().Text(), "negative range") << where;
      } else {
        ASSERT_TRUE(r.has_value()) << where;
        // Reads are cut at the end where edits are refused: size 37, s 30, n 12 gives 7 bytes.
        int64_t want = std::min(n, size - s);
        ASSERT_EQ(int64_t(r->size()), want) << where;
        for (int64_t i = 0; i < want; ++i) ASSERT_EQ((*r)[size_t(i)], m.Work(s + i)) << where << " at " << s + i;
      }
      if (s >= 0 && s < size) {
        ASSERT_EQ(doc->At(s).value(), m.Work(s)) << where;
      }
    }
    ASSERT_EQ(doc->HistoryLen(), int64_t(m.history.size())) << where;
    ASSERT_EQ(doc->RedoLen(), int64_t(m.redo.size())) << where;
    // Dirty follows the patches, not the history: an edit that is undone on an unchanged file
    // leaves a redo entry but no patch.
    ASSERT_EQ(doc->IsDirty(), !m.overlay.empty()) << where;
    if (!m.history.empty()) {
      ASSERT_EQ(doc->LastEdit(), m.history.back()) << where;
    }
    if (!m.redo.empty()) {
      ASSERT_EQ(doc->NextRedo(), m.redo.back()) << where;
    }
    if (step % 50 == 0) {
      ASSERT_EQ(doc->Patches(), m.overlay) << where;
      ASSERT_EQ(doc->PatchCount(), int64_t(m.overlay.size())) << where;
    }
  }
  // A whole walk agrees with the model too.
  std::vector<uint8_t> walked;
  // Chunks must arrive in order and without gaps, so each offset equals the bytes gathered so far.
  // EXPECT is used inside because ASSERT needs a function returning void.
  ASSERT_TRUE(doc->ForEachChunk(-1, -1, [&](int64_t off, std::span<const uint8_t> b) {
    EXPECT_EQ(off, int64_t(walked.size()));
    walked.insert(walked.end(), b.begin(), b.end());
    return Ok();
  }));
  ASSERT_EQ(int64_t(walked.size()), size);
  for (int64_t i = 0; i < size; ++i) ASSERT_EQ(walked[size_t(i)], m.Work(i)) << i;
  ASSERT_EQ(doc->Patches(), m.overlay);
}

// Seeds 0 to 23 over six sizes give each size four runs.
INSTANTIATE_TEST_SUITE_P(Seeds, ModelTest, ::testing::Range(0, 24));

}  // namespace
}  // namespace tq::keelmaw::document
