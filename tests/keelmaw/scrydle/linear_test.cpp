// Hostile repetition: a buffer made of one magic (or one valid record) over and
// over must scan in about the time of random bytes of the same length. A walk
// that every candidate repeats, or a search that every candidate runs to the
// end of the buffer, turns these into hours.
#include <chrono>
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
// Instrumented builds check the same inputs for memory faults, small and
// untimed: their allocator and checks make timings meaningless.
constexpr size_t kSize = size_t(256) << 10;
constexpr bool kTimed = false;
#else
constexpr size_t kSize = size_t(4) << 20;
constexpr bool kTimed = true;
#endif

Bytes Repeat(const Bytes& unit, size_t n) {
  Bytes b;
  b.reserve(n + unit.size());
  while (b.size() < n) b.insert(b.end(), unit.begin(), unit.end());
  b.resize(n);
  return b;
}
Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Best of three, so a busy machine does not decide the outcome.
double Seconds(const Scanner& sc, const Bytes& b) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto finds = sc.Scan(b);
    (void)finds;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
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

TEST(Linear, RepeatedMagicScansLikeRandomBytes) {
  Bytes random(kSize);
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < kSize; i += 8) {
    uint64_t v = rng();
    std::memcpy(random.data() + i, &v, 8);
  }
  auto sc = New();
  const double base = Seconds(sc, random);

  // The tar chain's last entry runs past the end, so no candidate fits and
  // every header of the chain is a candidate that would walk the rest of it.
  const Bytes last = TarHeader(uint64_t(1) << 32);
  Bytes zip = {'P', 'K', 3, 4, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // Walk: a chain walker that finds nothing must cost about what random bytes
  // cost. Growth: twice the bytes must cost about twice the time. Finds: every
  // repetition is a find of its own (the cost is the finds), checked untimed.
  enum Check { Walk, Growth, Finds };
  struct Case {
    const char* what;
    Bytes unit;
    Check check;
  } cases[] = {
      {"tar chain", TarHeader(0), Walk},
      {"cpio chain", CpioEntry("abcdefgh"), Walk},  // no trailer anywhere
      {"cpio long names", CpioHeaderOnly(1 << 20), Walk},
      {"zip chain", zip, Walk},
      {"jffs2 nodes", Jffs2Node(12), Walk},
      {"zstd blocks", {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x00, 0x10, 0x00, 0x00}, Walk},
      {"lzop magic", {0x89, 0x4C, 0x5A, 0x4F, 0x00, 0x0D, 0x0A, 0x1A, 0x0A}, Walk},
      {"jffs2 magic", {0x85, 0x19, 0x01, 0xE0}, Growth},
      {"gzip magic", {0x1F, 0x8B, 0x08}, Growth},
      {"squashfs magic", T("hsqs"), Growth},
      {"ubi headers", {0x55, 0x42, 0x49, 0x23, 0x01, 0, 0, 0}, Growth},
      {"btrfs magic", T("_BHRfS_M"), Growth},
      {"gzip header", {0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 3, 0x00, 0x05, 0x00, 0xFA, 0xFF, 'a', 'b', 'c', 'd', 'e'}, Finds},
      {"bzip2 magic", T("BZh91AY&SY"), Finds},
      {"xz magic", {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00, 0x04, 0xE6, 0xD6, 0xB4, 0x46}, Finds},
      {"lzma magic", {0x5D, 0, 0, 0x80, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}, Finds},
      {"lz4 blocks", {0x04, 0x22, 0x4D, 0x18, 0x40, 0x70, 0xDF}, Finds},
      {"lzfse blocks", T(std::string_view("bvx-\x04\0\0\0abcd", 12)), Finds},
      {"rar markers", {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x01}, Finds},
      {"pem blocks", T("-----BEGIN CERTIFICATE-----\nAAAA\n"), Finds},
  };
  for (auto& c : cases) {
    auto make = [&](size_t n) {
      Bytes b = Repeat(c.unit, n);
      if (std::string(c.what) == "tar chain") std::copy(last.begin(), last.end(), b.end() - 512);
      return b;
    };
    const Bytes once = make(kSize);
    if (!kTimed || c.check == Finds) {
      (void)sc.Scan(once);
      continue;
    }
    const Bytes twice = make(2 * kSize);
    const double t1 = Seconds(sc, once), t2 = Seconds(sc, twice);
    if (std::getenv("SCRYDLE_LINEAR_VERBOSE")) std::printf("%-16s %.4f s, doubled %.4f s, random %.4f s\n", c.what, t1, t2, base);
    EXPECT_LT(t2, 3 * t1 + 0.1) << c.what << ": " << t1 << " s, doubled " << t2 << " s";
    if (c.check == Walk)
      EXPECT_LT(t1, 20 * base + 0.3) << c.what << ": " << t1 << " s against " << base << " s for random bytes";
  }
}

}  // namespace
}  // namespace tq::keelmaw::scrydle
