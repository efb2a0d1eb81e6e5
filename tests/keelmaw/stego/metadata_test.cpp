// The metadata scan: files written by exiftool and ImageMagick, cross-checked
// with `exiftool -j`, and hand-built chunks, segments, directories and GIF
// extensions for the decoding rules and bounds.
#include <cmath>
#include <sstream>
#include <string>
#include <zlib.h>

#include <gtest/gtest.h>

#include "keelmaw/stego/stego.hpp"
#include "util.hpp"

namespace tq::keelmaw::stego {
namespace {

using namespace testing;

// Checks the metadata scan on hand-made bytes and on files from real tools. Scan and ScanErr put
// bytes into a document and return the entries or the error text, and Find picks an entry by kind
// and keyword. The functions in detail are also called directly for text cleaning, inflating and
// EXIF decoding; TiffMM builds the EXIF block used both there and inside a JPEG segment. If a scan
// fails, Scan records a test failure but still returns an empty list, so tests assert the size
// before they index.
std::vector<MetaEntry> Scan(Files& f, const std::string& bytes) {
  static int n = 0;
  auto d = f.Doc("m" + std::to_string(n++), bytes);
  auto r = ScanMetadata(*d);
  EXPECT_TRUE(r) << (r ? "" : r.error().Text());
  return r ? *r : std::vector<MetaEntry>{};
}
std::string ScanErr(Files& f, const std::string& bytes) {
  auto d = f.Doc("e", bytes);
  auto r = ScanMetadata(*d);
  return r ? "<ok>" : r.error().Text();
}
std::string Zlib(const std::string& s) {
  // The worst-case size for the buffer; compress then sets n to the real length, and the resize
  // cuts off the unused rest.
  uLongf n = compressBound(uLong(s.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), uLong(s.size()));
  out.resize(n);
  return out;
}
// Returns the first match or null. The pointer refers into v, so the vector must outlive it and
// stay unchanged.
const MetaEntry* Find(const std::vector<MetaEntry>& v, const std::string& kind, const std::string& keyword) {
  for (const auto& e : v)
    if (e.Kind == kind && e.Keyword == keyword) return &e;
  return nullptr;
}

TEST(Metadata, DispatchErrors) {
  Files f;
  // Seven bytes fail the size check; the eight zeros on the next line pass it and fail on the
  // signature instead.
  EXPECT_EQ(ScanErr(f, "1234567"), "file too small");
  EXPECT_EQ(ScanErr(f, std::string(8, '\0')), "unsupported container (PNG, JPEG and GIF handled)");
  EXPECT_TRUE(Scan(f, PNG("")).empty());
  // Shorter than a GIF header with its screen descriptor, 13 bytes, yet the result is an empty
  // list and no error.
  EXPECT_TRUE(Scan(f, std::string("GIF89a\x01\x00\x01\x00", 10)).empty());
}

TEST(Metadata, PNGTextChunks) {
  Files f;
  // A zTXt body is the keyword, a zero byte, a method byte of 0 and the zlib stream.
  std::string z = "Title";
  z += '\0';
  z += '\0';
  z += Zlib("compressed text");
  std::string badz = std::string("K\0\0", 3) + "not zlib";
  // After the keyword come a compression flag, a method, a language and a translated keyword, then
  // the text. The lengths are explicit because the literals contain zero bytes.
  std::string itxt = std::string("Key\0\0\0en\0Titel\0Hello", 20);
  std::string itxtPlain = std::string("Key\0\0\0\0\0Hello", 13);
  // Flag 1 marks the text as compressed; the language is set and the translated keyword is empty.
  std::string itxtZ = std::string("K\0\1\0de\0\0", 8) + Zlib("Hallo");
  auto v = Scan(f, PNG(Chunk("tEXt", std::string("Author\0Me\x01\x7f!", 12)) + Chunk("tEXt", "noseparator") +
                       Chunk("zTXt", z) + Chunk("zTXt", badz) + Chunk("zTXt", std::string("K\0", 2)) +
                       Chunk("iTXt", itxt) + Chunk("iTXt", itxtPlain) + Chunk("iTXt", itxtZ) +
                       Chunk("iTXt", std::string("K\0\0", 3))));
  // Nine chunks give nine entries, because a damaged chunk still yields an entry with a note. That
  // keeps the indexes below in chunk order.
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[0].Keyword, "Author");
  EXPECT_EQ(v[0].Value, "Me!");
  // The PNG signature takes 8 bytes and the IHDR chunk 25: 13 of data, and 12 for length, type and
  // checksum.
  EXPECT_EQ(v[0].Offset, 8 + 25);
  // Twelve bytes of data, and the same 12 bytes of chunk framing.
  EXPECT_EQ(v[0].Length, 12 + 12);
  EXPECT_EQ(v[0].Container, "png");
  EXPECT_EQ(v[1].Keyword, "");
  EXPECT_EQ(v[1].Note, "no keyword separator");
  EXPECT_EQ(v[1].Value, "noseparator");
  EXPECT_EQ(v[2].Value, "compressed text");
  EXPECT_EQ(v[3].Value, "");
  EXPECT_TRUE(v[3].Note.starts_with("zlib fail (method=0): ")) << v[3].Note;
  EXPECT_EQ(v[4].Note, "truncated");
  EXPECT_EQ(v[5].Value, "[en/Titel] Hello");
  // With language and translated keyword both empty the bracketed prefix is left out; one of them
  // is enough to bring it back, as in "[de/]".
  EXPECT_EQ(v[6].Value, "Hello");
  EXPECT_EQ(v[7].Value, "[de/] Hallo");
  EXPECT_EQ(v[8].Note, "truncated");
  Json j = v[0];
  EXPECT_EQ(j.dump(), R"({"offset":33,"length":24,"container":"png","kind":"tEXt","keyword":"Author","value":"Me!"})");
}

TEST(Metadata, SafeTextKeepsUTF8AndDropsControls) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += char(c);
  all += "\x7f\xc3\xa9";
  // Of the control characters only tab, line feed and carriage return survive. The two bytes of
  // the accented letter pass unchanged.
  EXPECT_EQ(detail::safeText(AsBytes(all)), "\t\n\r\xc3\xa9");
  // Longer text is cut at 4096 bytes.
  EXPECT_EQ(detail::safeText(AsBytes(std::string(5000, 'a'))).size(), 4096u);
}

TEST(Metadata, ZlibDropsPastTwoMiB) {
  std::string big(3 << 20, 'x');
  auto r = detail::zlibDecompress(AsBytes(Zlib(big)));
  ASSERT_TRUE(r);
  // Output past the limit is dropped without an error, so a caller gets the first 2 MiB of the 3.
  EXPECT_EQ(r->size(), size_t(2) << 20);
  // A stream that starts with a proper zlib header but breaks off is an error, not a short result.
  EXPECT_FALSE(detail::zlibDecompress(AsBytes(std::string("\x78\x9c\x01\x02", 4))));
}

// A big-endian TIFF block with IFD0, an Exif and a GPS directory.
std::string TiffMM() {
  auto entry = [](uint16_t tag, uint16_t type, uint32_t count, const std::string& field) {
    // The last field of a 12-byte entry is exactly four bytes, holding a short value or the offset
    // of a longer one. Padding turns "Cam" into a zero-terminated string of count 4.
    std::string f = field;
    f.resize(4, '\0');
    return BE16(tag) + BE16(type) + BE32(count) + f;
  };
  std::string t = "MM" + BE16(42) + BE32(8);
  // IFD0 at 8: 4 entries -> 2 + 48 + 4 = 54 bytes, data after at 62.
  const uint32_t data = 8 + 2 + 12 * 5 + 4;
  // Collects everything behind IFD0: the long values and the two other directories. Its first byte
  // is at 8 + 2 + 5 * 12 + 4 = 74, so adding an IFD0 entry means changing that sum.
  std::string extra;
  // Appends the bytes and returns their position as an entry field. Each call makes extra longer,
  // so a position taken earlier no longer marks its end.
  auto at = [&](const std::string& bytes) {
    uint32_t off = data + uint32_t(extra.size());
    extra += bytes;
    return BE32(off);
  };
  std::string shorts;
  // Twenty bytes do not fit the four-byte field, so these go through at.
  for (int i = 0; i < 10; ++i) shorts += BE16(uint16_t(i + 1));
  std::string slongs;
  for (int i = 0; i < 10; ++i) slongs += BE32(uint32_t(-i));
  // The GPS and Exif pointers, at indexes 3 and 4, are written as zeros, since those directories
  // have no position yet.
  std::string ifd0 = BE16(5) + entry(0x010F, 2, 4, "Cam") + entry(0x0102, 3, 10, at(shorts)) +
                     entry(0xC4A5, 7, 40, at(std::string(40, '\xab'))) + entry(0x8825, 4, 1, "");
  std::string gpsPtr;  // filled below
  std::string exifPtrEntry = entry(0x8769, 4, 1, "");
  ifd0 += exifPtrEntry;
  // A next-directory offset of 0 ends the chain.
  ifd0 += BE32(0);
  t += ifd0;
  // Exif IFD: a signed rational, signed longs, a maker note.
  const uint32_t exifOff = data + uint32_t(extra.size());
  std::string exif = BE16(3) + entry(0x9204, 10, 1, at(BE32(uint32_t(-1)) + BE32(3))) +
                     entry(0x9201, 9, 10, at(slongs)) + entry(0x927C, 7, 1234, "") + BE32(0);
  // Offsets of entries above were computed before `exif` is placed, so place it in extra now.
  const uint32_t exifAt = data + uint32_t(extra.size());
  extra += exif;
  (void)exifOff;
  const uint32_t gpsAt = data + uint32_t(extra.size());
  std::string gps = BE16(3) + entry(0x0001, 2, 2, "N") + entry(0x0002, 5, 3, at(BE32(48) + BE32(1) + BE32(51) + BE32(1) + BE32(2376) + BE32(100))) +
                    entry(0x0020, 1, 1, "\x07") + BE32(0);
  // `at` appended the rationals after the GPS position was taken: place GPS after them.
  const uint32_t gpsReal = data + uint32_t(extra.size());
  extra += gps;
  (void)gpsAt;
  // Patch the two pointers in IFD0 (entries 4 and 5 at 8 + 2 + 12*3 and 12*4).
  std::string out = t + extra;
  // Within an entry the field follows tag, type and count, 8 bytes in. For index 3 that is 8 + 2 +
  // 36 + 8 = 54.
  auto patch = [&](size_t entryIndex, uint32_t v) { out.replace(8 + 2 + 12 * entryIndex + 8, 4, BE32(v)); };
  patch(3, gpsReal);
  patch(4, exifAt);
  return out;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(Metadata, EXIFDirectoriesAndValueFormats) {
  auto r = detail::decodeEXIF(AsBytes(TiffMM()));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> got;
  for (const auto& e : *r) got.push_back(e.Kind + "|" + e.Keyword + "|" + e.Value);
  // Exif entries come before GPS ones although IFD0 lists the GPS pointer first. Ten shorts show
  // eight and an ellipsis, ten signed longs just six, and raw bytes 32 in hex with the total. A
  // maker note reports its size only.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "IFD0|Make|Cam",
                     "IFD0|BitsPerSample|1, 2, 3, 4, 5, 6, 7, 8, \xE2\x80\xA6",
                     "IFD0|tag 0xc4a5|" + Repeat("ab", 32) + "\xE2\x80\xA6 (40 bytes)",
                     "ExifIFD|ExposureBiasValue|-1/3",
                     "ExifIFD|ShutterSpeedValue|0, -1, -2, -3, -4, -5",
                     "ExifIFD|MakerNote|1234 bytes (vendor-specific, not decoded)",
                     "GPSIFD|GPSLatitudeRef|N",
                     "GPSIFD|GPSLatitude|48/1, 51/1, 2376/100",
                     "GPSIFD|GPS tag 0x0020|07",
                 }));
  // Four bytes, where the header needs eight: byte order, magic and the offset of the first
  // directory.
  EXPECT_EQ(detail::decodeEXIF(AsBytes(std::string("MM\0*", 4))).error().Text(), "short TIFF header");
  EXPECT_EQ(detail::decodeEXIF(AsBytes(std::string("XX\0*\0\0\0\x08", 8))).error().Text(), "bad TIFF byte-order mark");
  // The magic reads 43 instead of 42.
  EXPECT_EQ(detail::decodeEXIF(AsBytes(std::string("II\x2b\0\x08\0\0\0", 8))).error().Text(), "bad TIFF magic");
  // An entry count of 1000 reads at most 512 entries; an offset past the data is "oob".
  std::string many = "II" + std::string("\x2a\0\x08\0\0\0", 6) + std::string("\xe8\x03", 2);
  // Each entry claims 16 characters at offset 65535, while the block is only 8 + 2 + 12000 bytes
  // long.
  for (int i = 0; i < 1000; ++i) many += std::string("\x0f\x01\x02\0\x10\0\0\0\xff\xff\0\0", 12);
  auto m = detail::decodeEXIF(AsBytes(many));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 512u);
  EXPECT_EQ((*m)[0].Value, "type=2 count=16 (oob)");
}

TEST(Metadata, JPEGSegments) {
  Files f;
  const std::string ns = "http://ns.adobe.com/xap/1.0/";
  // The first XMP segment lacks the zero byte and the packet after the namespace, and the second
  // EXIF block is only two bytes long. Both sit between good segments, so the scan has to go on
  // past them.
  std::string jpg = JPEG(Segment(0xE0, std::string("JFIF\0\1\2", 7)) + Segment(0xFE, "hello\x01") +
                         Segment(0xE1, ns) + Segment(0xE1, ns + '\0' + "<x:xmpmeta/>") +
                         Segment(0xE1, std::string("Exif\0\0", 6) + TiffMM()) +
                         Segment(0xE1, std::string("Exif\0\0", 6) + "XX") + Segment(0xE2, "ICC_PROFILE_NAME_LONGER") +
                         Segment(0xED, "short"));
  // A proper comment segment, but behind the picture data, where the scan must no longer look.
  jpg += Segment(0xFE, "behind the scan");
  auto v = Scan(f, jpg);
  ASSERT_GE(v.size(), 8u);
  EXPECT_EQ(v[0].Kind, "APP0");
  EXPECT_EQ(v[0].Keyword, "JFIF");
  EXPECT_EQ(v[0].Value, "7 bytes");
  // The two-byte start marker comes before it. The length of 11 counts the marker, the length
  // field and 7 bytes of payload.
  EXPECT_EQ(v[0].Offset, 2);
  EXPECT_EQ(v[0].Length, 11);
  EXPECT_EQ(v[1].Kind, "COM");
  EXPECT_EQ(v[1].Value, "hello");
  EXPECT_EQ(v[2].Kind, "APP1/XMP");
  EXPECT_EQ(v[2].Value, "");
  EXPECT_EQ(v[3].Value, "<x:xmpmeta/>");
  EXPECT_EQ(v[4].Kind, "IFD0");
  EXPECT_EQ(v[4].Offset, v[5].Offset);  // every EXIF entry carries its segment's place
  // A block that cannot be decoded leaves one entry with the decoder's error as its note.
  const MetaEntry* bad = Find(v, "APP1/EXIF", "");
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->Note, "short TIFF header");
  // The keyword is cut to 16 characters.
  const MetaEntry* app2 = Find(v, "APP2", "ICC_PROFILE_NAME");
  ASSERT_NE(app2, nullptr);
  const MetaEntry* app13 = Find(v, "APP13", "");
  ASSERT_NE(app13, nullptr);
  EXPECT_EQ(app13->Value, "5 bytes");
  for (const auto& e : v) EXPECT_NE(e.Value, "behind the scan");
}

TEST(Metadata, GIFExtensions) {
  Files f;
  // Flag 0x80 announces a colour table of two colours, three bytes each, which must be skipped to
  // find the first extension.
  std::string gif = "GIF89a" + std::string("\x01\0\x01\0\x80\0\0", 7) + std::string(6, '\0');  // 2-colour table
  // Gives no entry, but its 8 bytes count towards the next offset.
  gif += std::string("\x21\xF9\x04\x00\x00\x00\x00\x00", 8);                              // graphic control
  // Each block starts with its length and a zero ends the list. The two texts are joined without a
  // separator: "hello" and " !!".
  gif += std::string("\x21\xFE\x05hello\x03 !!\x00", 13);                                 // comment of two blocks
  gif += std::string("\x21\xFF\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);                 // application
  // The scan has to step over the picture data to reach the extension behind it.
  gif += std::string("\x2C", 1) + std::string(8, '\0') + std::string("\x00\x02\x02\x4c\x01\x00", 6);  // image
  // The first 12 bytes describe the text grid and are dropped, so of the 13 in this block only "T"
  // is text.
  gif += std::string("\x21\x01\x0d", 3) + std::string(12, 'p') + "T" + std::string("\x00", 1);        // plain text
  gif += ";";
  auto v = Scan(f, gif);
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].Kind, "Comment");
  EXPECT_EQ(v[0].Value, "hello !!");
  // Header and screen descriptor, colour table, then the graphic control extension: 27.
  EXPECT_EQ(v[0].Offset, 13 + 6 + 8);
  // Counts the whole extension, from its introducer to the closing zero.
  EXPECT_EQ(v[0].Length, 13);
  EXPECT_EQ(v[1].Kind, "Application");
  EXPECT_EQ(v[1].Keyword, "NETSCAPE2.0");
  EXPECT_EQ(v[2].Kind, "PlainText");
  EXPECT_EQ(v[2].Value, "T");
  EXPECT_EQ(v[2].Container, "gif");
}

// Files written by the real tools, cross-checked with exiftool's own reading.
TEST(MetadataTools, ExiftoolAndImageMagick) {
  if (!Have("exiftool") || !Have("/usr/bin/convert")) GTEST_SKIP() << "exiftool or ImageMagick missing";
  Files f;
  for (const char* ext : {"jpg", "png"}) {
    SCOPED_TRACE(ext);
    const std::string p = f.Path(std::string("a.") + ext);
    ASSERT_EQ(Sh("/usr/bin/convert -size 16x16 xc:red " + ShellQuote(p)), 0);
    ASSERT_EQ(Sh("exiftool -q -overwrite_original -Artist=Alice -Make=Cam -Model=X1 -Software='Tq 1' "
                 "-GPSLatitude=48.8566 -GPSLatitudeRef=N -GPSLongitude=2.3522 -GPSLongitudeRef=E "
                 "-XMP-dc:Title=Hello -UserComment=hi -ExposureTime=0.01 -Comment='a comment' " + ShellQuote(p)),
              0);
    std::string js;
    // Group names in the keys tell IFD0 from GPS, and -n prints plain numbers, which the degree
    // comparison needs. The output is an array with one object per file.
    ASSERT_EQ(Sh("exiftool -j -G1 -n " + ShellQuote(p), &js), 0);
    Json ref = Json::parse(js)[0];
    auto d = f.Open(std::string("a.") + ext);
    auto r = ScanMetadata(*d);
    ASSERT_TRUE(r) << r.error().Text();
    if (std::string(ext) == "jpg") {
      for (const char* tag : {"Make", "Model", "Software", "Artist"}) {
        const MetaEntry* e = Find(*r, "IFD0", tag);
        ASSERT_NE(e, nullptr) << tag;
        EXPECT_EQ(e->Value, ref[std::string("IFD0:") + tag].get<std::string>());
      }
      // GPS degrees from our rationals agree with exiftool's number.
      for (const char* tag : {"GPSLatitude", "GPSLongitude"}) {
        const MetaEntry* e = Find(*r, "GPSIFD", tag);
        ASSERT_NE(e, nullptr) << tag;
        std::istringstream in(e->Value);
        // Degrees, minutes and seconds are divided by 1, 60 and 3600 in turn. "48/1, 51/1,
        // 2376/100" gives 48 + 0.85 + 0.0066 = 48.8566.
        double deg = 0, scale = 1;
        for (int i = 0; i < 3; ++i) {
          double n = 0, dd = 1;
          char slash = 0, comma = 0;
          in >> n >> slash >> dd;
          // Only the first two fractions are followed by a comma.
          if (i < 2) in >> comma;
          deg += n / dd / scale;
          scale *= 60;
        }
        // The seconds are stored as a rounded fraction, so the values agree closely rather than
        // exactly.
        EXPECT_NEAR(deg, ref[std::string("GPS:") + tag].get<double>(), 1e-4) << e->Value;
      }
      EXPECT_EQ(Find(*r, "GPSIFD", "GPSLatitudeRef")->Value, "N");
      const MetaEntry* com = Find(*r, "COM", "");
      ASSERT_NE(com, nullptr);
      EXPECT_EQ(com->Value, ref["File:Comment"].get<std::string>());
      const MetaEntry* xmp = Find(*r, "APP1/XMP", "xmp");
      ASSERT_NE(xmp, nullptr);
      EXPECT_NE(xmp->Value.find("Hello"), std::string::npos);
      EXPECT_NE(Find(*r, "ExifIFD", "ExposureTime"), nullptr);
    } else {
      // exiftool keeps EXIF and XMP in PNG in its own chunks; the comment is a tEXt chunk.
      bool comment = false;
      // The tag may stand anywhere among the entries, so the loop searches them all and does not
      // rely on an index.
      for (const auto& e : *r) comment |= e.Container == "png" && e.Keyword == "Comment" && e.Value == "a comment";
      EXPECT_TRUE(comment);
    }
  }
  // ImageMagick writes PNG text chunks, and GIF comments.
  const std::string png = f.Path("im.png"), gif = f.Path("im.gif");
  ASSERT_EQ(Sh("/usr/bin/convert -size 8x8 xc:blue -set comment 'made here' -set Title 'A title' " + ShellQuote(png)), 0);
  ASSERT_EQ(Sh("/usr/bin/convert -size 8x8 xc:green -set comment 'gif comment' " + ShellQuote(gif)), 0);
  auto p = ScanMetadata(*f.Open("im.png"));
  ASSERT_TRUE(p);
  std::string js;
  ASSERT_EQ(Sh("exiftool -j -G1 " + ShellQuote(png), &js), 0);
  Json ref = Json::parse(js)[0];
  bool title = false, comment = false;
  for (const auto& e : *p) {
    title |= e.Keyword == "Title" && e.Value == "A title";
    // The keyword keeps the lower case in which ImageMagick wrote it.
    comment |= e.Keyword == "comment" && e.Value == "made here";
  }
  EXPECT_TRUE(title);
  EXPECT_TRUE(comment);
  EXPECT_EQ(ref["PNG:Title"], "A title");
  auto g = ScanMetadata(*f.Open("im.gif"));
  ASSERT_TRUE(g);
  // The comment must be the only entry; the picture's other blocks add none.
  ASSERT_EQ(g->size(), 1u);
  EXPECT_EQ((*g)[0].Kind, "Comment");
  EXPECT_EQ((*g)[0].Value, "gif comment");
  ASSERT_EQ(Sh("exiftool -j " + ShellQuote(gif), &js), 0);
  EXPECT_EQ(Json::parse(js)[0]["Comment"], "gif comment");
}

}  // namespace
}  // namespace tq::keelmaw::stego
