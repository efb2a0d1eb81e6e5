/*
 * Computes CRC-32, CRC-32C and XXH32 checksums and finds byte patterns for validators that may
 * test many offsets of one buffer. When a ScanContext exists for that buffer, range checksums
 * reuse prefix CRCs stored in it, and pattern lookups reuse the last answer kept under their key.
 * Both paths report the bytes they really read as work, so cached answers cost the scan little.
 * Without a context the same results are computed directly.
 */
#include "keelmaw/scrydle/validators/common.hpp"

#include <array>
#include <cstring>

#include <zlib.h>

namespace tq::keelmaw::scrydle::validators {

// Passing an earlier result as crc continues it: Crc32(b, Crc32(a)) is the checksum of a followed
// by b. An empty span returns crc unchanged.
uint32_t Crc32(ByteView d, uint32_t crc) {
  // zlib takes lengths as uInt; feed large spans in pieces.
  uLong c = crc;
  size_t pos = 0;
  while (pos < d.size()) {
    size_t n = std::min<size_t>(d.size() - pos, 1u << 30);
    c = crc32(c, d.data() + pos, static_cast<uInt>(n));
    pos += n;
  }
  return static_cast<uint32_t>(c);
}

namespace {
std::array<uint32_t, 256> MakeCrc32cTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bits are taken lowest first, so the polynomial is in reflected form and the register shifts
    // right.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
uint32_t Rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
}  // namespace

#if defined(__x86_64__)
// Callers must first check that the CPU has SSE4.2.
__attribute__((target("sse4.2"))) uint32_t Crc32cHw(const uint8_t* p, size_t n) {
  uint64_t c = 0xFFFFFFFFu;
  while (n >= 8) {
    uint64_t v;
    // memcpy because p may be unaligned.
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}
#endif

uint32_t Crc32c(ByteView d) {
#if defined(__x86_64__)
  // Btrfs candidates each cover 4 KiB, so the instruction matters.
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return Crc32cHw(d.data(), d.size());
#endif
  static const std::array<uint32_t, 256> table = MakeCrc32cTable();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : d) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c;
}

// Input is consumed as 16-byte stripes, then 4-byte words, then single bytes: 23 bytes make one
// stripe, one word and three bytes. Unsigned wraparound is part of the algorithm.
uint32_t Xxh32(ByteView d, uint32_t seed) {
  constexpr uint32_t P1 = 2654435761u, P2 = 2246822519u, P3 = 3266489917u, P4 = 668265263u, P5 = 374761393u;
  const size_t n = d.size();
  size_t p = 0;
  uint32_t h;
  auto rd = [&](size_t i) {
    return uint32_t(d[i]) | (uint32_t(d[i + 1]) << 8) | (uint32_t(d[i + 2]) << 16) | (uint32_t(d[i + 3]) << 24);
  };
  if (n >= 16) {
    uint32_t v1 = seed + P1 + P2, v2 = seed + P2, v3 = seed, v4 = seed - P1;
    while (p + 16 <= n) {
      v1 = Rotl(v1 + rd(p) * P2, 13) * P1;
      v2 = Rotl(v2 + rd(p + 4) * P2, 13) * P1;
      v3 = Rotl(v3 + rd(p + 8) * P2, 13) * P1;
      v4 = Rotl(v4 + rd(p + 12) * P2, 13) * P1;
      p += 16;
    }
    h = Rotl(v1, 1) + Rotl(v2, 7) + Rotl(v3, 12) + Rotl(v4, 18);
  } else {
    h = seed + P5;
  }
  h += static_cast<uint32_t>(n);
  while (p + 4 <= n) {
    h = Rotl(h + rd(p) * P3, 17) * P4;
    p += 4;
  }
  while (p < n) {
    h = Rotl(h + d[p] * P5, 11) * P1;
    ++p;
  }
  h ^= h >> 15;
  h *= P2;
  h ^= h >> 13;
  h *= P3;
  h ^= h >> 16;
  return h;
}

}  // namespace tq::keelmaw::scrydle::validators

#include <algorithm>
#include <cstring>

#include "keelmaw/scrydle/context.hpp"

namespace tq::keelmaw::scrydle::validators {

namespace {
constexpr int64_t kCheckpoint = 4 * 1024;
constexpr int kCrcKey = 0x43524332;
}  // namespace

uint32_t Crc32Combine(uint32_t a, uint32_t b, int64_t lenB) {
  return static_cast<uint32_t>(crc32_combine64(a, b, static_cast<z_off64_t>(lenB)));
}

// The range must lie inside d, since neither Sub nor the checkpoint lookups check it.
uint32_t RangeCrc32(ByteView d, int64_t at, int64_t len) {
  ScanContext* ctx = ScanContext::For(d);
  if (ctx == nullptr) return Crc32(Sub(d, at, len));
  if (len < 4 * kCheckpoint) {
    ctx->AddWork(len);
    return Crc32(Sub(d, at, len));
  }
  std::vector<int64_t>* cp = ctx->Positions(kCrcKey);
  if (cp == nullptr) {
    std::vector<int64_t> v;
    uint32_t c = 0;
    // Entry i holds the CRC of the first i * 4096 bytes, so entry 0 is the CRC of nothing.
    v.push_back(0);
    for (int64_t p = 0; p + kCheckpoint <= Len(d); p += kCheckpoint) {
      c = Crc32(Sub(d, p, kCheckpoint), c);
      v.push_back(c);
    }
    cp = &ctx->SetPositions(kCrcKey, std::move(v));
    ctx->AddWork(Len(d));
  }
  // Rounds the start up and the end down to checkpoints: at 1000, len 20000 gives a2 4096 and b2
  // 20480, leaving 3096 head and 520 tail bytes to read.
  const int64_t a2 = (at + kCheckpoint - 1) / kCheckpoint * kCheckpoint;
  const int64_t b = at + len, b2 = b / kCheckpoint * kCheckpoint;
  if (a2 >= b2) {
    ctx->AddWork(len);
    return Crc32(Sub(d, at, len));
  }
  ctx->AddWork((a2 - at) + (b - b2) + 1);
  const uint32_t head = Crc32(Sub(d, at, a2 - at));
  const uint32_t pa = static_cast<uint32_t>((*cp)[static_cast<size_t>(a2 / kCheckpoint)]);
  const uint32_t pb = static_cast<uint32_t>((*cp)[static_cast<size_t>(b2 / kCheckpoint)]);
  // Combining with 0 advances pa over b2 - a2 bytes; XOR then strips that prefix from pb, leaving
  // the CRC of the middle alone.
  const uint32_t mid = pb ^ Crc32Combine(pa, 0, b2 - a2);
  const uint32_t tail = Crc32(Sub(d, b2, b - b2));
  return Crc32Combine(Crc32Combine(head, mid, b2 - a2), tail, b - b2);
}

namespace {
int64_t SearchUncounted(ByteView d, int64_t from, ByteView needle) {
  // memchr for the first byte, then a compare: reads no further than the hit,
  // short needles make the compare cheap.
  const int64_t m = Len(needle);
  if (m == 0 || from < 0) return -1;
  const uint8_t* base = d.data();
  int64_t p = from;
  while (p <= Len(d) - m) {
    // The length covers only starts where the whole needle fits, which keeps the memcmp below
    // inside d.
    const void* hit = std::memchr(base + p, needle[0], static_cast<size_t>(Len(d) - m - p + 1));
    if (hit == nullptr) return -1;
    const int64_t q = static_cast<const uint8_t*>(hit) - base;
    if (std::memcmp(base + q + 1, needle.data() + 1, static_cast<size_t>(m - 1)) == 0) return q;
    p = q + 1;
  }
  return -1;
}
}  // namespace

int64_t Search(ByteView d, int64_t from, ByteView needle) {
  const int64_t r = SearchUncounted(d, from, needle);
  // A hit costs the bytes through its end, a miss the whole remainder.
  if (from >= 0 && from < Len(d)) CountWork(d, (r < 0 ? Len(d) : r + Len(needle)) - from);
  return r;
}

// The cache looks at key alone, so each distinct needle needs its own key within a scan.
int64_t NextOccurrence(ByteView d, int64_t from, ByteView needle, int key) {
  if (needle.empty() || from < 0) return -1;
  return NextCached(d, from, key, [&](int64_t p) -> int64_t {
    return Search(d, p, needle);
  });
}

}  // namespace tq::keelmaw::scrydle::validators
