// Declared ends of each container and the trailer scan, on files made here:
// ImageMagick pictures, Python-written WAV and ZIP, and a PDF, concatenated.
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/stego/stego.hpp"
#include "util.hpp"

namespace tq::keelmaw::stego {
namespace {

using namespace testing;

// Runs byte strings through AnalyseAppended and checks its JSON report: the container, where it
// declares its end, and the signatures found after that. Analyse stores each input under a new
// name, and Kinds reduces the hits to their names in report order. Two tests use minimal hand-made
// headers to pin the end of each format and the limits of the scan. The last takes pictures and
// sound from real tools, appends a ZIP and a PDF, and expects offsets counted from the start of
// the whole file.
Json Analyse(Files& f, const std::string& bytes) {
  static int n = 0;
  auto d = f.Doc("a" + std::to_string(n++), bytes);
  return AnalyseAppended(*d);
}

// Order and repeats are kept, so comparing the result checks both.
std::vector<std::string> Kinds(const Json& j) {
  std::vector<std::string> k;
  for (const auto& h : j["embedded"]) k.push_back(h["kind"]);
  return k;
}

TEST(Appended, DeclaredEnds) {
  Files f;
  Json e = Analyse(f, "");
  EXPECT_EQ(e.dump(),
            R"({"fileSize":0,"declaredEnd":-1,"trailerSize":0,"container":"","note":"no recognised container","embedded":[]})");
  // The explicit length keeps the zero byte that separates keyword and text.
  std::string png = PNG(Chunk("tEXt", std::string("a\0b", 3)));
  Json p = Analyse(f, png);
  EXPECT_EQ(p["container"], "png");
  EXPECT_EQ(p["declaredEnd"], int64_t(png.size()));
  EXPECT_EQ(p["note"], "no trailing bytes");
  // Two letters are enough to name the container, but the size field behind them is cut off, so
  // the end stays -1 and no trailer is counted.
  Json bmp3 = Analyse(f, "BM\x01");
  EXPECT_EQ(bmp3["container"], "bmp");
  EXPECT_EQ(bmp3["declaredEnd"], -1);
  EXPECT_EQ(bmp3["trailerSize"], 0);
  // 2 + 4 + 14 = 20 bytes, just as the size field says, so the trailer starts at the ZIP
  // signature.
  Json bmp = Analyse(f, "BM" + LE32(20) + std::string(14, '\0') + "PK\x05\x06tail");
  EXPECT_EQ(bmp["declaredEnd"], 20);
  EXPECT_EQ(Kinds(bmp), std::vector<std::string>{"zip-eocd"});
  // A size of 0 is taken as no declared end, not as an end at offset 0.
  EXPECT_EQ(Analyse(f, "BM" + LE32(0) + std::string(14, '\0'))["declaredEnd"], -1);
  // RIFF size 1001 (odd): the pad byte counts when the file holds it.
  std::string wav = "RIFF" + LE32(1001) + "WAVE" + std::string(1001 - 4, '\0');
  Json w1 = Analyse(f, wav + "X");
  EXPECT_EQ(w1["container"], "wav");
  // 8 header bytes and 1001 make 1009, and the pad byte 1010. Without the extra byte the file ends
  // at 1009, and so does the container.
  EXPECT_EQ(w1["declaredEnd"], 1010);
  EXPECT_EQ(w1["note"], "no trailing bytes");
  EXPECT_EQ(Analyse(f, wav)["declaredEnd"], 1009);
  // The four letters after the size choose the name; forms other than WAVE and WEBP, such as AVI
  // here, are plain "riff".
  EXPECT_EQ(Analyse(f, "RIFF" + LE32(4) + "WEBP")["container"], "webp");
  EXPECT_EQ(Analyse(f, "RIFF" + LE32(4) + "AVI ")["container"], "riff");
  // A JPEG's end is the last FF D9 of its final 128 KiB, appended bytes included.
  std::string jpg = JPEG("");
  Json j = Analyse(f, jpg + "junk\xFF\xD9more");
  // "junk" and the marker add 6 bytes to the picture, leaving only "more" as the trailer.
  EXPECT_EQ(j["declaredEnd"], int64_t(jpg.size() + 6));
  EXPECT_EQ(j["trailerSize"], 4);
  // A GIF ends with a ';' byte, and this filler has none.
  Json gif = Analyse(f, "GIF89a" + std::string(40000, 'x'));
  EXPECT_EQ(gif["container"], "gif");
  EXPECT_EQ(gif["declaredEnd"], -1);
  EXPECT_EQ(gif["note"], "declared end of gif not found");
}

TEST(Appended, TrailerScanOrderAndCap) {
  Files f;
  std::string png = PNG("");
  std::string mz;
  for (int i = 0; i < 300; ++i) mz += "MZ";
  Json m = Analyse(f, png + mz);
  // The list stops at 257 hits, the last at index 256; with two bytes per hit its offset is 512
  // into the trailer.
  EXPECT_EQ(m["embedded"].size(), 257u);
  EXPECT_EQ(m["embedded"][256]["offset"], int64_t(png.size() + 512));
  // The signature and the word "webm" together give a single hit, placed at the signature.
  std::string mkv = std::string("\x1A\x45\xDF\xA3", 4) + "webm";
  Json k = Analyse(f, png + mkv);
  EXPECT_EQ(Kinds(k), std::vector<std::string>{"matroska/webm"});
  EXPECT_EQ(k["embedded"][0]["offset"], int64_t(png.size()));
  EXPECT_EQ(k["embedded"][0].dump(), R"({"offset":)" + std::to_string(png.size()) + R"(,"kind":"matroska/webm"})");
  // Grouped by signature in table order, not by offset.
  Json g = Analyse(f, png + "RIFF....%PDF-1.4 PK\x03\x04");
  EXPECT_EQ(Kinds(g), (std::vector<std::string>{"zip", "pdf", "riff"}));
  // Only the first 16 MiB of a 20 MiB trailer are searched.
  std::string big = png + std::string(20 << 20, '\0');
  // Replacing four bytes by four keeps the length. This mark at 17 MiB lies outside the searched
  // part, the next one at 100 bytes inside it.
  big.replace(png.size() + (17 << 20), 4, "OggS");
  big.replace(png.size() + 100, 4, "fLaC");
  Json b = Analyse(f, big);
  // The reported size is that of the whole trailer, not of the searched part.
  EXPECT_EQ(b["trailerSize"], int64_t(20) << 20);
  EXPECT_EQ(Kinds(b), std::vector<std::string>{"flac"});
}

TEST(AppendedTools, ZipAndPdfAfterEachContainer) {
  if (!Have("/usr/bin/convert") || !Have(tq::testing::kPython)) GTEST_SKIP() << "ImageMagick or Python missing";
  Files f;
  // The ZIP gets two members, hence two local headers to find. The WAV holds 1001 samples of two
  // bytes, an even size that needs no pad byte.
  ASSERT_EQ(Sh(std::string(tq::testing::kPython) + " -c " + ShellQuote(
                   "import zipfile,wave,sys\n"
                   "z=zipfile.ZipFile(sys.argv[1],'w')\n"
                   "for n,d in (('a.txt','hello'),('b.txt','x'*100)): z.writestr(zipfile.ZipInfo(n,(2020,1,2,3,4,6)),d)\n"
                   "z.close()\n"
                   "w=wave.open(sys.argv[2],'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)\n"
                   "w.writeframes(b'\\x01\\x00'*1001); w.close()\n") +
               " " + ShellQuote(f.Path("x.zip")) + " " + ShellQuote(f.Path("c.wav"))),
            0);
  const std::string pdf = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n";
  // A fixed date in the archive: a 0x3B or FF D9 among its bytes would move
  // the declared end of the GIF or JPEG into the trailer.
  const std::string zip = ReadAll(f.Path("x.zip"));
  // These two stop the test early if the archive would shift a declared end, which would look like
  // a fault in the scan.
  ASSERT_EQ(zip.find(';'), std::string::npos);
  ASSERT_EQ(zip.find("\xFF\xD9"), std::string::npos);
  for (const char* ext : {"png", "jpg", "gif", "bmp"})
    ASSERT_EQ(Sh("/usr/bin/convert -size 9x9 xc:red " + ShellQuote(f.Path(std::string("c.") + ext))), 0);
  const std::pair<const char*, const char*> cases[] = {
      {"c.png", "png"}, {"c.jpg", "jpeg"}, {"c.gif", "gif"}, {"c.bmp", "bmp"}, {"c.wav", "wav"}};
  for (auto [file, kind] : cases) {
    SCOPED_TRACE(file);
    const std::string base = ReadAll(f.Path(file));
    Json alone = Analyse(f, base);
    EXPECT_EQ(alone["container"], kind);
    // Checked without a trailer first, so a wrong end shows up apart from any effect of the
    // appended bytes.
    EXPECT_EQ(alone["declaredEnd"], int64_t(base.size()));
    EXPECT_EQ(alone["note"], "no trailing bytes");
    Json j = Analyse(f, base + zip + pdf);
    EXPECT_EQ(j["declaredEnd"], int64_t(base.size()));
    EXPECT_EQ(j["trailerSize"], int64_t(zip.size() + pdf.size()));
    EXPECT_EQ(j["note"], std::string("bytes after ") + kind + " declared end");
    std::vector<int64_t> zips;
    int64_t eocd = -1, pdfAt = -1;
    for (const auto& h : j["embedded"]) {
      if (h["kind"] == "zip") zips.push_back(h["offset"]);
      if (h["kind"] == "zip-eocd") eocd = h["offset"];
      if (h["kind"] == "pdf") pdfAt = h["offset"];
    }
    // One hit per member; the archive's central directory uses other signatures and does not count
    // as "zip".
    ASSERT_EQ(zips.size(), 2u);
    EXPECT_EQ(zips[0], int64_t(base.size()));
    // Positions within the archive are shifted by the length of the container in front.
    EXPECT_EQ(eocd, int64_t(base.size() + zip.rfind("PK\x05\x06")));
    EXPECT_EQ(pdfAt, int64_t(base.size() + zip.size()));
  }
}

}  // namespace
}  // namespace tq::keelmaw::stego
