// Hostile inputs: structures that point back into themselves or multiply a
// tree end in a short tree with a note, in bounded time and memory.
#include <gtest/gtest.h>

#include <chrono>

#include "keelmaw/parsers/internal.hpp"
#include "support.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

// A PE32+ image with one section mapping RVA 0x1000 to file 0x400 and a
// resource directory at RVA 0x2000 (file 0x1400) filled by the test.
struct ResImage {
  Buf b;
  ResImage() {
    b.str("MZ").pad(60).le32(0x40);
    b.pad(0x40).str("PE").u8(0).u8(0).le16(0x8664).le16(1).zeros(12).le16(240).le16(0x22);
    b.pad(0x58).le16(0x20B);
    b.put32le(0x58 + 112 + 16, 0x2000).put32le(0x58 + 112 + 20, 0x1000);
    b.pad(0x58 + 240);
    b.str(".rsrc").zeros(3).le32(0x10000).le32(0x1000).le32(0x10000).le32(0x400).zeros(16);
    b.pad(0x400 + 0x10000);
  }
  static size_t F(uint32_t rel) { return 0x1400 + rel; }
  // A directory at rel with n ID entries all pointing at the same target.
  void Dir(uint32_t rel, uint16_t n, uint32_t target) {
    b.put16le(F(rel) + 14, n);
    for (uint16_t i = 0; i < n; ++i) b.put32le(F(rel) + 16 + 8 * i, 1 + i).put32le(F(rel) + 20 + 8 * i, target);
  }
};

TEST(Budget, ResourceDirectoryPointingAtItself) {
  TempDir t;
  ResImage img;
  img.Dir(0, 3, 0x80000000);  // every entry points back at the top
  ParseResult r = ParsePE(*DocOf(t, img.b.b));
  ASSERT_TRUE(r.Ok());
  const Field* res = Child(*r.Root, "resources");
  ASSERT_NE(res, nullptr);
  ASSERT_EQ(res->Children.size(), 4u);
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(res->Children[i].Children.empty());
  EXPECT_TRUE(r.Root->Note.empty());
}

TEST(Budget, ResourceFanOutIsCutShort) {
  TempDir t;
  ResImage img;
  // Nine levels, each directory's 1024 entries pointing at the next level:
  // 1024^9 paths without a loop. The node budget ends the walk.
  for (uint32_t d = 0; d < 9; ++d) img.Dir(d * 0x2010, 1024, d == 8 ? 0x100 : (0x80000000u | ((d + 1) * 0x2010)));
  auto start = std::chrono::steady_clock::now();
  ParseResult r = ParsePE(*DocOf(t, img.b.b));
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.Ok());
  EXPECT_LE(CountNodes(*r.Root), kMaxNodes + 64);
  EXPECT_EQ(r.Root->Note, Sprintf("tree cut short: more than %d nodes", kMaxNodes));
  // Past the budget the walk would not end at all; the bound only has to
  // tell that apart, also under the sanitizers on a loaded machine (50 s seen).
  EXPECT_LT(secs, 300.0);
  Json m = r.Root->ToMap();
  EXPECT_EQ(m["note"], r.Root->Note);
}

TEST(Budget, ManySectionsNamingOneSymbolTable) {
  TempDir t;
  // 65535 section headers that all describe one 4096-entry symbol table.
  Buf b;
  const uint32_t symOff = 64, symCount = 4096, shoff = symOff + 24 * symCount;
  b.str("\x7f" "ELF").u8(2).u8(1).u8(1).u8(0).zeros(8);
  b.le16(3).le16(62).le32(1).le64(0).le64(0).le64(shoff).le32(0).le16(64).le16(56).le16(0).le16(64).le16(65535).le16(0);
  b.pad(symOff);
  for (uint32_t i = 0; i < symCount; ++i) b.le32(0).u8(0x12).u8(0).le16(1).le64(i).le64(0);
  for (uint32_t k = 0; k < 65535; ++k) {
    b.le32(0).le32(2).le64(0).le64(0).le64(symOff).le64(24 * symCount).le32(0).le32(0).le64(0).le64(24);
  }
  auto start = std::chrono::steady_clock::now();
  ParseResult r = ParseELF(*DocOf(t, b.b));
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(r.Ok());
  EXPECT_LE(CountNodes(*r.Root), kMaxNodes + 64);
  EXPECT_FALSE(r.Root->Note.empty());
  // Past the budget the walk would not end at all; the bound only has to
  // tell that apart, also under the sanitizers on a loaded machine (50 s seen).
  EXPECT_LT(secs, 300.0);
}

TEST(Budget, LongSymbolNamesHitTheTextBudget) {
  TempDir t;
  // One 8 MiB name without a terminator, used by every one of 4096 symbols.
  const uint32_t symOff = 64, n = 4096, strOff = symOff + 24 * n, strLen = 8u << 20, shoff = strOff + strLen;
  Buf b;
  b.str("\x7f" "ELF").u8(2).u8(1).u8(1).u8(0).zeros(8);
  b.le16(1).le16(62).le32(1).le64(0).le64(0).le64(shoff).le32(0).le16(64).le16(56).le16(0).le16(64).le16(2).le16(0);
  b.pad(symOff);
  for (uint32_t i = 0; i < n; ++i) b.le32(0).u8(0).u8(0).le16(0).le64(0).le64(0);
  b.b.resize(strOff + strLen, 'x');
  b.le32(0).le32(3).le64(0).le64(0).le64(strOff).le64(strLen).le32(0).le32(0).le64(0).le64(0);
  b.le32(0).le32(2).le64(0).le64(0).le64(symOff).le64(24 * n).le32(0).le32(0).le64(0).le64(24);
  ParseResult r = ParseELF(*DocOf(t, b.b));
  ASSERT_TRUE(r.Ok());
  auto secs = ChildrenOfType(*r.Root, "section_header");
  ASSERT_EQ(secs.size(), 2u);
  EXPECT_LT(secs[1]->Children.size(), 20u);
  EXPECT_EQ(r.Root->Note, Sprintf("tree cut short: more than %d MiB of names and values", kMaxTextBytes >> 20));
}

TEST(Budget, FatEntriesSharingOneImage) {
  TempDir t;
  // 30000 architectures that all point at one image of 1000 load commands.
  const uint32_t n = 30000, image = 8 + 20 * n;
  Buf b;
  b.be32(0xCAFEBABE).be32(n);
  for (uint32_t i = 0; i < n; ++i) b.be32(0x01000007).be32(3).be32(image).be32(0).be32(0);
  b.le32(0xFEEDFACF).le32(0x01000007).le32(3).le32(2).le32(1000).le32(8000).le32(0).le32(0);
  for (int i = 0; i < 1000; ++i) b.le32(0x2).le32(8);
  ParseResult r = ParseMachO(*DocOf(t, b.b));
  ASSERT_TRUE(r.Ok());
  EXPECT_LE(CountNodes(*r.Root), kMaxNodes + 1100);
  EXPECT_EQ(r.Root->Note, Sprintf("tree cut short: more than %d nodes", kMaxNodes));
}

TEST(Budget, ReaderFollowsDocumentRangeRules) {
  TempDir t;
  std::vector<uint8_t> bytes(40000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7);
  auto doc = DocOf(t, bytes);
  detail::Reader r(*doc, 100000);
  auto a = r.View(39990, 100);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 10u);
  EXPECT_EQ((*a)[0], bytes[39990]);
  auto b = r.View(100, 16);  // outside the window just filled
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)[15], bytes[115]);
  auto c = r.View(30000, 20000);  // wider than the window
  ASSERT_TRUE(c);
  EXPECT_EQ(c->size(), 10000u);
  EXPECT_EQ(r.View(40000, 5)->size(), 0u);
  EXPECT_FALSE(r.View(40001, 1));
  EXPECT_FALSE(r.View(-1, 1));
  EXPECT_FALSE(r.At(40000));
  EXPECT_EQ(*r.At(12345), bytes[12345]);
  // The budget: 100000 bytes asked for, then every read fails.
  for (int i = 0; i < 20 && !r.Exhausted(); ++i) (void)r.View(0, 39000 - i);
  EXPECT_TRUE(r.Exhausted());
  EXPECT_FALSE(r.View(5, 1));
}

}  // namespace
}  // namespace tq::keelmaw::parsers
