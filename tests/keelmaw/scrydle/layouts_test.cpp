// The rows of firmware headers, vendor containers, images, text banners,
// record formats and partition tables, on fixtures built from their byte
// layouts by one small generator: for every row a header it accepts and a
// near miss it refuses, run through the row's validator as the table names it.
#include <cstring>
#include <map>

#include <gtest/gtest.h>
#include <zlib.h>

#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle {
namespace {

// Byte-layout generator: fields appended in order, or placed at a position.
class L {
 public:
  // Appends the low n bytes of v, least significant first, so le(0x1234, 2) gives 34 12. Higher
  // bits are dropped silently, and n must not exceed 8, because a shift of 64 or more is
  // undefined.
  L& le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  // Appends the same n low bytes as le() in the opposite order, so be(0x1234, 2) gives 12 34.
  L& be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b_.push_back(uint8_t(v >> (8 * i)));
    return *this;
  }
  // Appends the characters with no terminator, which is why rows that read a NUL-ended text get a
  // fill(1) after it. A literal converted to string_view stops at its first NUL, so embedded zeros
  // have to go through raw().
  L& s(std::string_view t) {
    b_.insert(b_.end(), t.begin(), t.end());
    return *this;
  }
  // Takes ints so that values such as 0xFF can be listed without a narrowing error; each one is
  // cut to a byte.
  L& raw(std::initializer_list<int> v) {
    for (int x : v) b_.push_back(uint8_t(x));
    return *this;
  }
  L& fill(size_t n, uint8_t v = 0) {
    b_.insert(b_.end(), n, v);
    return *this;
  }
  // Zero-pads (or cuts) to exactly n bytes.
  L& to(size_t n) {
    b_.resize(n, 0);
    return *this;
  }
  // Overwrites in place and keeps whatever follows. The buffer grows, zero-filled, only when the
  // new bytes reach past its end, so put(0, fixture).put(at, change) makes a near miss that
  // differs in one field.
  L& put(size_t at, const Bytes& v) {
    if (b_.size() < at + v.size()) b_.resize(at + v.size(), 0);
    std::memcpy(b_.data() + at, v.data(), v.size());
    return *this;
  }
  L& put(size_t at, L v) { return put(at, v.b()); }
  size_t size() const { return b_.size(); }
  const Bytes& b() const { return b_; }
  // Lets a whole chain be passed where Bytes is expected. The chain yields a reference to its
  // temporary, which dies with the full expression, so this hands out a copy.
  operator Bytes() const { return b_; }

 private:
  Bytes b_;
};

// Builds the name index once, on first use, and keeps it on the heap until the process ends, so
// returned references stay valid. If two signatures share a name, the later one wins; an unknown
// name makes at() throw.
const Signature& Row(const std::string& name) {
  static const auto* rows = [] {
    auto* m = new std::map<std::string, Signature>;
    for (auto& s : AllSignatures()) (*m)[s.Name] = s;
    return m;
  }();
  return rows->at(name);
}

// The position passed to the parser is where the row's magic lies, which may be well inside the
// structure: mbr is called with 510 although its find starts at 0.
Result<SignatureResult> V(const std::string& row, const Bytes& b, int64_t at) { return Row(row).Parser(b, at); }
// Turning success into plain text lets Refuses() compare strings in both cases, so an unexpected
// acceptance shows up as a readable mismatch instead of an access to an absent error.
std::string Err(const Result<SignatureResult>& r) { return r ? std::string("accepted") : r.error().Text(); }

// The expected find. The offset is the start of the structure in the buffer, not the position of
// the magic that was passed in.
struct Want {
  int64_t offset, size;
  uint8_t confidence;
  std::string description;  // empty: not compared
};
void Accepts(const std::string& row, const Bytes& b, int64_t at, const Want& w) {
  auto r = V(row, b, at);
  // ASSERT_TRUE returns from this helper only; it guards the dereferences below, and the calling
  // test goes on with its next row.
  ASSERT_TRUE(r) << row << ": " << r.error().Text();
  EXPECT_EQ(r->Offset, w.offset) << row;
  EXPECT_EQ(r->Size, w.size) << row;
  EXPECT_EQ(r->Confidence, w.confidence) << row;
  if (!w.description.empty()) {
    EXPECT_EQ(r->Description, w.description) << row;
  }
}
// Compares the complete message, so a fixture refused for a reason other than the intended one
// fails too.
void Refuses(const std::string& row, const Bytes& b, int64_t at, const std::string& msg) {
  EXPECT_EQ(Err(V(row, b, at)), msg) << row;
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The caller must keep from + len within b, as no bound is checked here.
uint32_t Crc(const Bytes& b, size_t from, size_t len) {
  return static_cast<uint32_t>(crc32(0, b.data() + from, static_cast<uInt>(len)));
}

// ---- firmware headers -----------------------------------------------------------

Bytes UImage(uint32_t dataSize, bool goodCrc, std::string name = "kernel") {
  L h;
  // Seven big-endian words fill bytes 0 to 27. The second is the header CRC, left at zero for now
  // because the checksum is computed over a header whose CRC field is zero.
  h.be(0x27051956, 4).be(0, 4).be(0, 4).be(dataSize, 4).be(0x80008000, 4).be(0x80008040, 4).be(0, 4);
  h.raw({5, 22, 12, 7}).s(name).to(64);
  Bytes b = h;
  // Must run before the CRC is stored. Flipping one bit afterwards is enough to guarantee a
  // mismatch while every other field stays valid.
  uint32_t c = Crc(b, 0, 64);
  if (!goodCrc) c ^= 1;
  // Stores the CRC big-endian at bytes 4 to 7: i = 0 shifts by 24 and writes the top byte first.
  for (int i = 0; i < 4; ++i) b[4 + i] = uint8_t(c >> (24 - 8 * i));
  b.resize(64 + dataSize, 0xAB);
  return b;
}

TEST(FirmwareRows, UImageHeaderCheckAndNames) {
  Accepts("uimage", UImage(16, true), 0,
          {0, 80, 250,
           "uImage firmware image, header size: 64 bytes, data size: 16 bytes, compression: Unknown, CPU: ARM64, OS: "
           "Linux, image type: Kernel (no load), load address: 0x80008000, entry point: 0x80008040, creation time: "
           "1970-01-01 00:00:00, image name: \"kernel\""});
  // A wrong header CRC is not a refusal: the find is still expected, with confidence down from 250
  // to 128 and extraction declined. The same bytes at offset 5 drop to 0, so the start offset
  // counts as evidence as well.
  auto bad = UImage(16, false);
  auto r = V("uimage", bad, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Confidence, 128);
  EXPECT_TRUE(r->ExtractionDeclined);
  EXPECT_TRUE(r->Description.ends_with(", invalid checksum"));
  auto embedded = Cat(Bytes(5, 0), bad);
  EXPECT_EQ(V("uimage", embedded, 5)->Confidence, 0);
  auto shortData = UImage(16, true);
  // Leaves 79 bytes for an image that declares 64 + 16 = 80.
  shortData.pop_back();
  Refuses("uimage", shortData, 0, "uImage extends beyond EOF");
  Refuses("uimage", UImage(0, true), 0, "uImage data size is 0");
  // A 32-character name fills bytes 32 to 63 completely and leaves no terminator, so reading the
  // name has to stop at the field's end and not run into the payload.
  auto longName = UImage(4, true, std::string(32, 'N'));
  EXPECT_TRUE(V("uimage", longName, 0)->Description.ends_with("\"" + std::string(32, 'N') + "\""));
}

TEST(FirmwareRows, BannersAndFixedHeaders) {
  // The size counts only the text after the "U-Boot " prefix: "2023.01 (Jan 01)" is 16 characters,
  // without the NUL.
  Accepts("uboot", L().s("U-Boot 2023.01 (Jan 01)").fill(1), 0, {0, 16, 128, "U-Boot version string: 2023.01 (Jan 01)"});
  Refuses("uboot", L().s("U-Boot v2"), 0, "expected version number");
  Refuses("uboot", L().s("U-Boot "), 0, "insufficient data");
  // The version text here is 1 + 149 = 150 characters with no terminator, and the expected size
  // shows it cut at 100.
  EXPECT_EQ(V("uboot", L().s("U-Boot 1").fill(149, 'x'), 0)->Size, 100);

  // TRX: the CRC covers bytes 12 to total_size.
  L trx;
  // The fields take 28 bytes and the single payload byte makes 29, the declared total. Of the
  // three partition offsets 28, 0 and 0x10000, the zero one is not counted, hence a partition
  // count of 2.
  trx.s("HDR0").le(29, 4).le(0, 4).le(1, 2).le(0, 2).le(28, 4).le(0, 4).le(0x10000, 4).raw({0x5A});
  Bytes t = trx;
  // 17 is 29 - 12. The range starts after the CRC field at bytes 8 to 11, so storing the result
  // there does not change what was summed.
  uint32_t c = Crc(t, 12, 17);
  for (int i = 0; i < 4; ++i) t[8 + i] = uint8_t(c >> (8 * i));
  Accepts("trx", t, 0,
          {0, 29, 250, "TRX firmware image, version 1, partition count: 2, header size: 28 bytes, total size: 29 bytes"});
  // Byte 28 is the last one covered, so this change also shows that the check reaches the end of
  // the declared size.
  t[28] ^= 1;
  Refuses("trx", t, 0, "TRX CRC mismatch");
  Refuses("trx", L().s("HDR0").le(28, 4).to(28), 0, "invalid TRX size");

  // Taking the magic from the table keeps the fixture in step with the row, with no second copy of
  // the bytes to maintain.
  Bytes tplMagic = Row("tplink").Magic[0];
  Accepts("tplink", L().put(0, tplMagic).put(88, L().be(0x80002000, 4).be(0x80002400, 4)).to(512), 0,
          {0, 512, 128,
           "TP-Link firmware header, kernel load address: 0x80002000, kernel entry point: 0x80002400, header size: "
           "512 bytes"});
  Refuses("tplink", L().put(0, tplMagic).to(511), 0, "insufficient data for TP-Link header");
  // The total of 4096 is only reported: the buffer holds 512 bytes, and the find's size is the
  // 256-byte header.
  Accepts("tplink_rtos", L().be(0x00142FC0, 4).be(256, 4).be(4096, 4).be(0xC7, 4).be(1, 4).be(2, 4).to(512), 0,
          {0, 256, 128,
           "TP-Link RTOS firmware, model number: C7, hardware version: 1.2, header size: 256 bytes, total size: 4096 "
           "bytes"});
  Refuses("tplink_rtos", L().be(0x00142FC0, 4).to(100), 0, "insufficient data for TP-Link RTOS header");

  // 16 + 8 fills the 24 bytes exactly, and a data size of 9 would need 25. The find covers the
  // header alone.
  Accepts("dlob", L().be(0x5EA3A417, 4).be(16, 4).be(8, 4).to(24), 0,
          {0, 16, 128, "DLOB firmware header, header size: 16 bytes, data size: 8"});
  Refuses("dlob", L().be(0x5EA3A417, 4).be(16, 4).be(9, 4).to(24), 0, "DLOB size exceeds available data");
  // The magic belongs 104 bytes into the structure, so at 104 the find starts at 0, while at 103
  // the start would lie before the buffer.
  Accepts("arcadyan", L().fill(104).raw({0, 0xD5, 8, 0}), 104, {0, 0, 128, "Arcadyan obfuscated LZMA"});
  Refuses("arcadyan", L().fill(103).raw({0, 0xD5, 8, 0}), 103, "arcadyan magic offset too small");

  L chk;
  // The board ID sits between byte 40 and the end of the header, so a header size of 46 leaves it
  // six bytes. The refused variant declares 40, which leaves none.
  chk.s("*#$^").be(40 + 6, 4).be(0, 4).be(0, 4).be(0, 4).be(100, 4).be(0, 4).be(0, 4).be(0, 4).to(40).s("U12H").fill(1);
  Accepts("chk", L().put(0, chk).to(200), 0,
          {0, 46, 128, "CHK firmware header, board ID: U12H, header size: 46 bytes, data size: 100 bytes"});
  Refuses("chk", L().s("*#$^").be(40, 4).to(60), 0, "invalid CHK sizes");

  // The bytes 17 A4 A3 5E are 0x5EA3A417 in little-endian order, and the fields follow that order.
  // The refusal below uses the big-endian form and declares 12 + 5 = 17 bytes where 16 exist.
  Accepts("seama", L().raw({0x17, 0xA4, 0xA3, 0x5E}).le(0, 2).le(4, 4).fill(2).fill(4), 0,
          {0, 12, 0, "SEAMA firmware header, header size: 12 bytes, data size: 4 bytes"});
  Refuses("seama", L().be(0x5EA3A417, 4).be(0, 2).be(5, 4).fill(6), 0, "SEAMA size exceeds data");
  Accepts("cfe", L().fill(28).s("CFE1CFE1"), 28, {0, 0, 128, "CFE bootloader"});
  // The start is the magic's position less 28, here 72. Away from offset 0 the confidence falls
  // from 128 to 0.
  Accepts("cfe", L().fill(100).s("CFE1CFE1"), 100, {72, 0, 0, "CFE bootloader"});
  Refuses("cfe", L().fill(27).s("CFE1CFE1"), 27, "CFE magic offset too small");
}

TEST(FirmwareRows, JbootPackimgAndBin) {
  L arm;
  // The position passed in is 48, so the start is 48 - 48 = 0, and "BH" must stand 16 bytes past
  // it, at 64. The header ends at 80.
  arm.fill(20).be(4, 4).be(7, 4).be(0, 4).be(0, 4).be(0x10000, 4).be(0x20000, 4).be(0x30000, 4).be(0x1234, 4);
  arm.to(48 + 16).s("BH").to(48 + 32);
  Accepts("jboot_arm", arm, 48,
          {0, 80, 128,
           "JBOOT firmware header, header size: 80 bytes, ROM ID: 7, erase offset: 0x10000, erase size: 0x20000, data "
           "flash offset: 0x30000, data size: 0x1234"});
  // "BH" keeps its distance of 16 from the position, so the missing byte in front is the only
  // thing left to refuse.
  Refuses("jboot_arm", L().fill(47 + 16).s("BH"), 47, "JBOOT ARM magic offset too small");
  // 16 + 4 matches the 20 bytes present; the refused header declares 5 data bytes and would need
  // 21.
  Accepts("jboot_stag", L().raw({4, 4, 0x24, 0x2B}).be(16, 2).be(1, 2).be(4, 4).to(20), 0,
          {0, 16, 0, "JBOOT STAG header, system upgrade image, header size: 16 bytes, kernel data size: 4 bytes"});
  Refuses("jboot_stag", L().raw({4, 4, 0x24, 0x2B}).be(16, 2).be(0, 2).be(5, 4).to(20), 0,
          "JBOOT STAG size exceeds data");
  Accepts("jboot_sch2", L().raw({0x24, 0x21, 3, 2}).be(32, 4).be(8, 4).be(0, 4).be(0x80001000, 4).raw({3}).to(40), 0,
          {0, 40, 250,
           "JBOOT SCH2 header, header size: 32 bytes, kernel size: 8 bytes, kernel compression: lzma, kernel entry "
           "point: 0x80001000"});
  Refuses("jboot_sch2", L().raw({0x24, 0x21, 3, 2}).be(32, 4).be(9, 4).to(40), 0, "JBOOT SCH2 extends beyond EOF");
  // The data size is stored ahead of the header size. Their sum, 8 + 24, has to fit in the 32
  // bytes, but the find spans just the header.
  Accepts("packimg", L().s("--PaCkImGs--").be(8, 4).be(24, 4).to(32), 0,
          {0, 24, 0, "PackImg firmware header, header size: 24 bytes, data size: 8 bytes"});
  Refuses("packimg", L().s("--PaCkImGs--").be(9, 4).be(24, 4).to(32), 0, "PackImg size exceeds data");
  Accepts("binhdr", L().s("R7000").to(14).s("U2ND").be(3, 2).raw({1, 2}).to(24), 14,
          {0, 0, 128, "BIN firmware header, board ID: R7000, hardware revision: 3, firmware version: 1.2"});
  Refuses("binhdr", L().fill(13).s("U2ND").to(30), 13, "BIN header magic offset too small");
}

// ---- vendor containers -------------------------------------------------------------

TEST(VendorRows, ContainersAndEncryptedMarkers) {
  Accepts("autel", L().s("ECC0101").fill(1).le(4, 4).le(16, 4).to(20), 0,
          {0, 20, 128, "Autel obfuscated firmware, header size: 16 bytes, data size: 4, total size: 20"});
  Refuses("autel", L().s("ECC0101").fill(1).le(5, 4).le(16, 4).to(20), 0, "Autel size exceeds data");
  Accepts("dlink_tlv", L().be(0x64801940, 4).be(32, 4).be(8, 4).to(40), 0,
          {0, 40, 250, "D-Link TLV firmware, header size: 32 bytes, data size: 8 bytes"});
  Refuses("dlink_tlv", L().be(0x64801940, 4).be(32, 4).be(9, 4).to(40), 0, "D-Link TLV size exceeds data");
  // DLKE: header, 16-byte signature, second header, data.
  L dlke;
  // The signature length at byte 48 decides where the second header begins: 80 + 16 = 96. That
  // header holds the data length at its own byte 48, so at 144, and the data starts at 176. The
  // whole is 80 + 16 + 80 + 64 = 240 bytes.
  dlke.s("DLK6E8202001").to(48).be(16, 4).to(80 + 16 + 48).be(64, 4).to(80 + 16 + 80 + 64);
  Accepts("dlke", dlke, 0,
          {0, 16 + 64 + 160, 250, "DLK encrypted firmware, signature size: 16 bytes, encrypted data size: 64 bytes"});
  // A signature length of 1000 would place the second header at 1080 in a 300-byte buffer.
  Refuses("dlke", L().s("DLK6E8202001").to(48).be(1000, 4).to(300), 0, "DLKE second header beyond EOF");
  L shrs;
  shrs.s("SHRS").be(28, 4).be(4, 4);
  // Multiples of 17 from 0 to 255 give the bytes 00, 11, up to ff, so a swapped or shifted IV
  // would be visible in the description.
  for (int i = 0; i < 16; ++i) shrs.raw({i * 17});
  shrs.to(32);
  Accepts("shrs", shrs, 0,
          {0, 32, 128,
           "SHRS encrypted firmware, header size: 28 bytes, encrypted data size: 4 bytes, IV: "
           "00112233445566778899aabbccddeeff"});
  // The IV occupies bytes 12 to 27, so a 27-byte header ends one byte before it is complete. The
  // find is still accepted, with an empty IV in the text.
  Accepts("shrs", Cat(Bytes(3, 0), L().s("SHRS").be(27, 4).be(0, 4).to(32)), 3,
          {3, 27, 0, "SHRS encrypted firmware, header size: 27 bytes, encrypted data size: 0 bytes, IV: "});
  Refuses("shrs", L().s("SHRS").be(28, 4).be(5, 4).to(32), 0, "SHRS size exceeds data");
  L dkbs;
  dkbs.be(1, 4).to(7).s("_dkbs_").to(12).be(64, 4).be(0, 4).to(24).s("DIR-X").fill(1).to(64);
  // The magic lies 7 bytes into the header, so position 7 means start 0. With 13 bytes in front,
  // position 20 gives start 13 and a lower confidence.
  Accepts("dkbs", dkbs, 7, {0, 64, 250, "DKBS firmware header, board ID: DIR-X, header size: 64 bytes, data size: 0"});
  Accepts("dkbs", Cat(Bytes(13, 0), dkbs), 20, {13, 64, 128, ""});
  Refuses("dkbs", L().to(6).s("_dkbs_").to(80), 6, "DKBS magic offset too small");
  // DMS: 16-bit words stored swapped; bytes 10 00 00 00 give 2^20.
  L dms;
  dms.to(4).s("0><1").to(8).raw({0x10, 0, 0, 0}).to(256);
  // The 256 bytes are enough for the header but far fewer than the 2^20 it declares; the next call
  // pads the same header to exactly that size.
  Refuses("dms", dms, 4, "invalid DMS image size");
  Accepts("dms", L().put(0, dms).to(size_t(1) << 20), 4, {0, 1 << 20, 128, "DMS firmware image, total size: 1048576 bytes"});
  Refuses("dms", L().to(4).s("0><1").to(200), 4, "insufficient data for DMS header");
  for (auto& [marker, model] : std::vector<std::pair<uint32_t, std::string>>{{0xDF8C390D, "D-Link DIR-822 rev C"},
                                                                           {0x35666F68, "D-Link DAP-1665"},
                                                                           {0xF52AA0B4, "D-Link DIR-842 rev C"},
                                                                           {0xE313005B, "D-Link DIR-850 rev A"},
                                                                           {0x0A14E424, "D-Link DIR-850 rev B"}})
    Accepts("encfw", L().be(marker, 4).to(64), 0, {0, 0, 128, "Known encrypted firmware, " + model});
  // The row compares the marker with its own list as well, so a direct call with another value is
  // refused instead of being described without a model.
  Refuses("encfw", L().be(0x01020304, 4), 0, "unknown encfw magic");
  Accepts("encrpted_img", L().s("encrpted_img").to(64), 0, {0, 0, 128, "D-Link Encrpted Image"});
  Accepts("encrpted_img", L().fill(3).s("encrpted_img"), 3, {3, 0, 0, "D-Link Encrpted Image"});
}

TEST(VendorRows, ImagesTreesAndDiskHeaders) {
  // The kernel and ramdisk sizes are reported without being checked against the data: 40 bytes are
  // enough here, and the find's size stays 0.
  Accepts("android_bootimg", L().s("ANDROID!").le(100, 4).le(0x10008000, 4).le(200, 4).le(0x11000000, 4).to(40), 0,
          {0, 0, 128,
           "Android boot image, kernel size: 100 bytes, kernel load address: 0x10008000, ramdisk size: 200 bytes, "
           "ramdisk load address: 0x11000000"});
  Refuses("android_bootimg", L().s("ANDROID!").to(39), 0, "insufficient data for Android boot image header");
  Accepts("android_sparse", L().le(0xED26FF3A, 4).le(1, 2).le(0, 2).le(28, 2).le(12, 2).le(4096, 4).le(8, 4).le(2, 4).to(28),
          0, {0, 28, 250, "Android sparse image, version 1.0, header size: 28, block size: 4096, chunk count: 2"});
  Refuses("android_sparse", L().le(0xED26FF3A, 4).to(27), 0, "insufficient data for Android sparse header");
  // The size comes straight from the header field. The buffer has only 16 bytes, yet 4096 is
  // expected.
  Accepts("wince", L().s("B000FF\n").fill(1).le(0x80000000, 4).le(4096, 4), 0,
          {0, 4096, 250, "Windows CE binary image, base address: 0x80000000, image size: 4096 bytes"});
  Refuses("wince", L().s("B000FF\n").to(15), 0, "insufficient data for WinCE header");
  Accepts("mh01", L().s("MH01").be(32, 4).be(48, 4).to(48), 0, {0, 48, 250, "D-Link MH01 firmware image, total size: 48 bytes"});
  Refuses("mh01", L().s("MH01").be(32, 4).be(49, 4).to(48), 0, "MH01 size exceeds data");
  // The magic selects the byte order: "CS" is read little-endian and "SC" big-endian, and both
  // fixtures declare the same 16 bytes.
  Accepts("csman", L().s("CS").le(1, 2).le(16, 4).to(16), 0, {0, 16, 250, "CSman DAT file, total size: 16 bytes"});
  Accepts("csman", L().s("SC").be(1, 2).be(16, 4).to(16), 0, {0, 16, 250, ""});
  Refuses("csman", L().s("SC").be(1, 2).be(0, 4).to(16), 0, "invalid CSman size");
  Accepts("dxbc", L().s("DXBC").to(24).le(33, 4).to(33), 0, {0, 33, 250, "DirectX shader bytecode, total size: 33 bytes"});
  Refuses("dxbc", L().s("DXBC").to(24).le(32, 4).to(40), 0, "invalid DXBC size");
  L dtb;
  // The blocks fit end to end: the structure block at 40 with 16 bytes reaches 56, and the strings
  // block at 56 with 8 bytes reaches 64, the total size. The near miss sets the strings size, at
  // byte 32, to 9 and so ends at 65.
  dtb.be(0xD00DFEED, 4).be(64, 4).be(40, 4).be(56, 4).be(0, 4).be(17, 4).be(16, 4).be(0, 4).be(8, 4).be(16, 4).to(64);
  Accepts("dtb", dtb, 0, {0, 64, 128, "Device tree blob (DTB), version: 17, CPU ID: 0, total size: 64 bytes"});
  Refuses("dtb", L().put(0, dtb).put(32, L().be(9, 4)).to(64), 0, "DTB offsets exceed data");
  // Header and payload add up to the declared total, 40 + 60 = 100, though only 36 bytes are
  // given. Cutting at 32 removes the payload size field, so the structure can't be read.
  Accepts("matter_ota", L().le(0x1BEEF11E, 4).le(100, 4).le(40, 4).le(4, 4).le(0xFFF1, 2).le(0x8000, 2).le(3, 4).to(32).le(60, 4),
          0,
          {0, 40, 250,
           "Matter OTA firmware, total size: 100 bytes, header size: 40 bytes, vendor id: 0xfff1, product id: 0x8000, "
           "version: 3, payload size: 60 bytes"});
  Refuses("matter_ota", L().le(0x1BEEF11E, 4).to(32), 0, "structure parse error");
  // The declared image size must equal the data available, so one extra byte at the end is enough
  // for a refusal.
  Accepts("rtk", L().s("RTK0").le(16, 4).le(32, 4).to(32), 0, {0, 16, 128, "RTK firmware header, header size: 16 bytes, image size: 32"});
  Refuses("rtk", L().s("RTK0").le(16, 4).le(32, 4).to(33), 0, "RTK image size mismatch");
  Accepts("dpapi", L().put(0, Row("dpapi").Magic[0]).to(40).le(7, 4), 0, {0, 0, 128, "DPAPI blob data, version: 1, flags: 7"});
  Refuses("dpapi", L().put(0, Row("dpapi").Magic[0]).to(43), 0, "insufficient data for DPAPI blob header");
  // The cluster size is stored as a power of two: 16 means 1 << 16 = 0x10000. Encryption method 3
  // has no name in the row and is reported as unknown without a refusal.
  Accepts("qcow", L().be(0x514649FB, 4).be(3, 4).be(0, 8).be(0, 4).be(16, 4).be(0x40000000, 8).be(3, 4), 0,
          {0, 0, 128,
           "QEMU QCOW Image, version: 3, storage media size: 0x40000000 bytes, cluster block size: 0x10000 bytes, "
           "encryption method: unknown"});
  Refuses("qcow", L().be(0x514649FB, 4).to(30), 0, "structure parse error");
}

// ---- images, documents, executables -----------------------------------------------

TEST(MediaRows, WalksToTheEnd) {
  Bytes sig = Row("png").Magic[0];
  L png;
  // The table's magic runs through the IHDR type and is 16 bytes long, so 13 + 4 here is the rest
  // of that chunk, data and CRC. The total is 16 + 17 + 15 + 12 = 60. The CRCs are zero and still
  // accepted, as the walk relies on the lengths.
  png.put(0, sig).fill(13 + 4).be(3, 4).s("IDAT").fill(3 + 4).be(0, 4).s("IEND").fill(4);
  Accepts("png", png, 0, {0, int64_t(png.size()), 250, "PNG image, total size: 60 bytes"});
  Refuses("png", L().put(0, sig).fill(17).be(3, 4).s("IDAT").fill(7), 0, "PNG: failed to walk chunks to IEND");

  L jpeg;
  // Segment lengths include their own two bytes: 16 is 2 + 4 + 10, and 4 covers two data bytes.
  jpeg.raw({0xFF, 0xD8, 0xFF, 0xE0}).be(16, 2).s("JFIF").fill(10).raw({0xFF, 0xDB}).be(4, 2).raw({1, 2});
  // The scan data holds a stuffed FF 00 and a restart marker FF D3. Neither may be taken for the
  // end; only FF D9 closes the image, and the nine bytes added after it are not counted.
  jpeg.raw({0xFF, 0xDA}).be(3, 2).raw({1}).raw({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56}).raw({0xFF, 0xD9});
  Accepts("jpeg", Cat(jpeg, Bytes(9, 0x77)), 0, {0, int64_t(jpeg.size()), 128, ""});
  Refuses("jpeg", L().raw({0xFF, 0xD8, 0xFF, 0xDB}).be(4, 2).raw({1, 2, 0x00, 0x00}), 0,
          "JPEG: failed to find EOI marker");

  Accepts("bmp", L().s("BM").le(60, 4).le(0, 4).le(54, 4).le(40, 4).to(60), 0, {0, 60, 128, "BMP image, total size: 60"});
  Refuses("bmp", L().s("BM").le(60, 4).le(0, 4).le(54, 4).le(56, 4).to(60), 0, "BMP: invalid DIB header size 56");
  Refuses("bmp", L().s("BM").le(0, 4).le(0, 4).le(54, 4).le(40, 4).to(60), 0, "BMP: file size is 0");

  L gif;
  // In 0x80 the top bit says a colour table follows, and low bits of 0 mean two entries, so 2 * 3
  // = 6 bytes. The header and the table take 19 bytes.
  gif.s("GIF89a").le(2, 2).le(3, 2).raw({0x80, 0, 0}).fill(6);  // 2-entry global table
  gif.raw({0x21, 0xF9, 4, 0, 0, 0, 0, 0});                       // graphic control
  gif.raw({0x21, 0xFF, 11}).s("NETSCAPE2.0").raw({3, 1, 0, 0, 0});
  // An image with its own two-entry table, a code size byte, one sub-block of two bytes and the
  // zero that ends the sub-blocks, then the trailer 3B. The sections add up to 19 + 8 + 19 + 21 +
  // 1 = 68.
  gif.raw({0x2C}).le(0, 2).le(0, 2).le(2, 2).le(3, 2).raw({0x80}).fill(6).raw({2, 2, 0x4C, 0x01, 0}).raw({0x3B});
  Accepts("gif", Cat(gif, Bytes(5, 9)), 0, {0, int64_t(gif.size()), 250, "GIF image, 2x3 pixels, total size: 68 bytes"});
  // With no colour table the first block would start at byte 13. The offset in the message counts
  // from there, hence 0.
  Refuses("gif", L().s("GIF89a").le(1, 2).le(1, 2).raw({0, 0, 0, 0}), 0,
          "GIF: unknown GIF block type 0x00 at offset 0");

  const std::string ns = "xmlns=\"http://www.w3.org/2000/svg\"";
  // The inner svg element has to be paired with its own closing tag, or the find would end too
  // early. In the second refusal the tags balance too, but the inner one repeats the namespace,
  // and that is expected to fail.
  std::string svg = "<svg " + ns + " width=\"1\"><svg x=\"1\"></svg><g/></svg>";
  Accepts("svg", L().s(svg).s("trailing"), 0, {0, int64_t(svg.size()), 128, ""});
  Refuses("svg", L().s("<svg width=\"1\"></svg>"), 0, "SVG: root tag missing SVG namespace");
  Refuses("svg", L().s("<svg " + ns + "><svg " + ns + "></svg></svg>"), 0, "SVG: failed to find matching closing tag");

  // A RIFF length leaves out the first eight bytes, so 36 stands for 44.
  Accepts("riff", L().s("RIFF").le(36, 4).s("WAVE").to(44), 0,
          {0, 44, 128, "RIFF image, encoding type: WAVE, total size: 44 bytes"});
  Refuses("riff", L().s("RIFF").le(36, 4).s("WA").raw({0, 'E'}).to(44), 0, "RIFF: non-printable chunk type");
  Accepts("pdf", L().s("%PDF-1.7\r\n%\xE2\xE3\xCF\xD3\n"), 0, {0, 0, 0, "PDF document, version 1.7"});
  Refuses("pdf", L().s("%PDF-1.4\n1 0 obj\n<<>>"), 0, "PDF: invalid header format");
  Refuses("pdf", L().s("%PDF-1.x\n%abcdefgh"), 0, "PDF: invalid minor version number");

  L elf;
  elf.raw({0x7F, 'E', 'L', 'F', 2, 1, 1, 3}).fill(8).le(3, 2).le(183, 2).le(1, 4);
  Accepts("elf", elf, 0, {0, 0, 128, "ELF binary, 64-bit shared object, ARM 64-bit for Linux, little endian"});
  // An unknown machine number is merely described as Unknown, while an unknown type, as in the
  // 0xFE00 case below, is refused.
  Accepts("elf", L().raw({0x7F, 'E', 'L', 'F', 1, 2, 1, 0}).fill(8).be(2, 2).be(9999, 2).be(1, 4), 0,
          {0, 0, 128, "ELF binary, 32-bit executable, Unknown for System-V (Unix), big endian"});
  // Byte 9 is the first padding byte of e_ident; byte 8, before it, is the ABI version.
  Refuses("elf", L().put(0, elf).put(9, L().raw({1})), 0, "ELF: non-zero padding in e_ident");
  Refuses("elf", L().raw({0x7F, 'E', 'L', 'F', 2, 1, 1, 0}).fill(8).le(0xFE00, 2).le(62, 2).le(1, 4), 0,
          "ELF: unknown type 65024");

  L pe;
  // The word at 60 points to the PE signature at 0x80. Four signature bytes and a 20-byte file
  // header end at 0x98, so cutting to 0x97 is one byte short.
  pe.put(0, Row("pe").Magic[0]).to(60).le(0x80, 4).to(0x80).s("PE").fill(2).le(0x8664, 2).to(0x98);
  Accepts("pe", pe, 0, {0, 0, 128, "Windows PE binary, machine type: Intel x86-64"});
  Refuses("pe", L().put(0, pe).to(0x97), 0, "PE: e_lfanew points beyond available data");
  Refuses("pe", L().put(0, pe).put(0x84, L().le(0x1234, 2)), 0, "PE: unknown machine type 0x1234");
  Refuses("pe", L().put(0, pe).put(40, L().le(1, 2)), 0, "PE: reserved field e_res_5 is non-zero");
}

// ---- banners, kernels, records -------------------------------------------------------

TEST(MiscRows, TextsKernelsAndRecords) {
  Accepts("copyright", L().s("Copyright (c) 2024 Example").fill(1), 0,
          {0, 26, 250, "Copyright text: \"Copyright (c) 2024 Example\""});
  Refuses("copyright", L().s("copyright").fill(1), 0, "copyright string too short");
  Accepts("wind_kernel", L().s("WIND version 2.9").fill(1), 0, {0, 16, 0, "VxWorks WIND kernel version 2.9"});
  // A terminator right after the prefix and a buffer that ends there are separate cases with
  // separate messages.
  Refuses("wind_kernel", L().s("WIND version ").fill(1), 0, "WIND kernel version string empty");
  Refuses("wind_kernel", L().s("WIND version "), 0, "WIND kernel version offset out of bounds");
  // The position is that of the type word, the third in a 16-byte entry, so the find starts 8
  // bytes earlier.
  Accepts("vxworks_symtab", L().be(0x1000, 4).be(0x2000, 4).be(0x500, 4).be(0, 4), 8,
          {0, 16, 250, "VxWorks symbol table, total size: 16 bytes"});
  Refuses("vxworks_symtab", L().be(0x1000, 4).be(0x2000, 4).be(0x600, 4).be(0, 4), 8,
          "VxWorks symbol table: invalid type 0x600");
  Accepts("ecos", L().raw({0, 0x68, 0x1A, 0x40, 0x7F, 0, 0x5A, 0x33}), 0,
          {0, 0, 0, "eCos kernel exception handler, MIPS little endian"});

  std::string banner = "Linux version 2.6.32-5-amd64 (builder@example.org) (gcc version 4.3.5 (Debian 4.3.5-4) ) #1 SMP\n";
  const Bytes marker = {0, '0', 0, '1', 0, '2', 0, '3', 0, '4', 0, '5', 0, '6', 0, '7', 0, '8', 0, '9', 0};
  L kernel;
  // The banner stays at 100 and the marker is placed far behind it. 102401 is the smallest size
  // that passes, as 102400 is refused below.
  kernel.fill(100).s(banner).fill(1).put(50000, marker).to(102401);
  auto k = V("linux_kernel", kernel, 100);
  ASSERT_TRUE(k) << k.error().Text();
  // With exactly one marker the find covers the whole buffer, not just the part from the banner. A
  // second copy makes the table ambiguous: the find then stays at the banner and extraction is
  // declined.
  EXPECT_EQ(k->Offset, 0);
  EXPECT_EQ(k->Size, 102401);
  EXPECT_FALSE(k->ExtractionDeclined);
  EXPECT_TRUE(k->Description.ends_with("has symbol table: true"));
  auto k2 = V("linux_kernel", L().put(0, kernel).put(60000, marker), 100);
  ASSERT_TRUE(k2);
  EXPECT_EQ(k2->Offset, 100);
  EXPECT_TRUE(k2->ExtractionDeclined);
  Refuses("linux_kernel", L().put(0, kernel).to(102400), 100, "Linux kernel version: file too small");
  L ten;
  // A two-digit major version moves the first period one place to the right, which the
  // fixed-position check refuses.
  ten.fill(100).s("Linux version 10.1.0 (builder@example.org) (gcc version 12.2.0 (Debian 12.2.0-14) ) #1 SMP\n").to(102401);
  Refuses("linux_kernel", ten, 100, "Linux kernel version: periods not at expected offsets");

  Bytes bootCode = Row("linux_boot_image").Magic[0];
  Accepts("linux_boot_image", L().put(0, bootCode).to(514).s("!HdrS"), 0, {0, 0, 0, "Linux kernel boot image"});
  Refuses("linux_boot_image", L().put(0, bootCode).to(514).s("!HdrX"), 0, "Linux boot image: HdrS signature not found");
  L zimage;
  // Each word is stored as E1 A0 00 00, the big-endian form of the ARM no-op E1A00000. Eight of
  // them and four more bytes put the magic at 36, so the start is 0. Changing the second word
  // breaks the required uniformity.
  for (int i = 0; i < 8; ++i) zimage.le(0x0000A0E1, 4);
  zimage.fill(4).le(0x016F2818, 4);
  Accepts("linux_arm_zimage", zimage, 36, {0, 0, 128, "Linux ARM boot executable zImage, big endian"});
  Refuses("linux_arm_zimage", L().put(0, zimage).put(4, L().le(1, 4)), 36, "ARM zImage: NOP instructions not uniform");
  L arm64;
  // The flags word at 24 has bit 0 clear, which means little-endian; the near miss sets bit 4,
  // which is reserved. The find covers the 64-byte header, and the 16 MiB image size is only
  // described.
  arm64.le(0, 4).le(0, 4).le(0, 8).le(0x1000000, 8).le(2, 8).fill(24).s("ARMd").le(64, 4).s("PE");
  Accepts("linux_arm64_boot_image", arm64, 48,
          {0, 64, 128, "Linux kernel ARM64 boot image, little endian, effective image size: 16777216 bytes"});
  Refuses("linux_arm64_boot_image", L().put(0, arm64).put(24, L().le(16, 8)), 48,
          "ARM64 boot image: reserved flag bits set");

  L shb;
  // The block length stands at byte 4 and again at byte 24, and both must say 28. The near miss
  // changes only the trailing copy.
  shb.be(0x0A0D0D0A, 4).le(28, 4).le(0x1A2B3C4D, 4).le(1, 2).le(0, 2).le(~0ull, 8).le(28, 4);
  auto p = V("pcapng", shb, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Size, 28);
  EXPECT_TRUE(p->ExtractionDeclined);
  EXPECT_EQ(p->Description, "Pcap-NG capture file, total size: 28 bytes");
  Refuses("pcapng", L().put(0, shb).put(24, L().le(32, 4)), 0, "Pcap-NG: block size mismatch between header and footer");

  // The escape sequence is 9 bytes and the command text 20, counting the CR and LF that the
  // description shows as one space.
  Accepts("pjl", L().raw({0x1B}).s("%-12345X@PJL JOB\r\n@PJL ENTER").fill(1), 0,
          {0, 9 + 20, 0, "HP Printer Job Language data: \"@PJL JOB @PJL ENTER\""});
  // A zero over the first "@" ends the command text before it begins.
  Refuses("pjl", L().raw({0x1B}).s("%-12345X@PJL").fill(1).put(9, L().raw({0})), 0, "PJL: no command text found");

  // The line end after the S9 record belongs to the find, but the junk does not. The CR LF pair
  // also decides the reported origin OS. In the generic row, a CR with no LF behind it counts as a
  // truncated end.
  std::string srec = "S00600004844521B\nS1130000000102030405060708090A0B0C0D0E0F74\nS9030000FC\r\n";
  Accepts("srecord", L().s(srec).s("junk"), 0, {0, int64_t(srec.size()), 250, ""});
  EXPECT_EQ(V("srecord", L().s(srec), 0)->Description,
            "Motorola S-record, origin OS: Windows, total size: " + std::to_string(srec.size()) + " bytes");
  Refuses("srecord_generic", L().s("S0030000FC\nS9030000FC\r"), 0, "S-record: unexpected end after footer");
  Refuses("srecord", L().s("S00600004844521B\nS1030000FC\n"), 0, "S-record: no valid footer found");

  L ifs;
  ifs.raw({0xEB, 0x7E, 0xFF, 0, 1, 0, 0, 0}).to(36).le(80, 4).to(80);
  Accepts("qnx_ifs", ifs, 0, {0, 80, 0, "QNX IFS image, total size: 80 bytes"});
  Refuses("qnx_ifs", L().put(0, ifs).put(36, L().le(81, 4)), 0, "QNX IFS: total size exceeds available data");
}

// ---- partition tables and firmware containers ----------------------------------------

Bytes Gpt(bool goodCrc, uint64_t lastLba) {
  L disk;
  // A boot sector, then the GPT header at 512. The entries start at LBA 2, byte 1024, and are 4 *
  // 128 = 512 bytes. The header's own CRC field stays zero, and the row still reports 250.
  disk.to(510).raw({0x55, 0xAA}).s("EFI PART").le(0x10000, 4).le(92, 4).fill(8).le(1, 8).fill(40).le(2, 8).le(4, 4).le(128, 4);
  Bytes entries = L().le(0xC12A7328F81F11D2ull, 8).le(0xBA4B00A0C93EC93Bull, 8).fill(16).le(34, 8).le(lastLba, 8).to(512);
  // The checksum covers all four entries, the three empty ones included, because it is defined
  // over the entire array.
  uint32_t c = Crc(entries, 0, 512);
  if (!goodCrc) c ^= 1;
  disk.le(c, 4).to(1024).put(1024, entries).to(64 * 512);
  return disk;
}

TEST(PartitionRows, DisksVolumesFlashAndImages) {
  // The size follows from the last LBA in use: 60 * 512 = 30720. An end at 1000 lies past the 64
  // sectors present, so the size is then cut to the buffer.
  Accepts("efigpt", Gpt(true, 60), 510, {0, 60 * 512, 250, "EFI Global Partition Table, total size: 30720"});
  Accepts("efigpt", Gpt(true, 1000), 510, {0, 64 * 512, 250, ""});
  Refuses("efigpt", Gpt(false, 60), 510, "EFI GPT: partition entries CRC mismatch");

  L mbr;
  // The size is the highest partition end: 2 + 4 = 6 and 6 + 2 = 8 sectors give 4096 bytes. Had
  // the third entry counted, its end at 108 would lie far beyond the buffer.
  mbr.to(446).raw({0x80}).fill(3).raw({0x83}).fill(3).le(2, 4).le(4, 4);
  mbr.raw({0}).fill(3).raw({0x0C}).fill(3).le(6, 4).le(2, 4);
  mbr.raw({1}).fill(3).raw({0x83}).fill(3).le(8, 4).le(100, 4);  // status 1: ignored entirely
  mbr.to(510).raw({0x55, 0xAA}).to(8 * 512);
  Accepts("mbr", mbr, 510,
          {0, 8 * 512, 128, "DOS Master Boot Record, partition: Linux, partition: FAT32, image size: 4096 bytes"});
  // A partition starting at sector 0 would overlap the boot record, so it isn't valid, and no
  // other entry is left.
  Refuses("mbr", L().to(446).raw({0x80}).fill(3).raw({0x83}).fill(3).le(0, 4).le(4, 4).to(510).raw({0x55, 0xAA}).to(4096),
          510, "MBR: no valid partitions");

  L fv;
  // The signature is at 40, after the length at 32, so the start is 0. Byte 55 holds the revision,
  // which the first near miss changes from 2 to 3.
  fv.to(32).le(256, 8).s("_FVH").le(0, 4).le(72, 2).le(0xABCD, 2).le(0, 2).raw({0, 2}).to(256);
  Accepts("uefi_pi_volume", fv, 40,
          {0, 256, 128, "UEFI PI firmware volume, header CRC: 0XABCD, header size: 72 bytes, total size: 256 bytes"});
  Refuses("uefi_pi_volume", L().put(0, fv).put(55, L().raw({3})), 40, "UEFI volume: invalid revision");
  Refuses("uefi_pi_volume", L().put(0, fv).to(255), 40, "UEFI volume: volume size exceeds data");

  Bytes guid = Row("uefi_capsule").Magic[0];
  Accepts("uefi_capsule", L().put(0, guid).le(28, 4).le(0, 4).le(64, 4).to(64), 0,
          {0, 64, 128, "UEFI capsule image, header size: 28 bytes, total size: 64 bytes"});
  // A total below the 64 bytes present is refused, so a capsule with trailing data does not pass.
  Refuses("uefi_capsule", L().put(0, guid).le(28, 4).le(0, 4).le(63, 4).to(64), 0,
          "UEFI capsule: total size smaller than available data");

  L pch;
  // Byte 22 gives the region table's place in units of 16, so 4 means byte 64. The second region,
  // 0x003F0001, has its base in the low half and its limit in the high half, in 4 KiB units: it
  // ends at (0x3F + 1) * 4096 = 0x40000. Only 128 bytes are present, so this size isn't compared
  // with the data.
  pch.fill(16, 0xFF).le(0x0FF0A55A, 4).raw({3, 0}).le(4, 2).to(64).le(0x00000000, 4).le(0x003F0001, 4).to(128);
  Accepts("pchrom", pch, 16, {0, 0x3FFFF + 1, 0, "Intel serial flash for PCH ROM"});
  Refuses("pchrom", L().put(0, pch).put(21, L().raw({2})), 16, "PCH ROM: unexpected NC value");

  // A disk image: data fork, property list, trailer.
  auto dmg = [](size_t fork) {
    L img;
    img.fill(fork, 0xDD).s("<?xml version=\"1.0\"?><plist><dict><key>blkx</key></dict></plist>").to(fork + 1500);
    L trailer;
    // The trailer holds the data fork length at 32, the property list's offset at 216 and its
    // length at 224. The list directly follows the fork, so the image starts at the trailer's
    // position less fork and list: 5500 - 5500 = 0, and 4096 once that many bytes are put in
    // front.
    trailer.s("koly").be(4, 4).be(512, 4).be(0, 4).be(0, 8).be(0, 8).be(fork, 8).to(216).be(fork, 8).be(1500, 8).to(512);
    return Cat(img, trailer);
  };
  Bytes image = dmg(4000);
  const int64_t koly = int64_t(image.size()) - 512;
  Accepts("dmg", image, koly, {0, int64_t(image.size()), 251, "Apple Disk iMaGe, total size: 6012 bytes"});
  Bytes embedded = Cat(Bytes(4096, 0x11), image);
  Accepts("dmg", embedded, koly + 4096, {4096, int64_t(image.size()), 251, ""});
  Bytes nokey = image;
  // The property list begins at 4000, and 42 bytes into it is the "x" of blkx, the key the row
  // requires.
  nokey[4000 + 42] = 'y';  // <key>blky</key>
  Refuses("dmg", nokey, koly, "DMG: XML property list not found");
  Refuses("dmg", L().put(0, image).put(koly + 8, L().be(511, 4)), koly, "DMG: header size mismatch (got 511, expected 512)");
}

// ---- the scan over several rows -------------------------------------------------------

TEST(LayoutRows, FoundByTheScanAtOddOffsets) {
  // The odd length gives the first image an unaligned start, and the filler separates the two
  // fixtures.
  Bytes buf(777, 0x5A);
  const size_t at = buf.size();
  Bytes u = UImage(40, true);
  buf.insert(buf.end(), u.begin(), u.end());
  buf.resize(buf.size() + 333, 0x5A);
  const size_t at2 = buf.size();
  L jpeg;
  jpeg.raw({0xFF, 0xD8, 0xFF, 0xDB}).be(4, 2).raw({1, 2, 0xFF, 0xD9});
  buf.insert(buf.end(), jpeg.b().begin(), jpeg.b().end());
  buf.resize(buf.size() + 100, 0x5A);
  auto finds = New().Scan(buf);
  bool sawU = false, sawJ = false;
  for (auto& f : finds) {
    // Extra finds and their order don't matter here; a flag is set once one find matches in every
    // compared field.
    sawU |= f.Name == "uimage" && f.Offset == int64_t(at) && f.Size == 104 && f.Confidence == 250;
    sawJ |= f.Name == "jpeg" && f.Offset == int64_t(at2) && f.Size == 10;
  }
  EXPECT_TRUE(sawU);
  EXPECT_TRUE(sawJ);
}

// The SEAMA magic begins with the DLOB one: both validators see the same start,
// and the scan keeps the more confident DLOB find there.
TEST(LayoutRows, SeamaAndDlobShareAStart) {
  // After the magic the bytes are 00 00 00 0C 00 00 00 00. DLOB reads the sizes 12 and 0; SEAMA
  // skips two bytes first and reads 00 0C 00 00 = 0xC0000 = 786432. The buffer is made long enough
  // for that larger claim, or SEAMA would be refused and there would be no conflict.
  Bytes b = L().fill(3).be(0x5EA3A417, 4).be(12, 4).be(0, 4).to(3 + 0xC0000 + 12);
  auto dlob = V("dlob", b, 3), seama = V("seama", b, 3);
  ASSERT_TRUE(dlob);
  ASSERT_TRUE(seama);
  EXPECT_EQ(seama->Description, "SEAMA firmware header, header size: 12 bytes, data size: 786432 bytes");
  // Counting the finds at this start, and not just checking the name, also catches a scan that
  // reports both rows.
  int at3 = 0;
  for (auto& f : New().Scan(b))
    if (f.Offset == 3) {
      ++at3;
      EXPECT_EQ(f.Name, "dlob");
    }
  EXPECT_EQ(at3, 1);
}

}  // namespace
}  // namespace tq::keelmaw::scrydle
