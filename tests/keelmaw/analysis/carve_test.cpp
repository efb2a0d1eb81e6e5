#include <chrono>

#include "keelmaw/analysis/carve_internal.hpp"
#include "keelmaw/analysis/fixture.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::TempDir;

void Put(Bytes& d, size_t at, const Bytes& b) {
  if (d.size() < at + b.size()) d.resize(at + b.size());
  std::copy(b.begin(), b.end(), d.begin() + at);
}
Bytes BE32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// A minimal PNG: signature, one IHDR-sized chunk and IEND.
Bytes TinyPNG() {
  Bytes p = B("\x89PNG\r\n\x1a\n");
  Bytes ihdr = BE32(13);
  Put(ihdr, 4, B("IHDR"));
  ihdr.resize(8 + 13 + 4, 0);
  p.insert(p.end(), ihdr.begin(), ihdr.end());
  Bytes iend = BE32(0);
  Put(iend, 4, B("IEND"));
  iend.resize(12, 0xee);
  p.insert(p.end(), iend.begin(), iend.end());
  return p;
}

TEST(Carve, TableShape) {
  auto rows = CarveSignatures();
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[0].Kind, "png");
  EXPECT_EQ(rows[24].Kind, "mp4");
  EXPECT_EQ(rows[24].MagicOffset, 4);
  int magic_only = 0;
  for (const auto& r : rows) magic_only += r.MagicOnly;
  EXPECT_EQ(magic_only, 13);
}

TEST(Carve, EdgeCases) {
  TempDir dir;
  // PNG ending exactly at E is valid; cut before IEND it is dropped.
  Bytes png = TinyPNG();
  auto doc = OpenBytes(dir, png);
  auto r = Carve(*doc, 0, -1, 0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (CarveFind{"png", "png", 0, int64_t(png.size()), 0.95, "valid", 0}));
  auto cut = Carve(*doc, 0, int64_t(png.size()) - 13, 0);
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->empty());

  // Lone MZ: magic-only with length 0 and confidence 0.3.
  auto mz = OpenBytes(dir, B("MZ"), "mz");
  auto m = Carve(*mz, 0, -1, 0);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0], (CarveFind{"mz", "exe", 0, 0, 0.3, "magic-only", 7}));
  Json j = (*m)[0];
  EXPECT_EQ(j.dump(), R"({"kind":"mz","extension":"exe","offset":0,"length":0,"confidence":0.3,"status":"magic-only","sigIndex":7})");

  // ftyp at the start gives no mp4 find; lone OggS gives nothing; fLaC is magic-only.
  auto misc = OpenBytes(dir, B("ftypxxxxOggS....fLaC........GIF89a"), "misc");
  auto mm = Carve(*misc, 0, -1, 0);
  ASSERT_TRUE(mm);
  ASSERT_EQ(mm->size(), 1u);
  EXPECT_EQ((*mm)[0].Kind, "flac");

  // A RIFF size beyond the range still gives a valid wav of that length.
  Bytes riff = B("RIFF");
  Put(riff, 4, {0x00, 0x10, 0x00, 0x00});
  Put(riff, 8, B("WAVE"));
  auto rd = OpenBytes(dir, riff, "riff");
  auto rr = Carve(*rd, 0, -1, 0);
  ASSERT_TRUE(rr);
  ASSERT_EQ(rr->size(), 1u);
  EXPECT_EQ((*rr)[0].Length, 0x1000 + 8);

  // max 1: the PNG only, though a JPEG follows.
  Bytes two = png;
  Put(two, two.size(), {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x04, 0x00, 0x00, 0xff, 0xd9});
  auto td = OpenBytes(dir, two, "two");
  auto t1 = Carve(*td, 0, -1, 1);
  ASSERT_TRUE(t1);
  ASSERT_EQ(t1->size(), 1u);
  EXPECT_EQ((*t1)[0].Kind, "png");
  auto t2 = Carve(*td, 0, -1, 0);
  ASSERT_TRUE(t2);
  ASSERT_EQ(t2->size(), 2u);
  EXPECT_EQ((*t2)[1], (CarveFind{"jpeg", "jpg", int64_t(png.size()), 10, 0.95, "valid", 1}));

  // Three MZ with max 1: one magic-only mz (the row's search stops at one hit).
  auto three = OpenBytes(dir, B("MZ..MZ..MZ..fLaC"), "three");
  auto t3 = Carve(*three, 0, -1, 1);
  ASSERT_TRUE(t3);
  ASSERT_EQ(t3->size(), 2u);
  EXPECT_EQ((*t3)[0].Kind, "mz");
  EXPECT_EQ((*t3)[1].Kind, "flac");

  auto bad = Carve(*doc, -1, 10, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "range start out of bounds");
  auto empty = Carve(*doc, int64_t(png.size()) + 5, -1, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Carve, Rar5EndsExactlyAtE) {
  // Main header (type 1) and end-of-archive header (type 5), CRCs unchecked.
  Bytes rar = B(std::string("Rar!\x1a\x07\x01\x00", 8));
  Put(rar, rar.size(), {0, 0, 0, 0, 3, 1, 0, 0});  // crc, size 3: type 1, flags 0, extra byte
  Put(rar, rar.size(), {0, 0, 0, 0, 2, 5, 0});     // crc, size 2: type 5, flags 0
  TempDir dir;
  auto doc = OpenBytes(dir, rar);
  auto r = Carve(*doc, 0, -1, 0);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (CarveFind{"rar5", "rar", 0, int64_t(rar.size()), 0.85, "valid", 12}));
  auto short_by_one = Carve(*doc, 0, int64_t(rar.size()) - 1, 0);
  ASSERT_TRUE(short_by_one);
  ASSERT_EQ(short_by_one->size(), 1u);
  EXPECT_EQ((*short_by_one)[0].Status, "magic-only");
}

TEST(Carve, FrameAndElementSizes) {
  EXPECT_EQ(carve::MP3FrameLen(0xff, 0xfb, 0x90), 417);  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz
  EXPECT_EQ(carve::MP3FrameLen(0xff, 0xfb, 0x92), 418);  // padded
  EXPECT_EQ(carve::MP3FrameLen(0xff, 0xf3, 0x90), 261);  // MPEG-2 Layer III, 80 kbit/s, 22.05 kHz: 72*1000*80/22050
  EXPECT_EQ(carve::MP3FrameLen(0xfe, 0xfb, 0x90), 0);
  EXPECT_EQ(carve::MP3FrameLen(0xff, 0xfb, 0xf0), 0);    // bit-rate index 15
  Bytes b = {0x81, 0x40, 0x02, 0x01, 0xff};
  EXPECT_EQ(carve::ReadEbmlSize(b, 0).width, 1);
  EXPECT_EQ(carve::ReadEbmlSize(b, 0).value, 1u);
  EXPECT_EQ(carve::ReadEbmlSize(b, 1).width, 2);
  EXPECT_EQ(carve::ReadEbmlSize(b, 1).value, 2u);
  EXPECT_TRUE(carve::ReadEbmlSize(Bytes{0xff}, 0).unknown);
  EXPECT_EQ(carve::ReadEbmlSize(Bytes{0x00}, 0).width, 0);
  EXPECT_EQ(carve::ReadEbmlSize(Bytes{0x10, 1}, 0).width, 0);  // runs past the bytes
}

// 64 MiB of one repeated magic must not make the validators quadratic.
TEST(Carve, RepeatedMagicIsBounded) {
  TempDir dir;
  const size_t n = size_t(64) << 20;
  // The rows whose validators scan windows of up to 64 MiB.
  for (std::string magic : {std::string("PK\x03\x04"), std::string("\x1f\x8b\x08"), std::string("BZh9"),
                            std::string("GIF89a")}) {
    Bytes data(magic.begin(), magic.end());
    data.reserve(2 * n);
    while (data.size() < n) data.insert(data.end(), data.begin(), data.end());
    data.resize(n);
    auto doc = OpenBytes(dir, data, "rep.bin");
    auto t0 = std::chrono::steady_clock::now();
    auto r = Carve(*doc, 0, -1, 0);
    ASSERT_TRUE(r) << r.error().Text();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    RecordProperty("seconds_" + std::to_string(magic.size()), std::to_string(secs));
    if (magic[0] == 'P') {
      auto s = ExtractStrings(*doc, 0, -1, 4, {}, 0);
      ASSERT_TRUE(s);
    }
  }
}

// A box walk that takes its whole budget of 100,000 boxes ends where it
// stands, and that is the find's end.
TEST(Carve, Mp4WalkStopsAtItsBoxBudget) {
  Bytes data = BE32(16);
  Put(data, 4, B("ftypisom"));
  data.resize(16, 0);
  for (int i = 0; i < 100050; ++i) {
    Bytes box = BE32(8);
    Put(box, 4, B("free"));
    data.insert(data.end(), box.begin(), box.end());
  }
  TempDir dir;
  auto doc = OpenBytes(dir, data);
  auto r = Carve(*doc, 0, -1, 0);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (CarveFind{"mp4", "mp4", 0, 16 + 99999 * 8, 0.85, "valid", 24}));
}

// Thousands of PNG signatures whose first chunks all jump into one long
// chain of chunks: each walk stops where it meets the chain already walked.
TEST(Carve, MergingChunkChainsAreWalkedOnce) {
  TempDir dir;
  const int kSigs = 5000;
  const int kChain = 900000;
  const size_t head = size_t(kSigs) * 20;
  Bytes data(head + size_t(kChain) * 12 + 12);
  for (int i = 0; i < kSigs; ++i) {
    size_t c = size_t(i) * 20;
    Put(data, c, B("\x89PNG\r\n\x1a\n"));
    Put(data, c + 8, BE32(uint32_t(head - (c + 8) - 12)));
    Put(data, c + 12, B("skip"));
  }
  for (int k = 0; k < kChain; ++k) Put(data, head + size_t(k) * 12 + 4, B("tEXt"));
  Put(data, head + size_t(kChain) * 12 + 4, B("IEND"));
  auto doc = OpenBytes(dir, data);
  auto r = Carve(*doc, 0, -1, 0);
  ASSERT_TRUE(r) << r.error().Text();
  size_t png = 0;
  for (const auto& f : *r) {
    if (f.Kind != "png") continue;
    ASSERT_EQ(f.Offset + f.Length, int64_t(data.size())) << f.Offset;
    ++png;
  }
  EXPECT_EQ(png, size_t(kSigs));
  // Past the chunk budget the same walk is refused for every signature.
  Bytes longer(head + size_t(1100000) * 12 + 12);
  std::copy(data.begin(), data.begin() + head, longer.begin());
  for (int k = 0; k < 1100000; ++k) Put(longer, head + size_t(k) * 12 + 4, B("tEXt"));
  Put(longer, head + size_t(1100000) * 12 + 4, B("IEND"));
  auto d2 = OpenBytes(dir, longer, "long.bin");
  auto r2 = Carve(*d2, 0, -1, 0);
  ASSERT_TRUE(r2);
  for (const auto& f : *r2) EXPECT_NE(f.Kind, "png");
}

// Walks along one long chain from every position of it, with a budget far
// shorter than the chain: each answer is the one a walk on its own would
// give, and the steps taken in all grow with the chain, not with the chain
// times the budget.
TEST(Carve, WalksThatRunOutOfBudgetShareTheirSteps) {
  struct Case {
    const char* what;
    bool ends;   // the chain ends at its last position, or runs on past it
    bool exact;  // a walk that runs out ends where it stands
  } cases[] = {{"ending chain", true, false},
               {"endless chain", false, false},
               {"ending chain, exact", true, true},
               {"endless chain, exact", false, true}};
  const carve::WalkEnd kOut{-1, 9};
  for (const auto& c : cases) {
    auto run = [&](int64_t n) {
      const int64_t budget = n / 4;
      carve::ChainMemo memo;
      int64_t calls = 0;
      auto step = [&](int64_t p) -> carve::StepResult {
        ++calls;
        if (c.ends && p >= n) return carve::WalkEnd{p, 1};
        return carve::Next{p + 1 + (p % 3 == 0)};  // uneven strides
      };
      // The chain visits every position not of the form 3k+1 (from 3k it strides 2).
      for (int64_t p0 = 0; p0 < n; ++p0) {
        carve::WalkEnd got = memo.Walk(p0, budget, kOut, step, c.exact);
        int64_t p = p0, steps = 0;
        carve::WalkEnd want = kOut;
        while (true) {
          if (steps >= budget) {
            if (c.exact) want = carve::WalkEnd{p, kOut.code};
            break;
          }
          if (c.ends && p >= n) {
            want = carve::WalkEnd{p, 1};
            break;
          }
          p += 1 + (p % 3 == 0);
          ++steps;
        }
        EXPECT_TRUE(got.pos == want.pos && got.code == want.code)
            << c.what << " from " << p0 << ": got " << got.pos << "/" << got.code << ", want " << want.pos << "/"
            << want.code;
        if (HasFailure()) return calls;
      }
      return calls;
    };
    const int64_t small = run(8000), large = run(16000);
    // Linear sharing gives about twice the steps; walking each budget anew four times.
    EXPECT_LT(double(large), 2.6 * double(small)) << c.what << ": " << small << " then " << large << " steps";
    // A walk meets a remembered position within 64 steps.
    EXPECT_LT(large, 64 * 16000) << c.what;
    RecordProperty(c.what, std::to_string(small) + " " + std::to_string(large));
  }
}

// A chain of markers longer than the step budget, with a JPEG signature at
// every link: every candidate is refused, and carving the file ends.
TEST(Carve, JpegChainPastTheBudgetIsRefusedForEveryCandidate) {
  const Bytes link = {0xff, 0xd8, 0xff, 0xe1, 0x00, 0x02, 0xff, 0xda, 0x00, 0x02};
  Bytes data;
  while (data.size() < (size_t(7) << 19)) data.insert(data.end(), link.begin(), link.end());
  TempDir dir;
  auto doc = OpenBytes(dir, data);
  auto r = Carve(*doc, 0, -1, 0);
  ASSERT_TRUE(r) << r.error().Text();
  for (const auto& f : *r) EXPECT_NE(f.Kind, "jpeg") << f.Offset;
}

}  // namespace
}  // namespace tq::keelmaw::analysis
