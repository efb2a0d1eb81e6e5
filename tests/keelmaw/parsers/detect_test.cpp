// Format detection: the table's order, the bytes each test needs, and the
// chosen parser's answer passed on unchanged.
#include <gtest/gtest.h>

#include "support.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

// A literal reaches the string_view through its terminator, so bytes after an embedded NUL would
// be lost; the literals passed here contain none.
std::vector<uint8_t> B(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Detect, PicksByMagicInTableOrder) {
  TempDir t;
  // The magic fills bytes 257 to 261, yet detection needs 265 bytes. Dropping the last byte for
  // shortTar leaves "ustar" whole and still loses the match, so it is the length that decides.
  std::vector<uint8_t> tar(265, 0);
  tar[0] = 'f';
  std::copy_n("ustar", 5, tar.begin() + 257);
  std::vector<uint8_t> shortTar(tar.begin(), tar.end() - 1);
  // These bytes carry the zip magic at offset 8, behind the PNG signature. The answer has to be
  // png, and the four extra bytes are too few for a chunk, so no error comes with it.
  std::vector<uint8_t> pngZip = B("\x89PNG\r\n\x1a\n");
  for (uint8_t c : B("PK\x03\x04")) pngZip.push_back(c);

  struct Case {
    std::vector<uint8_t> bytes;
    std::string format, err;
  } cases[] = {
      {{}, "", "no parser matched"},
      {{0xFF, 0xD8, 0xFF}, "jpeg", ""},
      {B("GIF87b and more bytes"), "", "no parser matched"},
      {B("GIF89a"), "gif", "gif too short"},
      {B("BMxx"), "bmp", "bmp too short"},  // BM is final, whatever follows
      {B("PK\x03\x04"), "zip", ""},
      {B("\x7f" "ELF"), "elf", "elf too short"},
      {B("MZ"), "pe", "too short"},
      {B("\x1f\x8b\x08"), "gzip", "gzip too short"},
      {B("\x1f\x8b\x07zzzzzzzz"), "", "no parser matched"},
      {tar, "tar", "no tar entries"},  // detected, but shorter than one block
      {shortTar, "", "no parser matched"},
      {pngZip, "png", ""},
  };
  for (const Case& c : cases) {
    Detection d = DetectAndParse(*DocOf(t, c.bytes));
    EXPECT_EQ(d.Format, c.format) << c.format << "/" << c.err;
    EXPECT_EQ(d.Err ? d.Err->Text() : "", c.err) << c.format;
    if (c.format.empty()) {
      EXPECT_FALSE(d.Root);
    }
  }
  Detection png = DetectAndParse(*DocOf(t, pngZip));
  ASSERT_TRUE(png.Root);
  EXPECT_EQ(png.Root->Name, "PNG");
}

TEST(Detect, PartialTreeAndErrorPassThrough) {
  TempDir t;
  std::vector<uint8_t> gif = B("GIF89a");
  // Seven screen bytes follow the six signature bytes. Their packed byte is 0, so no colour table
  // comes next and 0x99 sits at 6 + 7 = 13, the 0xd in the error.
  for (uint8_t c : {2, 0, 1, 0, 0, 0, 0, 0x99}) gif.push_back(c);
  Detection d = DetectAndParse(*DocOf(t, gif));
  EXPECT_EQ(d.Format, "gif");
  ASSERT_TRUE(d.Root);
  EXPECT_EQ(d.Err->Text(), "unknown gif block 0x99 at 0xd");
}

TEST(Detect, TableRowsAreUniqueAndFindable) {
  std::set<std::string_view> seen;
  for (const ParserEntry& e : Parsers()) {
    EXPECT_TRUE(seen.insert(e.Name).second) << e.Name;
    // Addresses are compared, not contents: FindParser must return the very row that Parsers()
    // exposes, not a copy of it.
    EXPECT_EQ(FindParser(e.Name), &e);
  }
  EXPECT_EQ(FindParser("nope"), nullptr);
}

}  // namespace
}  // namespace tq::keelmaw::parsers
