/*
 * Checks the measuring functions, which are diff, entropy, hashes, timestamps and the combined
 * summary, on small documents whose results can be worked out by hand. Each test writes its bytes
 * to scratch files, opens them as documents and compares the returned structures, in places also
 * their JSON form. Larger buffers are sized from kStepSize so that regions and windows cross the
 * steps in which data is read. Where no simple answer exists, entropy is compared with a direct
 * calculation over the same bytes.
 */
#include <cmath>

#include "keelmaw/analysis/fixture.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::TempDir;

TEST(Diff, RegionsBlocksAndKinds) {
  TempDir dir;
  Bytes a(10, 'x'), b(12, 'x');
  auto da = OpenBytes(dir, a, "a"), db = OpenBytes(dir, b, "b");
  auto same = Diff(*da, *da, 0, -1);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->Regions.empty());
  EXPECT_TRUE(same->Blocks.empty());

  auto r = Diff(*da, *db, 0, -1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Regions, (std::vector<DiffRegion>{{10, 2, "add"}}));
  ASSERT_EQ(r->Blocks.size(), 1u);
  // The block is as long as the longer side, 12 bytes. Two of them differ, so the last value is 10
  // / 12, about 0.83.
  EXPECT_EQ(r->Blocks[0], (DiffBlock{0, 12, 2, 0, 2, 0, 1.0 - 2.0 / 12.0}));
  // The kind depends on argument order: bytes found only in the first document count as removed.
  auto sw = Diff(*db, *da, 0, -1);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->Regions, (std::vector<DiffRegion>{{10, 2, "remove"}}));
  EXPECT_EQ(sw->RemoveBytes, 2);

  // Edits at 5, 6 and 8 through the overlay.
  ASSERT_TRUE(da->Set(5, 'y'));
  ASSERT_TRUE(da->Set(6, 'y'));
  ASSERT_TRUE(da->Set(8, 'y'));
  // A span of 10 stops before the two extra bytes of b, so only edits remain. Offsets 5 and 6 join
  // into one region, while the unchanged byte at 7 keeps 8 apart.
  auto e = Diff(*da, *db, 0, 10);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Regions, (std::vector<DiffRegion>{{5, 2, "edit"}, {8, 1, "edit"}}));
  Json j = *e;
  EXPECT_EQ(j["regionCount"], 2);
  EXPECT_EQ(j["blockSize"], 4096);
  EXPECT_EQ(j["editBytes"], 3);
  EXPECT_EQ(j["aSize"], 10);
  // The sizes describe the whole documents, not the span: b is 12 although only 10 bytes were
  // compared.
  EXPECT_EQ(j["bSize"], 12);

  // Grid blocks clipped to the span; regions run across the 1 MiB steps.
  Bytes big(3 * kStepSize, 0), big2(3 * kStepSize, 0);
  big2[5050] = 1;
  // Twenty changed bytes, ten on each side of a step boundary.
  for (int64_t i = kStepSize - 10; i < kStepSize + 10; ++i) big2[size_t(i)] = 2;
  auto d1 = OpenBytes(dir, big, "c"), d2 = OpenBytes(dir, big2, "d");
  auto c = Diff(*d1, *d2, 5000, 100);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Blocks.size(), 1u);
  // Offset 5050 lies in the grid block from 4096 to 8192, of which only 5000 to 5100 is inside the
  // span.
  EXPECT_EQ(c->Blocks[0].Offset, 5000);
  EXPECT_EQ(c->Blocks[0].Length, 100);
  auto full = Diff(*d1, *d2, 0, -1);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Regions, (std::vector<DiffRegion>{{5050, 1, "edit"}, {kStepSize - 10, 20, "edit"}}));
  // Only blocks with changes are listed: the one holding 5050 and the two that meet at the step
  // boundary. The region there stays whole, but its 20 bytes are split between both blocks.
  ASSERT_EQ(full->Blocks.size(), 3u);
  EXPECT_EQ(full->Blocks[1].Offset, kStepSize - 4096);
  EXPECT_EQ(full->Blocks[1].ChangedBytes, 10);
  EXPECT_EQ(full->Blocks[2].Offset, kStepSize);
}

TEST(Entropy, WindowsAndValues) {
  TempDir dir;
  auto zeros = OpenBytes(dir, Bytes(4096, 0), "z");
  auto z = Entropy(*zeros, 0, -1, 0, 0);
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Samples, std::vector<double>{0});
  Bytes all;
  for (int r = 0; r < 16; ++r)
    for (int v = 0; v < 256; ++v) all.push_back(uint8_t(v));
  auto u = OpenBytes(dir, all, "u");
  auto e = Entropy(*u, 0, -1, 0, 0);
  ASSERT_TRUE(e);
  // All 256 values occur equally often, so each has probability 1/256 and the entropy is the
  // maximum of 8 bits per byte.
  EXPECT_EQ(e->Samples, std::vector<double>{8.0});
  EXPECT_EQ(e->HighCount, 1);

  auto ten = OpenBytes(dir, Bytes(10000, 7), "t");
  auto t = Entropy(*ten, 0, -1, 4096, 0);
  ASSERT_TRUE(t);
  // A step of 0 gives windows that follow each other without overlap. The last one is short, 10000
  // - 8192 = 1808 bytes, and is still reported.
  EXPECT_EQ(t->Offsets, (std::vector<int64_t>{0, 4096, 8192}));
  auto k = OpenBytes(dir, Bytes(1000, 1), "k");
  auto kk = Entropy(*k, 0, -1, 0, 0);
  ASSERT_TRUE(kk);
  // The chosen window shrinks to the 1000 bytes there are, while the step stays at 4096.
  EXPECT_EQ(kk->WindowSize, 1000);
  EXPECT_EQ(kk->Step, 4096);
  EXPECT_EQ(kk->Samples.size(), 1u);
  // Overlapping windows agree with a direct computation.
  Bytes mix(20000);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = uint8_t((i * 7919) ^ (i >> 3));
  auto m = OpenBytes(dir, mix, "m");
  auto mm = Entropy(*m, 100, 15000, 3000, 1000);
  ASSERT_TRUE(mm);
  for (size_t i = 0; i < mm->Offsets.size(); ++i) {
    int64_t o = mm->Offsets[i];
    // The range ends at 100 + 15000 = 15100, so windows near the end are cut there. Offsets count
    // from the start of the document, not of the range, which is why they index mix directly.
    int64_t n = std::min<int64_t>(3000, 15100 - o);
    EXPECT_NEAR(mm->Samples[i], ShannonEntropy(std::span(mix.data() + o, size_t(n))), 1e-12);
  }
  // A window above one step is counted step by step: the same value.
  Bytes large(3 * kStepSize + 777);
  for (size_t i = 0; i < large.size(); ++i) large[i] = uint8_t((i * 2654435761u) >> 13);
  auto ld = OpenBytes(dir, large, "large");
  auto lw = Entropy(*ld, 5, -1, 2 * kStepSize + 3, kStepSize);
  ASSERT_TRUE(lw);
  // Windows start at 5 plus 0, 1, 2 and 3 steps. The last has 777 - 5 = 772 bytes left.
  ASSERT_EQ(lw->Offsets.size(), 4u);
  for (size_t i = 0; i < lw->Offsets.size(); ++i) {
    int64_t o = lw->Offsets[i];
    int64_t n = std::min<int64_t>(2 * kStepSize + 3, int64_t(large.size()) - o);
    EXPECT_NEAR(lw->Samples[i], ShannonEntropy(std::span(large.data() + o, size_t(n))), 1e-12);
  }
  // A length of 0 is an empty range and succeeds, unlike -1, which runs to the end. Comparing the
  // dump fixes the order of the keys as well as the zeros.
  auto empty = Entropy(*zeros, 0, 0, 0, 0);
  ASSERT_TRUE(empty);
  Json je = *empty;
  EXPECT_EQ(je.dump(), R"({"windowSize":4096,"step":4096,"samples":[],"offsets":[],"mean":0.0,"min":0.0,"max":0.0,"highCount":0,"truncated":false})");
}

TEST(Hashes, EmptyRange) {
  TempDir dir;
  auto d = OpenBytes(dir, B("abc"));
  auto h = Hashes(*d, 0, 0);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Length, 0);
  EXPECT_EQ(h->CRC32, "00000000");
  // The well-known digests of an empty message, so hashing nothing is a valid result and not an
  // error.
  EXPECT_EQ(h->MD5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(h->SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  auto abc = Hashes(*d, 0, -1);
  ASSERT_TRUE(abc);
  EXPECT_EQ(abc->CRC32, "352441c2");
  EXPECT_EQ(abc->Length, 3);
}

// FILETIME bytes whose first four bytes read as no 4-byte kind (those are
// tried first, and 00 00 05 69 of 2020-01-01 itself reads as a unix_le time).
Bytes FileTimeBytes(int64_t& unix) {
  for (int64_t k = 0;; ++k) {
    // FILETIME counts 100 ns ticks from 1601: 11644473600 is the seconds from there to 1970, and
    // 10000000 the ticks in a second.
    uint64_t v = uint64_t(1577836800 + k + 11644473600LL) * 10000000ULL;
    Bytes b(8);
    for (int i = 0; i < 8; ++i) b[size_t(i)] = uint8_t(v >> (8 * i));
    // Reads four bytes in both orders as signed values. One with the top bit set turns negative
    // and so cannot reach the lower bound.
    auto hits4 = [&](size_t o) {
      int32_t le = int32_t(uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24);
      int32_t be = int32_t(uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | uint32_t(b[o + 3]));
      return le >= 631152000 || be >= 631152000;
    };
    // Both halves have to miss, since a 4-byte hit in either would change the expected list. The
    // second finally used goes back through unix.
    if (!hits4(0) && !hits4(4)) {
      unix = 1577836800 + k;
      return b;
    }
  }
}

TEST(Timestamps, KindsAlignmentAndMax) {
  TempDir dir;
  // The first two words hold 0x60000000, which is 1610612736, once in each byte order; read the
  // other way they give 96, far too early to count. The third is the largest signed 32-bit time,
  // and swapped it is negative.
  Bytes data = {0x00, 0x00, 0x00, 0x60, 0x60, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f};
  int64_t ft_unix = 0;
  Bytes ft = FileTimeBytes(ft_unix);
  data.insert(data.end(), ft.begin(), ft.end());
  auto d = OpenBytes(dir, data);
  auto r = ScanTimestamps(*d, 0, -1, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Hits.size(), 4u);
  EXPECT_EQ(r->Hits[0], (TimestampHit{"unix_le", 0, 4, "2021-01-14T08:25:36Z", 1610612736}));
  EXPECT_EQ(r->Hits[1], (TimestampHit{"unix_be", 4, 4, "2021-01-14T08:25:36Z", 1610612736}));
  EXPECT_EQ(r->Hits[2], (TimestampHit{"unix_le", 8, 4, "2038-01-19T03:14:07Z", 2147483647}));
  EXPECT_EQ(r->Hits[3].Kind, "filetime_le");
  // 12 is a multiple of 4 but not of 8, so the 8-byte kinds must be tried at such offsets too.
  EXPECT_EQ(r->Hits[3].Offset, 12);
  EXPECT_EQ(r->Hits[3].Unix, ft_unix);
  Json j = *r;
  EXPECT_EQ(j["counts"].dump(), R"({"filetime_le":1,"unix_be":1,"unix_le":2})");
  auto one = ScanTimestamps(*d, 0, -1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Hits.size(), 1u);
  // An OLE date: 2020-01-01 is day 43831.
  double days = 43831.5;
  Bytes ole(8);
  memcpy(ole.data(), &days, 8);
  auto od = OpenBytes(dir, ole, "ole");
  auto o = ScanTimestamps(*od, 0, -1, 0);
  ASSERT_TRUE(o);
  ASSERT_GE(o->Hits.size(), 1u);  // the double's high half may read as a 4-byte time too
  EXPECT_EQ(o->Hits[0].Kind, "ole_le");
  EXPECT_EQ(o->Hits[0].ISO, "2020-01-01T12:00:00Z");
}

TEST(Overview, EmptyAndSmall) {
  TempDir dir;
  auto e = OpenBytes(dir, {}, "empty.bin");
  auto r = Overview(*e);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["name"], "empty.bin");
  EXPECT_EQ((*r)["size"], 0);
  EXPECT_EQ((*r)["hashes"]["length"], 0);
  EXPECT_EQ((*r)["entropy"]["windowSize"], 4096);
  EXPECT_EQ((*r)["strings"]["total"], 0);
  // The 15 entries are present even for an empty file, so a reader finds a count where nothing
  // matched.
  EXPECT_EQ((*r)["iocs"].size(), 15u);
  EXPECT_EQ((*r)["carve"]["total"], 0);
  EXPECT_EQ((*r)["limits"].dump(), R"({"entropyBytes":0,"stringsBytes":0,"iocBytes":0,"carveBytes":0})");
  auto s = OpenBytes(dir, B("hello world http://a.com/x MZ"), "s.bin");
  auto rs = Overview(*s);
  ASSERT_TRUE(rs);
  EXPECT_EQ((*rs)["strings"]["byEncoding"]["ascii"], 1);
  EXPECT_EQ((*rs)["iocs"]["url"], 1);
  // The two letters at the end are enough for an mz candidate, but no header follows them, so the
  // valid count stays 0.
  EXPECT_EQ((*rs)["carve"]["byKind"]["mz"], 1);
  EXPECT_EQ((*rs)["carve"]["valid"], 0);
}

}  // namespace
}  // namespace tq::keelmaw::analysis
