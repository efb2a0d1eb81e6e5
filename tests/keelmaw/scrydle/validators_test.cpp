// Validators on hand-made headers: the edge cases of each family's rules, and
// the formats no Debian tool writes (LZFSE, YAFFS, LogFS, Dahua ZIP, RAR),
// built here from their byte layouts.
#include <cstring>

#include <gtest/gtest.h>
#include <zlib.h>

#include "keelmaw/scrydle/scrydle.hpp"
#include "keelmaw/scrydle/context.hpp"
#include "keelmaw/scrydle/validators/common.hpp"

namespace tq::keelmaw::scrydle::validators {
namespace {

Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }
void Put32(Bytes& b, size_t at, uint32_t v, bool big = false) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(big ? v >> (24 - 8 * i) : v >> (8 * i));
}
inline std::string Err(const Result<SignatureResult>& r) { return r ? std::string("accepted") : r.error().Text(); }

TEST(Gzip, HeaderRules) {
  Bytes name = {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b'};
  EXPECT_EQ(Err(gzipParser(name, 0)), "gzip: data shorter than header");
  Bytes both = {0x1F, 0x8B, 8, 0x18, 0, 0, 0, 0, 0, 3, 'a', 0};
  EXPECT_EQ(Err(gzipParser(both, 0)), "gzip: not enough data for comment");
  Bytes empty = {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 3, 0, 1, 2, 3, 4, 5, 6, 7};
  auto r = gzipParser(empty, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Description, "gzip compressed data, operating system: Unix, timestamp: 1970-01-01 00:00:00");
  Bytes os = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 14, 0, 0};
  EXPECT_EQ(Err(gzipParser(os, 0)), "gzip: unknown OS ID 14");
  EXPECT_EQ(Err(gzipParser(Bytes{0x1F, 0x8B, 8, 0x20, 0, 0, 0, 0, 0, 3}, 0)), "gzip: reserved flags set");
}

TEST(Zip, DahuaAndMissingDirectory) {
  Bytes z(30, 0);
  std::memcpy(z.data(), "DH\x03\x04", 4);
  z[4] = 20;
  z[22] = 5;  // uncompressed size 5, compressed 0
  z.insert(z.end(), {'h', 'e', 'l', 'l', 'o'});
  auto r = dahuaZipParser(z, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size, 35);
  EXPECT_EQ(r->Description,
            "Dahua ZIP archive, version: 2.0, missing end-of-central-directory header, total size: 35 bytes");
  z[6] = 0x80;
  EXPECT_EQ(Err(dahuaZipParser(z, 0)), "dahua_zip: zip: unused flags set");
}

TEST(Rar, EndMarkerOrNot) {
  Bytes r5 = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01, 0x00, 9, 9, 0x1D, 0x77, 0x56, 0x51, 0x03, 0x05, 0x04, 0x00, 7};
  auto r = rarParser(r5, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size, 18);
  Bytes cut(r5.begin(), r5.begin() + 10);
  r = rarParser(cut, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size, 0);
  EXPECT_EQ(r->Description, "RAR archive, version: 5, total size: 0 bytes (failed to locate RAR EOF)");
  Bytes v9 = r5;
  v9[6] = 9;
  EXPECT_EQ(Err(rarParser(v9, 0)), "rar: unknown version 9");
}

TEST(Compression, HeaderEdgeCases) {
  EXPECT_TRUE(ZlibParser(Bytes{0x78, 0x9C}, 0));
  EXPECT_EQ(Err(ZlibParser(Bytes{0x78, 0x9D}, 0)), "zlib: FCHECK validation failed");
  EXPECT_EQ(Err(ZlibParser(Bytes{0x88, 0x1C}, 0)), "zlib: invalid CINFO: 8");
  auto lzma = [](int64_t usize) {
    Bytes b = {0x5D, 0, 0, 0x80, 0};
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(uint64_t(usize) >> (8 * i)));
    b.push_back(0);
    return LZMAParser(b, 0);
  };
  EXPECT_EQ(Err(lzma(255)), "LZMA: invalid decompressed size: 255");
  EXPECT_TRUE(lzma(256));
  EXPECT_TRUE(lzma(4294967295LL));
  ASSERT_TRUE(lzma(-1));
  EXPECT_NE(lzma(-1)->Description.find("uncompressed size: -1 bytes"), std::string::npos);
  Bytes xz = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x04, 0, 0, 0, 0};
  EXPECT_EQ(Err(XZParser(xz, 0)), "XZ: header CRC mismatch: expected 0x00000000, got 0x46B4D6E6");
}

TEST(Compression, ZstdBlockWalk) {
  // Single-segment frame with a 1-byte content size, then blocks.
  Bytes head = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x10};
  auto block = [](uint32_t type, uint32_t size, bool last) {
    uint32_t v = (size << 3) | (type << 1) | (last ? 1 : 0);
    return Bytes{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
  };
  Bytes one = head;
  for (auto b : block(0, 2, true)) one.push_back(b);
  one.insert(one.end(), {1, 2});
  EXPECT_EQ(Err(ZSTDParser(one, 0)), "ZSTD: failed to validate block structure");
  Bytes two = head;
  for (auto b : block(1, 1000, false)) two.push_back(b);  // RLE: one content byte
  two.push_back(7);
  for (auto b : block(0, 2, true)) two.push_back(b);
  two.insert(two.end(), {1, 2});
  auto r = ZSTDParser(two, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size, 6 + 4 + 5);
  two[4] |= 0x04;  // content checksum
  two.insert(two.end(), {0, 0, 0, 0});
  EXPECT_EQ(ZSTDParser(two, 0)->Size, 6 + 4 + 5 + 4);
}

TEST(Compression, Lz4AndLzopWalks) {
  Bytes f = {0x04, 0x22, 0x4D, 0x18, 0x74, 0x40};  // block checksums and content checksum
  f.push_back(static_cast<uint8_t>(Xxh32(ByteView(f).subspan(4, 2), 0) >> 8));
  for (int k = 0; k < 2; ++k) f.insert(f.end(), {3, 0, 0, 0x80, 'a', 'b', 'c', 9, 9, 9, 9});
  f.insert(f.end(), {0, 0, 0, 0, 1, 2, 3, 4});
  auto r = LZ4Parser(f, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size, 7 + 2 * 11 + 4 + 4);
  Bytes lzo = {0x89, 'L', 'Z', 'O', 0, 0x0D, 0x0A, 0x1A, 0x0A, 0x10, 0x30, 0x20, 0x80, 0x09, 0x40, 1, 5, 0, 0, 0, 1};
  lzo.insert(lzo.end(), 13, 0);
  lzo[21 + 12] = 1;  // name length
  lzo.push_back('n');
  lzo.insert(lzo.end(), 4, 0);  // header checksum
  auto blk = [&](uint32_t u) {
    Bytes b(12, 0);
    Put32(b, 0, u, true);
    Put32(b, 4, 2, true);
    Put32(b, 8, 1, true);
    b.insert(b.end(), {0xAA, 0xBB});
    return b;
  };
  Bytes one = lzo;
  for (auto x : blk(4)) one.push_back(x);
  one.insert(one.end(), 4, 0);
  EXPECT_EQ(Err(LZOPParser(one, 0)), "LZOP: failed to validate LZO block structure");
  Bytes two = lzo;
  for (auto x : blk(4)) two.push_back(x);
  for (auto x : blk(4)) two.push_back(x);
  two.insert(two.end(), 4, 0);
  ASSERT_TRUE(LZOPParser(two, 0));
  EXPECT_EQ(LZOPParser(two, 0)->Size, int64_t(two.size()));
}

TEST(Compression, LzfseStreamFromItsLayout) {
  Bytes s = T("bvx-");
  s.insert(s.end(), {5, 0, 0, 0});
  s.insert(s.end(), {'h', 'e', 'l', 'l', 'o'});
  for (char c : std::string("bvx$")) s.push_back(static_cast<uint8_t>(c));
  s.insert(s.end(), {1, 2, 3});
  auto r = LZFSEParser(s, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size, 8 + 5 + 4);
  Bytes v2 = T("bvx2");
  v2.resize(32, 0);  // header size 0, no payload: the walk cannot move
  EXPECT_EQ(Err(LZFSEParser(v2, 0)), "LZFSE: failed to find end-of-stream block");
}

TEST(FileSystems, YaffsImageFromItsLayout) {
  // Little-endian, 2048-byte pages with 64 spare bytes: a directory header and
  // two file headers, each file taking one data chunk.
  const size_t page = 2048, chunk = page + 64;
  Bytes img(chunk * 6 + 0x8400, 0xFF);
  auto header = [&](size_t at, uint32_t type, uint32_t size) {
    Put32(img, at, type);
    Put32(img, at + 4, 1);
    img[at + 8] = 0xFF, img[at + 9] = 0xFF;
    if (type == 1) Put32(img, at + 268 + 24, size);
  };
  header(0, 3, 0);
  header(chunk, 3, 0);
  header(chunk * 2, 1, 100);
  header(chunk * 4, 1, 10);
  std::memcpy(img.data() + page, "\0\0\x10\0", 4);
  auto r = yaffs_parser(img, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Size, int64_t(chunk * 6));
  EXPECT_EQ(r->Description, "YAFFSv2 filesystem, little endian, page size: 2048, spare size: 64, image size: 12672 bytes");
  Bytes small(img.begin(), img.begin() + 0x8400);
  EXPECT_EQ(Err(yaffs_parser(small, 0)), "yaffs not enough data");
}

TEST(FileSystems, LogfsFromItsLayoutAndFixedHeaderRules) {
  Bytes lf(24 + 88, 0);
  const uint8_t magic[] = {0x7A, 0x3A, 0x8E, 0x5C, 0xB9, 0xD5, 0xBF, 0x67};
  std::memcpy(lf.data() + 24, magic, 8);
  lf[24 + 24 + 5] = 0x10;  // file-system size 0x100000
  auto r = logfs_parser(lf, 24);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Offset, 0);
  EXPECT_EQ(r->Size, 0x100000);
  lf[24 + 20] = 1;
  EXPECT_EQ(Err(logfs_parser(lf, 24)), "logfs padding fields not zero");
  Bytes romfs = T("-rom1fs-");
  romfs.resize(20, 0);
  Put32(romfs, 8, 18, true);
  EXPECT_EQ(Err(romfs_parser(romfs, 0)), "romfs crc invalid");
  Bytes ext(2048, 0);
  EXPECT_EQ(Err(ext_parser(ext, 1079)), "ext offset out of bounds");
}

TEST(Crypto, SessionKeysSaltsAndPem) {
  Bytes pk(272, 0);
  const uint8_t magic[] = {0x85, 0x01, 0x0C, 0x03};
  std::memcpy(pk.data(), magic, 4);
  pk[4] = 0x80;  // key ID 80 00 .. 01
  pk[11] = 1;
  pk[12] = 2;  // encrypt only
  pk[13] = 0x07, pk[14] = 0xF9;  // 2041 bits
  pk[271] = 0xD2;
  auto r = rsaParser(pk, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Size, 272);
  EXPECT_EQ(r->Description,
            "RSA encrypted session key, 2048 bits, can sign: false, can encrypt: true, key ID: 0X008000000000000001");
  pk[14] = 0xF8;
  EXPECT_EQ(Err(rsaParser(pk, 0)), "invalid RSA signature");
  Bytes salted = T("Salted__abcdefgh");
  EXPECT_EQ(Err(opensslParser(salted, 0)), "OpenSSL salt is invalid");
  Bytes s2 = T("Salted__");
  s2.insert(s2.end(), {0, 0x80, 1, 2, 3, 4, 5, 6});
  EXPECT_EQ(opensslParser(s2, 0)->Description, "OpenSSL encryption, salt: 0X80010203040506");
  Bytes pad = {1};
  pad.insert(pad.end(), s2.begin(), s2.end());
  EXPECT_EQ(opensslParser(pad, 1)->Confidence, 0);
  Bytes pem = T("-----BEGIN ECDSA PUBLIC KEY-----\nQUJD\n-----END ECDSA PUBLIC KEY-----");
  r = pemParser(pem, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Description, "PEM public key");
  EXPECT_TRUE(r->ExtractionDeclined);
  Bytes legacy = T("-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nQUJD\n-----END RSA PRIVATE KEY-----\n");
  EXPECT_EQ(Err(pemParser(legacy, 0)).rfind("PEM validation failed: PEM base64 decode failed: ", 0), 0u);
  Bytes luks = {'L', 'U', 'K', 'S', 0xBA, 0xBE, 0, 2, 0, 0, 0, 0, 0, 0, 0x0F, 0xC0};
  luks.resize(8192, 0);
  std::memcpy(luks.data() + 72, "sha256", 6);
  EXPECT_EQ(Err(luksParser(luks, 0)), "LUKS v2 header size invalid");
  luks[14] = 0x10, luks[15] = 0;
  EXPECT_TRUE(luksParser(luks, 0));
  auto der = derHashLookups()["SHA512"];
  EXPECT_EQ(der.size(), 19u);
  EXPECT_EQ(derHashParser(der, 0)->Description, "PKCS DER hash, SHA512");
  Bytes crc = {0, 0, 0, 0, 0x96, 0x30, 0x07, 0x77, 0x2C, 0x61, 0x0E, 0xEE, 0xBA, 0x51, 0x09, 0x99};
  EXPECT_EQ(crc32Parser(crc, 0)->Description, "CRC32 polynomial table, little endian");
}

TEST(Archive, TarCountsAndSizes) {
  auto header = [](uint64_t size, bool ustar = true) {
    Bytes h(512, 0);
    h[0] = 'f';
    std::snprintf(reinterpret_cast<char*>(h.data() + 124), 12, "%011llo", static_cast<unsigned long long>(size));
    if (ustar) std::memcpy(h.data() + 257, "ustar", 6);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t c : h) sum += c;
    std::snprintf(reinterpret_cast<char*>(h.data() + 148), 8, "%06o", sum);
    return h;
  };
  for (int entries : {9, 10}) {
    Bytes t;
    for (int i = 0; i < entries; ++i) {
      auto h = header(1);
      t.insert(t.end(), h.begin(), h.end());
      t.insert(t.end(), 512, 'x');
    }
    t.insert(t.end(), 1024, 0);
    auto r = tarballParser(t, 257);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Size, entries * 1024);
    EXPECT_EQ(r->Confidence, entries < 10 ? 128 : 250);
  }
  Bytes t = header(0);
  auto plain = header(0, false);
  t.insert(t.end(), plain.begin(), plain.end());
  auto r = tarballParser(t, 257);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size, 512);
  EXPECT_EQ(r->Description, "POSIX tar archive, file count: 2");
}

}  // namespace
}  // namespace tq::keelmaw::scrydle::validators

namespace tq::keelmaw::scrydle::validators {
namespace {

TEST(Shared, RangeCrcFromCheckpointsEqualsDirectCrc) {
  Bytes d(3 << 20);
  uint32_t x = 99;
  for (auto& c : d) c = static_cast<uint8_t>((x = x * 1664525 + 1013904223) >> 24);
  ScanContext ctx(d);
  for (auto [a, n] : std::initializer_list<std::pair<int64_t, int64_t>>{
           {0, 3 << 20}, {1, (3 << 20) - 1}, {65535, 1 << 20}, {65536, 262144}, {12345, 2000000}, {777, 300001}}) {
    EXPECT_EQ(RangeCrc32(d, a, n), static_cast<uint32_t>(crc32(0, d.data() + a, static_cast<uInt>(n)))) << a << "+" << n;
  }
}

TEST(Shared, GpgCompressedPacketNeedsInflatableBody) {
  // A raw DEFLATE stored block is taken; a reserved block type is not.
  Bytes ok = {0xA3, 0x01, 0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
  EXPECT_TRUE(gpgSignedParser(ok, 0));
  Bytes bad = {0xA3, 0x01, 0x07, 0x00, 0x00, 0x00};
  EXPECT_EQ(Err(gpgSignedParser(bad, 0)), "GPG: invalid deflate method in underlying zlib stream");
  Bytes zlib = {0xA3, 0x02, 0x78, 0x9C};
  EXPECT_TRUE(gpgSignedParser(zlib, 0));
}

TEST(Shared, ScanContextAnswersMatchDirectCalls) {
  // Tar chain whose last entry overruns: every candidate answers the same
  // inside one scan context as on its own.
  auto header = [](uint64_t size) {
    Bytes h(512, 0);
    h[0] = 'f';
    std::snprintf(reinterpret_cast<char*>(h.data() + 124), 12, "%011llo", static_cast<unsigned long long>(size));
    std::memcpy(h.data() + 257, "ustar", 6);
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (uint8_t c : h) sum += c;
    std::snprintf(reinterpret_cast<char*>(h.data() + 148), 8, "%06o", sum);
    return h;
  };
  Bytes t;
  for (int i = 0; i < 100; ++i) {
    auto h = header(i % 3 == 0 ? 700 : 0);
    t.insert(t.end(), h.begin(), h.end());
    if (i % 3 == 0) t.insert(t.end(), 1024, 'x');
  }
  auto big = header(1 << 20);
  t.insert(t.end(), big.begin(), big.end());
  std::vector<Result<SignatureResult>> alone;
  std::vector<int64_t> at;
  for (size_t p = 257; p + 6 <= t.size(); ++p)
    if (std::memcmp(t.data() + p, "ustar", 6) == 0) at.push_back(static_cast<int64_t>(p));
  for (int64_t p : at) alone.push_back(tarballParser(t, p));
  ScanContext ctx(t);
  for (size_t i = at.size(); i-- > 0;) {  // any order
    auto r = tarballParser(t, at[i]);
    ASSERT_EQ(r.has_value(), alone[i].has_value());
    if (r) {
      EXPECT_EQ(r->Size, alone[i]->Size);
      EXPECT_EQ(r->Description, alone[i]->Description);
    }
  }
}

}  // namespace
}  // namespace tq::keelmaw::scrydle::validators

namespace tq::keelmaw::scrydle::validators {
namespace {

TEST(Archive, ArjHeaderNeedsAllItsFields) {
  Bytes h = {0x60, 0xEA, 0x22, 0x00, 0x1E, 11, 1, 2, 0x10, 1, 2, 0, 0, 0, 0, 0, 5, 0, 0, 0, 9, 0, 0, 0};
  h.insert(h.end(), 40, 0);
  std::memcpy(h.data() + 0x1E + 4, "name.txt", 8);
  auto r = arjParser(h, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Size, 0x1E);
  EXPECT_FALSE(r->ExtractionDeclined);
  EXPECT_EQ(r->Description,
            "ARJ archive data, header size: 30, version 11, minimum version to extract: 1, flags: no password|slash-switched, "
            "compression method: compressed most, file type: comment header, original name: name.txt, original file date: "
            "1970-01-01 00:00:00, compressed file size: 5, uncompressed file size: 9, os: UNIX");
  Bytes cut(h.begin(), h.begin() + 22);
  EXPECT_EQ(Err(arjParser(cut, 0)), "arj: failed to parse header");
}

}  // namespace
}  // namespace tq::keelmaw::scrydle::validators
