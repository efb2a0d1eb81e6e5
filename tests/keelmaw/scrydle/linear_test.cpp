// Hostile repetition: a buffer made of one magic (or one valid record) over and
// over must cost work in proportion to its length. A walk that every candidate
// repeats, or a search that every candidate runs to the end of the buffer,
// makes the work grow with the square of the length. The work is counted by
// the scanner (bytes searched and checksummed, records walked,
// validators called), so the checks do not depend on the machine's load;
// timings belong to bench/scrydle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle {
namespace {

#if defined(__SANITIZE_ADDRESS__)
// The counts do not depend on the build; the instrumented one checks the same
// inputs for memory faults, smaller.
constexpr size_t kSize = size_t(64) << 10;
#else
constexpr size_t kSize = size_t(256) << 10;
#endif

Bytes Repeat(const Bytes& unit, size_t n) {
  Bytes b;
  b.reserve(n + unit.size());
  while (b.size() < n) b.insert(b.end(), unit.begin(), unit.end());
  b.resize(n);
  return b;
}
Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }

ScanStats Cost(const Scanner& sc, const Bytes& b) {
  ScanStats st;
  (void)sc.Scan(b, &st);
  return st;
}

Bytes TarHeader(uint64_t size) {
  Bytes h(512, 0);
  std::memcpy(h.data(), "f", 1);
  std::snprintf(reinterpret_cast<char*>(h.data() + 124), 12, "%011llo", static_cast<unsigned long long>(size));
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (uint8_t c : h) sum += c;
  std::snprintf(reinterpret_cast<char*>(h.data() + 148), 8, "%06o", sum);
  return h;
}

Bytes CpioEntry(const std::string& name) {
  char hdr[111];
  std::snprintf(hdr, sizeof hdr, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1, 0100644, 0, 0, 1, 0,
                0, 0, 0, 0, 0, static_cast<unsigned>(name.size() + 1), 0);
  Bytes e(hdr, hdr + 110);
  e.insert(e.end(), name.begin(), name.end());
  e.push_back(0);
  while (e.size() % 4) e.push_back(0);
  return e;
}

// A header whose name runs 1 MiB on, into the headers after it.
Bytes CpioHeaderOnly(unsigned name_size) {
  char hdr[111];
  std::snprintf(hdr, sizeof hdr, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1, 0100644, 0, 0, 1, 0,
                0, 0, 0, 0, 0, name_size, 0);
  return Bytes(hdr, hdr + 110);
}

Bytes Jffs2Node(uint32_t size) {
  Bytes n = {0x85, 0x19, 0x01, 0xE0};
  for (int i = 0; i < 4; ++i) n.push_back(static_cast<uint8_t>(size >> (8 * i)));
  uLong c = crc32(0, n.data(), 8);
  for (int i = 0; i < 4; ++i) n.push_back(static_cast<uint8_t>(c >> (8 * i)));
  return n;
}

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST(Linear, RepeatedMagicCostsWorkInProportionToLength) {
  Bytes random(kSize);
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < kSize; i += 8) {
    uint64_t v = rng();
    std::memcpy(random.data() + i, &v, 8);
  }
  auto sc = New();
  const ScanStats base = Cost(sc, random);

  // The tar chain's last entry runs past the end, so no candidate fits and
  // every header of the chain is a candidate that would walk the rest of it.
  const Bytes last = TarHeader(uint64_t(1) << 32);
  Bytes zip = {'P', 'K', 3, 4, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0x0D, 'I', 'H', 'D', 'R'};
  struct Case {
    const char* what;
    Bytes unit;
    // Rows whose validators decode each candidate spend the scan's decoding
    // budget; that is bounded apart from this count, and costly to run, so
    // they run small.
    size_t size = kSize;
  } cases[] = {
      {"tar chain", TarHeader(0)},
      {"cpio chain", CpioEntry("abcdefgh")},  // no trailer anywhere
      {"cpio long names", CpioHeaderOnly(1 << 20)},
      {"zip chain", zip},
      {"jffs2 nodes", Jffs2Node(12)},
      {"zstd blocks", {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x10, 0x00, 0x00}},
      {"lzop magic", {0x89, 0x4C, 0x5A, 0x4F, 0x00, 0x0D, 0x0A, 0x1A, 0x0A}},
      {"jffs2 magic", {0x85, 0x19, 0x01, 0xE0}},
      {"gzip magic", {0x1F, 0x8B, 0x08}},
      {"squashfs magic", T("hsqs")},
      {"ubi headers", {0x55, 0x42, 0x49, 0x23, 0x01, 0, 0, 0}},
      {"btrfs magic", T("_BHRfS_M")},
      {"gzip header", {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 0x00, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b', 'c', 'd', 'e'}, kSize / 16},
      {"bzip2 magic", T("BZh91AY&SY"), kSize / 16},
      {"xz magic", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x04, 0xE6, 0xD6, 0xB4, 0x46}, kSize / 16},
      {"lzma magic", {0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, kSize / 16},
      {"lz4 blocks", {0x04, 0x22, 0x4D, 0x18, 0x40, 0x70, 0xDF}, kSize / 16},
      {"lzfse blocks", T(std::string_view("bvx-\x04\0\0\0abcd", 12)), kSize / 16},
      {"rar markers", {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01}},
      {"pem blocks", T("-----BEGIN CERTIFICATE-----\nAAAA\n")},
      // Texts that run to the next zero byte, and searches for a footer.
      {"copyright texts", T("Copyright ")},
      {"wind banners", T("WIND version 5")},
      {"pjl jobs", T("\x1b%-12345X@PJL ")},
      {"uboot banners", T("U-Boot 2")},
      {"srecord headers", T("S00600004844521B\nS1")},
      {"svg roots", T("<svg xmlns=\"http://www.w3.org/2000/svg\" ")},
      {"svg nested", T("<svg <svg ></svg")},
      {"dmg trailers", [] {
         Bytes t(512, 0);
         const uint8_t m[12] = {0x6B, 0x6F, 0x6C, 0x79, 0, 0, 0, 4, 0, 0, 2, 0};
         std::memcpy(t.data(), m, 12);
         std::memcpy(t.data() + 20, "<?xml", 5);
         return t;
       }()},
      {"png chunks", png},
      {"jpeg segments", {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x02}},
      {"gif headers", T("GIF89a\x01\0\x01\0\0\0\0!\xf9\x04")},
      // Each header sits in the previous one's sub-blocks, whose chain runs on to the end.
      {"gif nested", [] {
         Bytes b = T("\xfeGIF89a\x10\0\x10\0\0\0\0!\xf9");
         b.resize(255, 0x01);
         return b;
       }()},
      {"trx headers", [] {
         Bytes b = T("HDR0");
         auto s = Le32(1 << 20);
         b.insert(b.end(), s.begin(), s.end());
         b.resize(28, 0);
         return b;
       }()},
      {"gpt headers", [] {
         Bytes b(1024, 0);
         b[510] = 0x55, b[511] = 0xAA;
         std::memcpy(b.data() + 512, "EFI PART\0\0\1\0", 12);
         auto cnt = Le32(1 << 20), sz = Le32(1);
         std::copy(cnt.begin(), cnt.end(), b.begin() + 512 + 80);
         std::copy(sz.begin(), sz.end(), b.begin() + 512 + 84);
         return b;
       }()},
  };
  for (auto& c : cases) {
    auto make = [&](size_t n) {
      Bytes b = Repeat(c.unit, n);
      if (std::string(c.what) == "tar chain") std::copy(last.begin(), last.end(), b.end() - 512);
      return b;
    };
    const ScanStats once = Cost(sc, make(c.size)), twice = Cost(sc, make(2 * c.size));
    if (std::getenv("SCRYDLE_LINEAR_VERBOSE"))
      std::printf("%-16s work %lld, doubled %lld, random %lld; calls %lld\n", c.what, (long long)once.Work,
                  (long long)twice.Work, (long long)base.Work, (long long)once.ValidatorCalls);
    // Linear work doubles with the input; quadratic work quadruples.
    EXPECT_LE(twice.Work, 5 * once.Work / 2 + 4096) << c.what << ": " << once.Work << " then " << twice.Work;
    // And each byte costs a bounded amount, whatever the repetition.
    EXPECT_LE(once.Work, int64_t(64) * int64_t(c.size)) << c.what << ": " << once.Work << " for " << c.size << " bytes";
  }
}

}  // namespace
}  // namespace tq::keelmaw::scrydle
