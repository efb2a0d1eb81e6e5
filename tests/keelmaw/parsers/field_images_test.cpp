// The field tree's map form and the image parsers, on hand-made edge cases
// and on images that PIL writes at test time.
#include <gtest/gtest.h>

#include "keelmaw/parsers/internal.hpp"
#include "support.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

TEST(FieldTree, MapFormOmitsEmptyNoteAndChildren) {
  // The initializers are name, type, offset, length, value, note and children, in that order.
  Field leaf{"width", "u16le", 6, 2, "640", "", {}};
  Json m = leaf.ToMap();
  // Comparing the dumped text also fixes the order of the keys, which is that of the fields and
  // not alphabetical.
  EXPECT_EQ(m.dump(), R"({"name":"width","type":"u16le","offset":6,"length":2,"value":"640"})");

  Field root{"GIF", "container", 0, -1, "", "a note", {leaf}};
  Json r = root.ToMap();
  EXPECT_EQ(r["note"], "a note");
  // A negative length is passed on as it is and not left out like an empty note.
  EXPECT_EQ(r["length"], -1);
  ASSERT_EQ(r["children"].size(), 1u);
  EXPECT_EQ(r["children"][0]["name"], "width");
  EXPECT_FALSE(r["children"][0].contains("children"));

  // Stored text is shown as its bytes; the page's JSON replaces what is not UTF-8.
  Field raw{"\xff\xfe" "name", "entry", 0, 0, "a\x80" "b", "", {}};
  // Each invalid byte becomes one U+FFFD, so the two bytes before "name" give two of them. The
  // literal is split before "b" because that letter would otherwise be read as another hexadecimal
  // digit.
  EXPECT_EQ(DumpJSON(raw.ToMap()),
            "{\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBDname\",\"type\":\"entry\",\"offset\":0,\"length\":0,\"value\":\"a\xEF\xBF\xBD" "b\"}");
}

// Images written by PIL into the folder: name -> python statement.
bool MakeImages(const TempDir& dir) {
  // The animated file has three frames with a delay and a loop setting, which is where the
  // extension blocks counted in the GIF test come from. The second GIF has a single frame.
  std::string script = R"PY(
import sys
from PIL import Image
d = sys.argv[1]
im = Image.new("RGB", (37, 21), (200, 10, 30))
im.save(d + "/a.png")
im.save(d + "/a.jpg", quality=80)
im.save(d + "/a.bmp")
frames = [Image.new("P", (16, 9), i) for i in range(3)]
frames[0].save(d + "/a.gif", save_all=True, append_images=frames[1:], duration=100, loop=0)
Image.new("L", (5, 3), 7).save(d + "/b.gif")
)PY";
  std::string py = dir.WriteText("make.py", script);
  // Any failure of the script, such as a missing PIL, gives an empty result and so false, which
  // makes the fixture skip its tests.
  return Shell("/usr/bin/python3 " + py + " " + dir.Dir().string()).has_value();
}

// The images are written once for the whole suite and shared by its tests, which only read them.
// The folder is held by pointer so that it can be created and removed at set times, and made_
// records whether the script worked.
class RealImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    made_ = MakeImages(*dir_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "python3-pil is not installed";
  }
  static std::shared_ptr<Document> Doc(const char* name) { return OpenDoc(dir_->Path(name)); }
  static TempDir* dir_;
  static bool made_;
};
TempDir* RealImages::dir_ = nullptr;
bool RealImages::made_ = false;

TEST_F(RealImages, PNGChunksReachIEND) {
  auto doc = Doc("a.png");
  ParseResult r = ParsePNG(*doc);
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  const Field& root = *r.Root;
  EXPECT_EQ(root.Children[0].Value, "89 50 4e 47 0d 0a 1a 0a");
  ASSERT_GE(root.Children.size(), 4u);
  const Field& ihdr = root.Children[1];
  EXPECT_EQ(ihdr.Name, "IHDR@0x8");
  EXPECT_EQ(ihdr.Type, "chunk");
  // 13 data bytes plus 4 each for length, type and checksum make 25. The checksum follows the
  // 8-byte signature, the 8 bytes of length and type, and the data, at 29.
  EXPECT_EQ(ihdr.Length, 25);
  EXPECT_EQ(ihdr.Value, "length=13");
  EXPECT_EQ(Names(ihdr), (std::vector<std::string>{"length", "type", "data", "crc"}));
  EXPECT_EQ(ihdr.Children[3].Offset, 8 + 8 + 13);
  EXPECT_EQ(root.Children.back().Name.substr(0, 5), "IEND@");
  EXPECT_EQ(root.Length, doc->Size());
}

TEST_F(RealImages, JPEGMarkersEndAtFirstEOI) {
  auto bytes = Shell("cat " + dir_->Path("a.jpg"));
  ASSERT_TRUE(bytes);
  std::vector<uint8_t> twice(bytes->begin(), bytes->end());
  // A second copy of the picture is appended behind the first one's EOI. Both documents must give
  // the same result, and the root's length must be that of one copy.
  twice.insert(twice.end(), bytes->begin(), bytes->end());
  TempDir t;
  for (auto doc : {Doc("a.jpg"), DocOf(t, twice)}) {
    ParseResult r = ParseJPEG(*doc);
    ASSERT_TRUE(r.Ok()) << ErrText(r);
    const Field& root = *r.Root;
    std::vector<std::string> names = Names(root);
    EXPECT_EQ(names.front(), "SOI");
    EXPECT_EQ(names.back(), "EOI");
    for (const char* want : {"APP0", "DQT", "SOF0", "DHT", "SOS"})
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    EXPECT_EQ(root.Length, int64_t(bytes->size()));
    const Field* app0 = Child(root, "APP0");
    ASSERT_NE(app0, nullptr);
    EXPECT_EQ(app0->Value, "0xe0");
    // The stored segment length counts its own two bytes, so 16 leaves 14 bytes of data.
    EXPECT_EQ(app0->Children[0].Value, "16");
    EXPECT_EQ(app0->Children[1].Value, "14 bytes");
  }
}

TEST_F(RealImages, GIFFramesAndTrailer) {
  ParseResult r = ParseGIF(*Doc("a.gif"));
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  const Field& root = *r.Root;
  EXPECT_EQ(root.Value, "GIF89a 16x9");
  EXPECT_EQ(ChildrenOfType(root, "image").size(), 3u);
  EXPECT_NE(Child(root, "applicationExtension"), nullptr);
  EXPECT_EQ(ChildrenOfType(root, "extension").size(), 4u);  // the loop block and three frame delays
  EXPECT_EQ(root.Children.back().Name, "trailer");
  const Field* img = ChildrenOfType(root, "image")[0];
  EXPECT_EQ(img->Name, Sprintf("image@0x%x", img->Offset));
  EXPECT_EQ(img->Value.substr(0, 12), "16x9 at 0,0 ");
  // The descriptor takes 10 bytes with its introducer. An image with eight children has a local
  // colour table, whose value starts with the number of entries at 3 bytes each: 256 entries would
  // put the code size 778 bytes in.
  EXPECT_EQ(Child(*img, "lzwMinimumCodeSize")->Offset, img->Offset + 10 + (img->Children.size() == 8 ? 3 * std::stoll(Child(*img, "localColorTable")->Value) : 0));

  ParseResult g = ParseGIF(*Doc("b.gif"));
  ASSERT_TRUE(g.Ok()) << ErrText(g);
  EXPECT_EQ(Child(*g.Root, "width")->Value, "5");
  EXPECT_EQ(Child(*g.Root, "height")->Value, "3");
}

TEST_F(RealImages, BMPInfoHeader) {
  auto doc = Doc("a.bmp");
  ParseResult r = ParseBMP(*doc);
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  const Field& root = *r.Root;
  EXPECT_EQ(root.Value, Sprintf("fileSize=%d pixelOffset=0x36 dib=BITMAPINFOHEADER", doc->Size()));
  EXPECT_EQ(Child(root, "width")->Value, "37");
  EXPECT_EQ(Child(root, "height")->Value, "21");
  EXPECT_EQ(Child(root, "bitsPerPixel")->Value, "24");
  EXPECT_EQ(Child(root, "compression")->Value, "0 (BI_RGB)");
  // The file header of 14 bytes and the info header of 40 put the pixels at 54, or 0x36, and they
  // run to the end of the file.
  EXPECT_EQ(Child(root, "pixelData")->Length, doc->Size() - 54);
}

TEST(PNG, EdgeCases) {
  TempDir t;
  // The signature is neither required nor checked: an empty file still gets a signature node with
  // no value, and a root length of 8.
  ParseResult empty = ParsePNG(*DocOf(t, {}));
  ASSERT_TRUE(empty.Ok());
  EXPECT_EQ(empty.Root->Length, 8);
  ASSERT_EQ(empty.Root->Children.size(), 1u);
  EXPECT_EQ(empty.Root->Children[0].Value, "");

  Buf huge;
  // The declared length plus 12 is 4294967307, which only fits in 64 bits; in 32 bits it would
  // wrap to 11. The chunk is kept with that length although the file has just 36 bytes.
  huge.str("\x89PNG\r\n\x1a\n").be32(0xFFFFFFFF).str("IDAT").zeros(20);
  ParseResult h = ParsePNG(*DocOf(t, huge.b));
  ASSERT_TRUE(h.Ok());
  ASSERT_EQ(h.Root->Children.size(), 2u);
  EXPECT_EQ(h.Root->Children[1].Length, 4294967307);
  EXPECT_EQ(h.Root->Length, 8 + 4294967307);

  Buf tail;
  // IEND ends the walk at 8 + 12 = 20, so the well-formed chunk behind it is not listed.
  tail.str("\x89PNG\r\n\x1a\n").be32(0).str("IEND").be32(0xAE426082).be32(0).str("tEXt").zeros(4);
  ParseResult e = ParsePNG(*DocOf(t, tail.b));
  ASSERT_TRUE(e.Ok());
  EXPECT_EQ(e.Root->Children.size(), 2u);
  EXPECT_EQ(e.Root->Length, 20);
}

TEST(JPEG, EdgeCases) {
  TempDir t;
  // A single FF is half a marker. The walk ends there without an error, and the root covers only
  // the two bytes of SOI.
  ParseResult three = ParseJPEG(*DocOf(t, {0xFF, 0xD8, 0xFF}));
  ASSERT_TRUE(three.Ok());
  EXPECT_EQ(Names(*three.Root), std::vector<std::string>{"SOI"});
  EXPECT_EQ(three.Root->Length, 2);

  // A byte other than FF where a marker should start is an error, but the nodes found before it
  // are still returned.
  ParseResult lost = ParseJPEG(*DocOf(t, {0xFF, 0xD8, 0x12, 0x34}));
  EXPECT_EQ(ErrText(lost), "lost sync");
  ASSERT_TRUE(lost.Root);
  EXPECT_EQ(lost.Root->Children.size(), 1u);

  // A segment length below 2 still moves on by L + 2 (into its own length
  // bytes, so the walk loses sync); the data child goes negative.
  ParseResult small = ParseJPEG(*DocOf(t, {0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x01, 0xFF, 0xD9}));
  EXPECT_EQ(ErrText(small), "lost sync");
  ASSERT_TRUE(small.Root);
  ASSERT_EQ(small.Root->Children.size(), 2u);
  // Two marker bytes plus a length of 1 give 3, and 1 less the two length bytes gives -1 for the
  // data. The walk resumes at offset 5, where it finds 0x01 in place of FF.
  EXPECT_EQ(small.Root->Children[1].Length, 3);
  EXPECT_EQ(small.Root->Children[1].Children[1].Length, -1);
  EXPECT_EQ(small.Root->Children[1].Children[1].Value, "-1 bytes");

  // Entropy data: stuffed FF 00 and restart markers are skipped, FF D9 ends.
  Buf sos;
  // The scan header ends at offset 6 and the entropy data runs to 12, where FF D9 gives the EOI
  // node. That marker ends the file at 14.
  sos.u8(0xFF).u8(0xD8).u8(0xFF).u8(0xDA).be16(2).u8(0x11).u8(0xFF).u8(0x00).u8(0xFF).u8(0xD3).u8(0x22).u8(0xFF).u8(0xD9);
  ParseResult s = ParseJPEG(*DocOf(t, sos.b));
  ASSERT_TRUE(s.Ok());
  EXPECT_EQ(Names(*s.Root), (std::vector<std::string>{"SOI", "SOS", "EOI"}));
  EXPECT_EQ(s.Root->Children[2].Offset, 12);
  EXPECT_EQ(s.Root->Length, 14);

  // A segment length cut off by the end: the marker is not added.
  ParseResult cut = ParseJPEG(*DocOf(t, {0xFF, 0xD8, 0xFF, 0xE1, 0x00}));
  ASSERT_TRUE(cut.Ok());
  EXPECT_EQ(cut.Root->Children.size(), 1u);
  // The root's length of 4 includes the two marker bytes, because the walk had passed them before
  // it found the length incomplete.
  EXPECT_EQ(cut.Root->Length, 4);
}

TEST(JPEG, MarkerNames) {
  using detail::jpegMarkerName;
  // The SOF number is the low half of the marker in decimal, so 0xCC gives 12. 0xC4 lies in the
  // same range but is DHT, and codes without a name show their two hexadecimal digits.
  EXPECT_EQ(jpegMarkerName(0xC8), "SOF8");
  EXPECT_EQ(jpegMarkerName(0xCC), "SOF12");
  EXPECT_EQ(jpegMarkerName(0xC4), "DHT");
  EXPECT_EQ(jpegMarkerName(0xE5), "APP5");
  EXPECT_EQ(jpegMarkerName(0xD3), "MRKd3");
  EXPECT_EQ(jpegMarkerName(0xDD), "MRKdd");
  EXPECT_EQ(jpegMarkerName(0x00), "MRK00");
}

std::vector<uint8_t> GIFHead(std::string_view sig, uint8_t packed) {
  Buf g;
  // Signature and screen descriptor take 13 bytes for a 2x1 picture, so a body appended by a test
  // begins at offset 0xd.
  g.str(sig).le16(2).le16(1).u8(packed).u8(0).u8(0);
  return g.b;
}

TEST(GIF, ErrorsAndPartialTrees) {
  TempDir t;
  EXPECT_EQ(ErrText(ParseGIF(*DocOf(t, {'G', 'I', 'F'}))), "gif too short");
  ParseResult bad = ParseGIF(*DocOf(t, GIFHead("GIF87b", 0)));
  EXPECT_EQ(ErrText(bad), "bad gif signature");
  EXPECT_FALSE(bad.Root);

  // In 0x81 the top bit announces a global table and the low three bits, 1, give 2 to the power of
  // 2, or 4 entries. Their 12 bytes are missing, but the header nodes are kept.
  ParseResult gct = ParseGIF(*DocOf(t, GIFHead("GIF89a", 0x81)));
  EXPECT_EQ(ErrText(gct), "gif global colour table exceeds file");
  ASSERT_TRUE(gct.Root);
  EXPECT_EQ(Child(*gct.Root, "packed")->Value, "gct=true colorRes=1 sort=false entries=4");

  // Most broken blocks still leave their own node in the tree. The exception is a complete image
  // descriptor with nothing behind it, which adds none.
  struct Case {
    std::vector<uint8_t> body;
    std::string err;
    size_t children;  // beyond the six header nodes
  } cases[] = {
      {{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 3, 1, 2, 3}, "unterminated gif sub-block chain", 1},
      {{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0, 2, 9, 1}, "gif sub-block exceeds file", 1},
      {{0x2C, 0, 0, 0, 0, 2, 0, 1, 0, 0}, "gif image data missing", 0},
      {{0x2C, 0, 0}, "short gif image descriptor", 1},
      {{0x21}, "short gif extension", 1},
      {{0x21, 0xF9, 4, 0, 0, 0, 0}, "unterminated gif sub-block chain", 1},
      {{0x99}, "unknown gif block 0x99 at 0xd", 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = GIFHead("GIF89a", 0);
    bytes.insert(bytes.end(), c.body.begin(), c.body.end());
    ParseResult r = ParseGIF(*DocOf(t, bytes));
    EXPECT_EQ(ErrText(r), c.err);
    ASSERT_TRUE(r.Root);
    EXPECT_EQ(r.Root->Children.size(), 6 + c.children) << c.err;
  }

  std::vector<uint8_t> ok = GIFHead("GIF87a", 0);
  // The comment block takes 6 bytes from 13, so the image starts at 19, or 0x13. Its packed byte
  // 0x40 sets interlacing without a local table, and one more byte follows the trailer.
  for (uint8_t b : std::initializer_list<uint8_t>{0x21, 0xFE, 2, 'h', 'i', 0, 0x2C, 1, 0, 2, 0, 2, 0, 1, 0, 0x40, 2, 1, 5, 0, 0x3B, 0x00})
    ok.push_back(b);
  ParseResult r = ParseGIF(*DocOf(t, ok));
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  EXPECT_EQ(Names(*r.Root).back(), "trailer");
  const Field* com = Child(*r.Root, "commentExtension");
  ASSERT_NE(com, nullptr);
  // The count leaves out the closing empty sub-block, while the length of 6 includes it.
  EXPECT_EQ(com->Value, "label=0xfe subBlocks=1");
  EXPECT_EQ(com->Length, 6);
  const Field* img = Child(*r.Root, "image@0x13");
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Value, "2x1 at 1,2 subBlocks=1");
  EXPECT_EQ(Child(*img, "packed")->Value, "lctEntries=0 interlace=true");
  EXPECT_EQ(Child(*img, "imageData")->Value, "1 sub-blocks");
  // The root ends with the trailer, so the extra byte is not part of it.
  EXPECT_EQ(r.Root->Length, int64_t(ok.size()) - 1);
  EXPECT_EQ(detail::gifExtensionName(0x42), "extension42");
}

TEST(BMP, HeaderVariants) {
  TempDir t;
  // 25 bytes is one less than the 14-byte file header and the 12-byte core header need. The 30
  // bytes below pass that test and fail on the signature.
  EXPECT_EQ(ErrText(ParseBMP(*DocOf(t, std::vector<uint8_t>(25, 'B')))), "bmp too short");
  EXPECT_EQ(ErrText(ParseBMP(*DocOf(t, std::vector<uint8_t>(30, 'X')))), "bad bmp signature");

  Buf core;
  // The file is 26 bytes long but declares 999, and the root's length follows the declared size.
  // The core header stores width and height in 16 bits each.
  core.str("BM").le32(999).le32(0).le32(26).le32(12).le16(3).le16(4).le16(1).le16(8);
  ParseResult c = ParseBMP(*DocOf(t, core.b));
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(c.Root->Length, 999);
  EXPECT_EQ(Child(*c.Root, "dibHeaderSize")->Value, "12 (BITMAPCOREHEADER)");
  EXPECT_EQ(Child(*c.Root, "bitsPerPixel")->Value, "8");
  EXPECT_EQ(Child(*c.Root, "pixelData"), nullptr);  // D = size

  Buf v;
  // A header size of 64 has no name here, yet its fields are read like those of the 40-byte
  // header. Width and height are signed, so -5 and -7 come back unchanged.
  v.str("BM").le32(60).le32(0).le32(54).le32(64).le32(uint32_t(-5)).le32(uint32_t(-7)).le16(1).le16(32).le32(77);
  v.pad(60);
  ParseResult u = ParseBMP(*DocOf(t, v.b));
  ASSERT_TRUE(u.Ok());
  EXPECT_EQ(u.Root->Value, "fileSize=60 pixelOffset=0x36 dib=unknown");
  EXPECT_EQ(Child(*u.Root, "width")->Value, "-5");
  EXPECT_EQ(Child(*u.Root, "height")->Value, "-7");
  EXPECT_EQ(Child(*u.Root, "compression")->Value, "77 (unknown)");
  // The file is padded to 60 bytes and the pixels start at 54, which leaves 6.
  EXPECT_EQ(Child(*u.Root, "pixelData")->Value, "6 bytes");
  EXPECT_EQ(u.Root->Children.size(), 4u + 9u + 1u);
}

}  // namespace
}  // namespace tq::keelmaw::parsers
