// The carve validators: each walks the structure of its format from a
// candidate start to find where the embedded file ends. Every read may come
// back short or fail; every such case, and every inconsistent field, makes
// the candidate not valid.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "keelmaw/analysis/carve_internal.hpp"

namespace tq::keelmaw::analysis::carve {

namespace {

constexpr int64_t k64MiB = int64_t(64) << 20;
constexpr int kOK = 1, kInvalid = 0, kStop = 2, kToEnd = 3;
const WalkEnd kNotValid{0, kInvalid};

// These readers build the value byte by byte, so p needs no alignment and the host's byte order
// does not matter. The caller must have checked that enough bytes were read.
uint16_t LE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run into
// the sign bit.
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint64_t LE64(const uint8_t* p) { return uint64_t(LE32(p)) | uint64_t(LE32(p + 4)) << 32; }
uint16_t BE16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]); }
uint64_t BE64(const uint8_t* p) { return uint64_t(BE32(p)) << 32 | BE32(p + 4); }

// a + b, or nullopt on overflow.
std::optional<int64_t> Add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

Verdict Valid(int64_t len, double conf) { return {len, conf}; }
constexpr Verdict kNo{};

// Bytes from the candidate up to E, cut to cap and to the document.
int64_t WindowLen(const Ctx& c, int64_t cand, int64_t cap) {
  // The result can be zero or negative when the candidate lies at or past a bound, so callers
  // compare it with their smallest size first.
  int64_t w = std::min(c.E - cand, cap);
  return std::min(w, c.size - cand);
}

}  // namespace

// Follows the chunks from just after the 8-byte signature. A chunk is 4 bytes of data length, 4 of
// type, the data and a 4-byte checksum, hence n + 12: an IHDR with 13 data bytes moves on by 25.
// IEND closes the file.
Verdict ValidatePNG(Ctx& c, int64_t cand) {
  WalkEnd end = c.png.Walk(cand + 8, 1000000, kNotValid, [&](int64_t p) -> StepResult {
    if (p >= c.E) return kNotValid;
    auto s = c.reader.Get(p, 8);
    if (!s || s->size() < 8) return kNotValid;
    int64_t n = BE32(s->data());
    int64_t np = p + n + 12;  // p < E, so this cannot overflow past 2^63 - 2^33
    if (memcmp(s->data() + 4, "IEND", 4) == 0) return WalkEnd{np, kOK};
    if (np > c.E) return kNotValid;
    return Next{np};
  });
  if (end.code != kOK) return kNo;
  return Valid(end.pos - cand, 0.95);
}

namespace {

// From p, the first position of a 0xFF followed by a byte other than 0x00 and
// 0xD0-0xD7, looking only at positions below E; E when there is none before it;
// -1 when two bytes cannot be read at a position examined.
int64_t ScanEntropyCoded(Ctx& c, int64_t p) {
  while (p < c.E) {
    auto s = c.reader.Get(p, 1 << 16);
    if (!s || s->size() < 2) return -1;
    const uint8_t* d = s->data();
    // Each 0xFF needs the byte after it, so the last byte of a block is left for the next read:
    // 65536 bytes give a lim of at most 65535. As at least two bytes were read, lim is 1 or more
    // and p always moves on.
    size_t lim = std::min<int64_t>(int64_t(s->size()) - 1, c.E - p);
    size_t i = 0;
    while (i < lim) {
      const void* f = memchr(d + i, 0xff, lim - i);
      if (f == nullptr) {
        i = lim;
        break;
      }
      i = size_t(static_cast<const uint8_t*>(f) - d);
      uint8_t m = d[i + 1];
      // 0xFF 0x00 is an escaped data byte and 0xD0 to 0xD7 are restart markers; both belong to the
      // coded data, so the search goes on past them.
      if (m != 0x00 && !(m >= 0xd0 && m <= 0xd7)) return p + int64_t(i);
      ++i;
    }
    p += int64_t(lim);
  }
  return p;
}

}  // namespace

// Goes from marker to marker after the two opening bytes. A segment's length field counts its own
// two bytes, so a field of 16 leads from p to p + 18. After a scan header, 0xDA, comes coded data
// with no stated length, which ScanEntropyCoded passes over. Marker 0xD9 closes the file.
Verdict ValidateJPEG(Ctx& c, int64_t cand) {
  WalkEnd end = c.jpeg.Walk(cand + 2, 1000000, kNotValid, [&](int64_t p) -> StepResult {
    if (p >= c.E - 1) return kNotValid;
    auto s = c.reader.Get(p, 4);
    if (!s || s->size() < 2 || (*s)[0] != 0xff) return kNotValid;
    uint8_t m = (*s)[1];
    if (m == 0xd9) return WalkEnd{p + 2, kOK};
    if (m == 0xd8 || (m >= 0xd0 && m <= 0xd7) || m == 0x00) return Next{p + 2};
    if (s->size() < 4) return kNotValid;
    int64_t np = p + 2 + BE16(s->data() + 2);
    if (m != 0xda) return Next{np};
    int64_t q = ScanEntropyCoded(c, np);
    if (q < 0) return kNotValid;
    // When no marker was found q is at E, and the next step rejects that position.
    return Next{q, q - np + 1};
  });
  if (end.code != kOK) return kNo;
  return Valid(end.pos - cand, 0.95);
}

// Takes the first trailer hit after the 6-byte header and 7-byte screen descriptor as the end and
// includes that byte. The blocks in between are not walked, and the confidence is the lowest given
// in these validators.
Verdict ValidateGIF(Ctx& c, int64_t cand) {
  int64_t w = WindowLen(c, cand, 1 << 20);
  if (w < 13) return kNo;
  auto q = c.gif_trailer.Next(c.doc, cand + 13, cand + w);
  if (!q || *q < 0) return kNo;
  return Valid(*q - cand + 1, 0.7);
}

// A ZIP closes with its end-of-central-directory record, so the last one in the window is taken.
// It has 22 fixed bytes, with the length of a trailing comment at offset 20: a record at 1000 with
// a 5-byte comment gives 1027.
Verdict ValidateZIP(Ctx& c, int64_t cand) {
  int64_t w = WindowLen(c, cand, k64MiB);
  if (w < 4) return kNo;
  auto q = c.zip_eocd.Last(c.doc, cand, cand + w);
  if (!q || *q < 0) return kNo;
  int64_t i = *q - cand;
  if (w < i + 22) return kNo;
  auto s = c.reader.Get(*q + 20, 2);
  if (!s || s->size() < 2) return kNo;
  return Valid(i + 22 + LE16(s->data()), 0.9);
}

// A PDF saved by appending changes gets a further end marker each time, so the last one in the
// window counts; 5 is the marker's length.
Verdict ValidatePDF(Ctx& c, int64_t cand) {
  int64_t w = WindowLen(c, cand, k64MiB);
  if (w < 5) return kNo;
  auto q = c.pdf_eof.Last(c.doc, cand, cand + w);
  if (!q || *q < 0) return kNo;
  return Valid(*q - cand + 5, 0.85);
}

// The length is the end of the section header table, which linkers normally put last. Class 1 is
// 32-bit with a 52-byte header and class 2 is 64-bit with 64 bytes, so the fields sit at different
// offsets. A table at 8192 with 30 entries of 64 bytes gives 10112.
Verdict ValidateELF(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 64);
  if (!s || s->size() < 52) return kNo;
  const uint8_t* h = s->data();
  if (h[4] != 1 && h[4] != 2) return kNo;
  bool le = h[5] == 1;
  auto u16 = [&](size_t o) { return le ? LE16(h + o) : BE16(h + o); };
  uint64_t shoff, entsize, num;
  if (h[4] == 2) {
    if (s->size() < 64) return kNo;
    shoff = le ? LE64(h + 40) : BE64(h + 40);
    entsize = u16(58);
    num = u16(60);
  } else {
    shoff = le ? LE32(h + 32) : BE32(h + 32);
    entsize = u16(46);
    num = u16(48);
  }
  uint64_t end = shoff + entsize * num;  // entsize * num < 2^32
  // The first test catches a sum that wrapped past 2^64, the second one that is too large for a
  // signed offset.
  if (end < shoff || end > uint64_t(INT64_MAX)) return kNo;
  int64_t e = int64_t(end);
  if (e <= 0) return kNo;
  auto stop = Add(cand, e);
  if (!stop || *stop > c.E) return kNo;
  return Valid(e, 0.9);
}

// The length is the headers' end or the furthest end of a section's raw data, whichever is
// greater, so sections may come in any order. With lfanew 128, a 240-byte optional header and 3
// sections, the headers end at 128 + 24 + 240 + 120 = 512; raw data of 512 bytes at 1024 raises
// that to 1536.
Verdict ValidatePE(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 64);
  if (!s || s->size() < 64) return kNo;
  int64_t lfanew = LE32(s->data() + 60);
  if (lfanew < 64 || cand + lfanew + 4 > c.E) return kNo;
  auto sig = c.reader.Get(cand + lfanew, 24);
  if (!sig || sig->size() < 4 || memcmp(sig->data(), "PE\0\0", 4) != 0) return kNo;
  if (sig->size() < 24) return kNo;
  const uint8_t* coff = sig->data() + 4;
  int64_t nsec = LE16(coff + 2);
  int64_t opt = LE16(coff + 16);
  if (nsec < 1 || nsec > 96 || opt > 4096) return kNo;
  int64_t table = cand + lfanew + 24 + opt;
  int64_t length = lfanew + 24 + opt + 40 * nsec;
  for (int64_t i = 0; i < nsec; ++i) {
    auto sh = c.reader.Get(table + 40 * i, 40);
    if (!sh || sh->size() < 40) return kNo;
    int64_t raw = LE32(sh->data() + 16);
    int64_t ptr = LE32(sh->data() + 20);
    // A section without raw data takes no room in the file, so its pointer is ignored.
    if (raw != 0) length = std::max(length, ptr + raw);
  }
  if (cand + length > c.E) return kNo;
  return Valid(length, 0.85);
}

// Steps over the header, then inflates the body only to learn where it ends, as the format states
// no compressed length. The optional fields come in a fixed order: extra, name, comment, header
// CRC. pos counts from the candidate through them. 18 is the 10-byte header plus the 8-byte
// trailer.
Verdict ValidateGZIP(Ctx& c, int64_t cand) {
  const int64_t w = WindowLen(c, cand, k64MiB);
  if (w < 18) return kNo;
  auto h = c.reader.Get(cand, 10);
  if (!h || h->size() < 10) return kNo;
  uint8_t flg = (*h)[3];
  if (flg & 0xe0) return kNo;  // reserved flags: a header error
  int64_t pos = 10;
  if (flg & 0x04) {
    if (pos + 2 > w) return kNo;
    auto x = c.reader.Get(cand + pos, 2);
    if (!x || x->size() < 2) return kNo;
    pos += 2 + LE16(x->data());
    if (pos > w) return kNo;
  }
  if (flg & 0x08) {
    auto q = c.gzip_name.Next(c.doc, cand + pos, cand + w);
    if (!q || *q < 0) return kNo;
    pos = *q - cand + 1;
  }
  if (flg & 0x10) {
    auto q = c.gzip_comment.Next(c.doc, cand + pos, cand + w);
    if (!q || *q < 0) return kNo;
    pos = *q - cand + 1;
  }
  if (flg & 0x02) pos += 2;  // header CRC: present, not checked
  if (pos > w) return kNo;
  // The budgets sit in the context and inflating draws them down, so once either is spent the gzip
  // candidates that follow are rejected before any inflating.
  if (c.gzip_in_budget <= 0 || c.gzip_out_budget <= 0) return kNo;

  z_stream zs{};
  // Negative window bits mean raw deflate, because the gzip header has already been passed.
  if (inflateInit2(&zs, -15) != Z_OK) return kNo;
  // The output is only counted, never read, so each round overwrites the same buffer.
  static thread_local Bytes out(1 << 16);
  constexpr uint64_t kOutCap = uint64_t(512) << 20;
  int64_t in_pos = pos;  // window bytes handed to the inflater so far
  uint64_t produced = 0;
  int rc = Z_OK;
  bool capped = false;
  int64_t consumed = 0;
  while (true) {
    if (zs.avail_in == 0) {
      if (in_pos >= w) break;  // truncated member
      if (c.sig.stop_requested()) break;
      auto s = c.reader.Get(cand + in_pos, size_t(std::min<int64_t>(w - in_pos, 1 << 16)));
      if (!s || s->empty()) break;
      // No further block is asked for until avail_in is back to 0, so next_in is never left
      // pointing into an earlier read.
      zs.next_in = const_cast<Bytef*>(s->data());
      zs.avail_in = uInt(s->size());
      in_pos += int64_t(s->size());
    }
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    uInt before_in = zs.avail_in;
    rc = inflate(&zs, Z_NO_FLUSH);
    uint64_t got = out.size() - zs.avail_out;
    produced += got;
    c.gzip_out_budget -= int64_t(got);
    c.gzip_in_budget -= int64_t(before_in - zs.avail_in);
    if (rc == Z_STREAM_END) break;
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    // Z_BUF_ERROR with no input left just asks for more. With input still waiting it means no
    // progress, and going on could loop forever.
    if (rc == Z_BUF_ERROR && zs.avail_in != 0) break;
    if (produced >= kOutCap) {
      capped = true;
      break;
    }
    if (c.gzip_in_budget <= 0 || c.gzip_out_budget <= 0) break;
  }
  consumed = int64_t(zs.total_in);
  inflateEnd(&zs);
  int64_t count;
  if (rc == Z_STREAM_END) {
    // 8 is the checksum and size after the body: a 10-byte header and 100 bytes of deflate data
    // give 118. A member stopped at kOutCap counts the input used so far instead, without a
    // trailer.
    count = pos + consumed + 8;
    if (count > w) return kNo;  // the trailer is missing
  } else if (capped) {
    count = pos + consumed;
  } else {
    return kNo;
  }
  if (count < 11 || cand + count > c.E) return kNo;
  return Valid(count, 0.9);
}

namespace {

// For each byte value, the shifts j at which it can stand two bytes before
// the end of a matching end-of-stream marker.
const std::array<uint8_t, 256> kBzShifts = [] {
  std::array<uint8_t, 256> t{};
  // Unshifted, the marker has 0x38 at that place and shifted by 1 it has 0x70, so bit 0 is set for
  // 0x38 and bit 1 for 0x70. A byte whose entry is 0 needs no full comparison.
  for (int j = 0; j < 8; ++j) t[((0x177245385090ULL << j) >> 16) & 0xff] |= uint8_t(1 << j);
  return t;
}();

}  // namespace

// The last scan is kept in the context and reused by later candidates, so overlapping windows need
// not be read afresh for each. Only the level digits 1 to 9 are accepted after BZh.
Verdict ValidateBzip2(Ctx& c, int64_t cand) {
  if (cand + 4 > c.E) return kNo;
  auto h = c.reader.Get(cand, 4);
  if (!h || h->size() < 4 || memcmp(h->data(), "BZh", 3) != 0 || (*h)[3] < '1' || (*h)[3] > '9') return kNo;
  int64_t w = WindowLen(c, cand, k64MiB);
  if (w < 14) return kNo;
  // The end-of-stream marker can sit at any bit offset; a match after byte i
  // uses bytes i-6..i only, so matches are the same for every candidate and
  // one forward scan serves the row.
  const int64_t x = cand + 10, limit = cand + w;
  auto& st = c.bz;
  auto scan = [&](int64_t from, int64_t lim) -> bool {
    st.t = -1;
    uint64_t acc = 0;
    // Starts seven bytes early to fill acc, since a marker shifted by up to 7 bits spreads over
    // seven bytes. from is at least cand + 10, so k does not go below zero.
    int64_t k = from - 7;
    while (k < lim) {
      if (c.sig.stop_requested()) return false;
      int64_t want = std::min<int64_t>(lim - k, 1 << 20);
      auto b = c.doc.Range(k, want);
      if (!b) return false;
      const uint8_t* d = b->data();
      for (size_t i = 0; i < b->size(); ++i, ++k) {
        acc = acc << 8 | d[i];
        if (k < from) continue;
        // The byte two back must match the marker at some shift first.
        uint8_t shifts = kBzShifts[(acc >> 16) & 0xff];
        if (shifts == 0) continue;
        for (int j = 0; j < 8; ++j) {
          if ((shifts >> j & 1) && ((acc >> j) & 0xffffffffffffULL) == 0x177245385090ULL) {
            st.t = k;
            st.j = j;
            return true;
          }
        }
      }
      if (int64_t(b->size()) < want) break;  // the document ended
    }
    return true;
  };
  // The kept scan serves when it began at or before x and either its marker is not before x or it
  // found none as far as limit. If it found none but ended short of limit, the new scan carries on
  // from there; otherwise it starts at x.
  if (!(st.valid && x >= st.a && (st.t >= x || (st.t < 0 && limit <= st.b)))) {
    int64_t from = (st.valid && x >= st.a && st.t < 0) ? std::max(x, st.b) : x;
    int64_t a = (st.valid && x >= st.a && st.t < 0) ? st.a : x;
    if (!scan(from, limit)) {
      // A scan broken off by a stop or a failed read proves nothing about the range, so it must
      // not be reused.
      st.valid = false;
      return kNo;
    }
    st.valid = true;
    st.a = a;
    st.b = limit;
  }
  // A kept marker may have been found for a window reaching further than this one, so limit is
  // tested too.
  if (st.t < x || st.t >= limit) return kNo;
  int64_t i = st.t - cand;
  // The marker ends at bit 8 * (i + 1) - j, a 32-bit checksum follows, and the sum is rounded up
  // to whole bytes. With i = 100 and j = 3 that is 837 bits, or 105 bytes.
  int64_t len = (8 * i - st.j + 47) / 8;
  if (len <= 14 || cand + len > c.E) return kNo;
  return Valid(len, 0.85);
}

// The 32-byte start header gives the offset of the closing header, counted from the start header's
// end, and its size. Offset 1000 and size 200 give 1232. Both fields are 64 bits wide, so each sum
// goes through Add.
Verdict Validate7z(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 32);
  if (!s || s->size() < 32) return kNo;
  auto off = int64_t(LE64(s->data() + 12));
  auto size = int64_t(LE64(s->data() + 20));
  auto t = Add(off, size);
  if (!t) return kNo;
  auto total = Add(*t, int64_t(32));
  if (!total || *total <= 0) return kNo;
  auto end = Add(cand, *total);
  if (!end || *end > c.E) return kNo;
  return Valid(*total, 0.85);
}

namespace {

// RAR 5 variable-length integer: value and width (0 when it does not end in
// time).
std::pair<uint64_t, int> Rar5Vint(std::span<const uint8_t> b, size_t pos) {
  // Seven bits per byte, lowest group first, with the top bit saying that more follow: 0x85 0x02
  // is 5 + 2 * 128 = 261, width 2.
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos + size_t(i) >= b.size()) return {0, 0};
    uint8_t x = b[pos + size_t(i)];
    if (7 * i < 64) v |= uint64_t(x & 0x7f) << (7 * i);
    if ((x & 0x80) == 0) return {v, i + 1};
  }
  return {0, 0};
}

constexpr int kEnd = 4;

}  // namespace

Verdict ValidateRAR(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 8);
  if (!s || s->size() < 8) return kNo;
  WalkEnd end;
  // Byte 6 of the signature tells the formats apart. RAR 5 has an 8-byte signature and
  // variable-length integers, the older format 7 bytes and fixed fields.
  if ((*s)[6] == 1) {
    end = c.rar5.Walk(cand + 8, 100000, kNotValid, [&](int64_t p) -> StepResult {
      auto h = c.reader.Get(p, 15);
      if (!h || h->size() < 5) return kNotValid;
      auto [hsize, wid] = Rar5Vint(*h, 4);
      if (wid == 0 || hsize == 0) return kNotValid;
      // A block starts with a 4-byte checksum and the header size, which counts from here. A block
      // at 100 with a one-byte size of 20 and 500 data bytes has its body at 105 and the next
      // block at 625.
      int64_t body = p + 4 + wid;
      if (hsize > uint64_t(c.size) || body > c.size || int64_t(hsize) > c.size - body) return kNotValid;
      // Only the first fields of the header are decoded: 4 integers at most.
      size_t want = size_t(std::min<uint64_t>(hsize, 40));
      auto b = c.reader.Get(body, want);
      if (!b || b->size() < want) return kNotValid;
      size_t q = 0;
      auto next_int = [&]() {
        auto [v, n] = Rar5Vint(*b, q);
        q += size_t(n);
        return v;
      };
      uint64_t type = next_int();
      uint64_t flags = next_int();
      // Flag 1 announces an extra-area size, which is read only to get past it to the data size
      // that flag 2 announces.
      if (flags & 1) next_int();
      uint64_t data = (flags & 2) ? next_int() : 0;
      auto n1 = Add(body, int64_t(hsize));
      if (!n1 || data > uint64_t(INT64_MAX)) return kNotValid;
      auto next = Add(*n1, int64_t(data));
      if (!next) return kNotValid;
      if (type == 5) return WalkEnd{*next, kEnd};
      if (*next > c.E) return kNotValid;
      return Next{*next};
    });
  } else {
    end = c.rar4.Walk(cand + 7, 100000, kNotValid, [&](int64_t p) -> StepResult {
      auto h = c.reader.Get(p, 11);
      if (!h || h->size() < 7) return kNotValid;
      const uint8_t* d = h->data();
      int64_t size = LE16(d + 5);
      if (size < 7) return kNotValid;
      // This flag says that 4 more bytes give the size of data following the header.
      if (LE16(d + 3) & 0x8000) {
        if (h->size() < 11) return kNotValid;
        size += LE32(d + 7);
      }
      int64_t np = p + size;
      if (d[2] == 0x7b) return WalkEnd{np, kEnd};
      if (np > c.E) return kNotValid;
      return Next{np};
    });
  }
  if (end.code != kEnd || !(cand < end.pos && end.pos <= c.E)) return kNo;
  return Valid(end.pos - cand, 0.85);
}

// The size field leaves out the 4-byte tag and itself, hence + 8: a field of 2036 means 2044
// bytes.
Verdict ValidateRIFF(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 12);
  if (!s || s->size() < 12) return kNo;
  return Valid(int64_t(LE32(s->data() + 4)) + 8, 0.9);
}

// The magic settles byte order and width at once. The length starts as header plus load commands
// and grows to the furthest end of a segment's file data: 1000 bytes of commands after a 64-bit
// header give 1032, and a segment of 4096 bytes at 16384 raises that to 20480.
Verdict ValidateMachO(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 32);
  if (!s || s->size() < 28) return kNo;
  const uint8_t* h = s->data();
  bool le, is64;
  if (memcmp(h, "\xce\xfa\xed\xfe", 4) == 0) {
    le = true, is64 = false;
  } else if (memcmp(h, "\xcf\xfa\xed\xfe", 4) == 0) {
    le = true, is64 = true;
  } else if (memcmp(h, "\xfe\xed\xfa\xce", 4) == 0) {
    le = false, is64 = false;
  } else if (memcmp(h, "\xfe\xed\xfa\xcf", 4) == 0) {
    le = false, is64 = true;
  } else {
    return kNo;
  }
  int64_t hdr = is64 ? 32 : 28;
  if (is64 && s->size() < 32) return kNo;
  auto u32 = [&](const uint8_t* p) { return le ? LE32(p) : BE32(p); };
  auto u64 = [&](const uint8_t* p) { return le ? LE64(p) : BE64(p); };
  uint32_t ncmds = u32(h + 16), sizeofcmds = u32(h + 20);
  if (ncmds < 1 || ncmds > 10000 || sizeofcmds > 0x8000000) return kNo;
  int64_t base = cand + hdr;
  if (base > c.size || int64_t(sizeofcmds) > c.size - base) return kNo;  // the commands cannot be read whole
  int64_t length = hdr + sizeofcmds;
  int64_t off = 0;
  for (uint32_t k = 0; k < ncmds; ++k) {
    if (off + 8 > int64_t(sizeofcmds)) return kNo;
    auto ch = c.reader.Get(base + off, 8);
    if (!ch || ch->size() < 8) return kNo;
    uint32_t cmd = u32(ch->data()), cmdsize = u32(ch->data() + 4);
    // A command under 8 bytes could not hold its own two fields, and a size of 0 would keep the
    // loop at the same command.
    if (cmdsize < 8 || off + cmdsize > int64_t(sizeofcmds)) return kNo;
    // Commands 1 and 0x19 are the 32-bit and 64-bit segments, with file offset and size at 32 and
    // 36 or at 40 and 48.
    if (cmd == 1 && cmdsize >= 56) {
      auto seg = c.reader.Get(base + off, 56);
      if (!seg || seg->size() < 56) return kNo;
      length = std::max(length, int64_t(u32(seg->data() + 32)) + int64_t(u32(seg->data() + 36)));
    } else if (cmd == 0x19 && cmdsize >= 72) {
      auto seg = c.reader.Get(base + off, 72);
      if (!seg || seg->size() < 72) return kNo;
      auto fo = int64_t(u64(seg->data() + 40)), fs = int64_t(u64(seg->data() + 48));
      if (fo >= 0 && fs >= 0) {
        auto e = Add(fo, fs);
        if (e) length = std::max(length, *e);
      }
    }
    off += cmdsize;
  }
  if (length <= hdr) return kNo;
  auto end = Add(cand, length);
  if (!end || *end > c.E) return kNo;
  return Valid(length, 0.85);
}

// Returns the frame length in bytes, or 0 when the bytes are not a usable header. For FF FB 90, v
// is 3, l is 1, the bit rate is 128 and the sampling rate 44100, so 144 * 1000 * 128 / 44100 gives
// 417.
int64_t MP3FrameLen(uint8_t b0, uint8_t b1, uint8_t b2) {
  if (b0 != 0xff || (b1 & 0xe0) != 0xe0) return 0;
  int v = (b1 >> 3) & 3, l = (b1 >> 1) & 3;
  int bri = b2 >> 4, sri = (b2 >> 2) & 3, pad = (b2 >> 1) & 1;
  // These values are reserved or state no fixed rate. Without the test some would index past the
  // tables or divide by the zeros in kRate's second row.
  if (v == 1 || l == 0 || bri == 0 || bri == 15 || sri == 3) return 0;
  static const int kV1[15] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static const int kV2[15] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static const int kRate[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  int64_t br = v == 3 ? kV1[bri] : kV2[bri];
  int64_t sr = kRate[v][sri];
  if (l == 3) return (12000 * br / sr + pad) * 4;
  int64_t k = (v != 3 && l == 1) ? 72 : 144;
  return k * 1000 * br / sr + pad;
}

// The tag size has 7 bits per byte: 00 00 02 01 is 257. Audio frames are followed from the end of
// the tag, and the first position that holds no frame is the end. At least one frame is needed.
Verdict ValidateID3(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 10);
  if (!s || s->size() < 10) return kNo;
  const uint8_t* h = s->data();
  if (h[3] == 0xff || h[4] == 0xff) return kNo;
  int64_t size = int64_t(h[6] & 0x7f) << 21 | int64_t(h[7] & 0x7f) << 14 | int64_t(h[8] & 0x7f) << 7 | (h[9] & 0x7f);
  if (size > 0x2000000) return kNo;
  // Flag 0x10 announces a 10-byte footer, which the size does not include.
  int64_t audio = cand + 10 + size + ((h[5] & 0x10) ? 10 : 0);
  WalkEnd end = c.mp3.Walk(
      audio, 5000000, WalkEnd{0, kStop},
      [&](int64_t p) -> StepResult {
        if (p + 4 > c.E) return WalkEnd{p, kStop};
        auto f = c.reader.Get(p, 4);
        if (!f || f->size() < 4) return WalkEnd{p, kStop};
        int64_t n = MP3FrameLen((*f)[0], (*f)[1], (*f)[2]);
        if (n < 1) return WalkEnd{p, kStop};
        return Next{p + n};
      },
      true);
  if (end.code != kStop || end.pos <= audio) return kNo;
  // A step does not test where its frame ends, so the last one may run past E and is cut to it.
  int64_t walk_end = std::min(end.pos, c.E);
  if (walk_end <= audio) return kNo;
  return Valid(walk_end - cand, 0.85);
}

// A page is 27 fixed bytes, n segment lengths and the sum of those lengths: two segments of 255
// and 10 give 294. Only the opening page needs the start flag 0x02, so it is tested apart from the
// walk; if it also has the end flag 0x04, no walk follows.
Verdict ValidateOgg(Ctx& c, int64_t cand) {
  auto page = [&](int64_t p, bool first) -> StepResult {
    if (p + 27 > c.E) return kNotValid;
    auto s = c.reader.Get(p, 27);
    if (!s || s->size() < 27) return kNotValid;
    const uint8_t* h = s->data();
    if (memcmp(h, "OggS", 4) != 0 || h[4] != 0) return kNotValid;
    uint8_t type = h[5];
    if (first && !(type & 0x02)) return kNotValid;
    size_t n = h[26];
    int64_t end = p + 27 + int64_t(n);
    if (n > 0) {
      auto lace = c.reader.Get(p + 27, n);
      if (!lace || lace->size() < n) return kNotValid;
      for (uint8_t b : *lace) end += b;
    }
    if (end > c.E) return kNotValid;
    if (type & 0x04) return WalkEnd{end, kOK};
    return Next{end};
  };
  StepResult r = page(cand, true);
  WalkEnd end;
  if (auto* e = std::get_if<WalkEnd>(&r)) {
    end = *e;
  } else {
    end = c.ogg.Walk(std::get<Next>(r).pos, 1000000, kNotValid, [&](int64_t p) { return page(p, false); });
  }
  if (end.code != kOK) return kNo;
  return Valid(end.pos - cand, 0.9);
}

EbmlSize ReadEbmlSize(std::span<const uint8_t> b, size_t pos) {
  EbmlSize r;
  // A zero byte has no set bit to give a width, and __builtin_clz is undefined for 0.
  if (pos >= b.size() || b[pos] == 0) return r;
  uint8_t first = b[pos];
  // The leading zeros of the first byte give the width, and the bits after its first set bit begin
  // the value: 0x40 0x20 has width 2 and value 32. All value bits set, as in 0xFF, means an
  // unknown size.
  int width = 1 + __builtin_clz(unsigned(first)) - 24;
  if (pos + size_t(width) > b.size()) return r;
  uint8_t mask = uint8_t(0xff >> width);
  uint64_t v = first & mask;
  bool unknown = (first & mask) == mask;
  for (int i = 1; i < width; ++i) {
    uint8_t x = b[pos + size_t(i)];
    v = v << 8 | x;
    if (x != 0xff) unknown = false;
  }
  r.width = width;
  r.value = v;
  r.unknown = unknown;
  return r;
}

// Needs an EBML header followed directly by the segment, both of stated size. A 35-byte header
// with a one-byte size puts the segment at 40; an 8-byte size field of 1000 then makes the total
// 44 + 8 + 1000 = 1052. A segment of unknown size states no end and is rejected.
Verdict ValidateMatroska(Ctx& c, int64_t cand) {
  int64_t w = std::min<int64_t>(c.E - cand, 4096);
  if (w < 8) return kNo;
  auto s = c.reader.Get(cand, size_t(w));
  if (!s || s->size() < 8 || memcmp(s->data(), "\x1a\x45\xdf\xa3", 4) != 0) return kNo;
  EbmlSize hdr = ReadEbmlSize(*s, 4);
  if (hdr.width == 0 || hdr.unknown || hdr.value > 4096) return kNo;
  uint64_t seg_at = 4 + uint64_t(hdr.width) + hdr.value;
  if (s->size() < seg_at + 4) return kNo;
  if (memcmp(s->data() + seg_at, "\x18\x53\x80\x67", 4) != 0) return kNo;
  EbmlSize seg = ReadEbmlSize(*s, size_t(seg_at + 4));
  if (seg.width == 0 || seg.unknown || seg.value > uint64_t(INT64_MAX / 2)) return kNo;
  int64_t total = int64_t(seg_at + 4) + seg.width + int64_t(seg.value);
  auto end = Add(cand, total);
  if (total <= 0 || !end || *end > c.E) return kNo;
  return Valid(total, 0.9);
}

Verdict ValidateFLAC(Ctx&, int64_t) { return kNo; }

Verdict ValidateBMP(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 14);
  if (!s || s->size() < 14) return kNo;
  int64_t fsize = LE32(s->data() + 2), pix = LE32(s->data() + 10);
  // 26 is the 14-byte file header plus the smallest info header of 12, so the pixels cannot start
  // earlier.
  if (fsize < 26 || pix < 26 || pix > fsize) return kNo;
  if (cand + fsize > c.E) return kNo;
  return Valid(fsize, 0.8);
}

// Follows the top-level boxes, whose sizes include their headers, and ends where the next position
// holds no box. A box that runs past E rejects the candidate instead of ending the file before it.
Verdict ValidateMP4(Ctx& c, int64_t cand) {
  WalkEnd end = c.mp4.Walk(
      cand, 100000, WalkEnd{0, kStop},
      [&](int64_t p) -> StepResult {
    if (p + 8 > c.E) return WalkEnd{p, kStop};
    auto s = c.reader.Get(p, 16);
    if (!s || s->size() < 8) return WalkEnd{p, kStop};
    int64_t size = BE32(s->data());
    // Size 1 means the real size follows the type as 64 bits; size 0 means the box runs to the end
    // of the file, taken here as E.
    if (size == 1) {
      if (s->size() < 16) return kNotValid;
      size = int64_t(BE64(s->data() + 8));
    }
    if (size == 0) return WalkEnd{0, kToEnd};
    if (size < 8) return WalkEnd{p, kStop};
    auto np = Add(p, size);
    if (!np || *np > c.E) return kNotValid;
    return Next{*np};
      },
      true);
  if (end.code == kToEnd) return Valid(c.E - cand, 0.8);
  if (end.code != kStop || !(cand < end.pos && end.pos <= c.E)) return kNo;
  return Valid(end.pos - cand, 0.85);
}

Verdict ValidateSQLite(Ctx& c, int64_t cand) {
  auto s = c.reader.Get(cand, 32);
  if (!s || s->size() < 32) return kNo;
  int64_t ps = BE16(s->data() + 16);
  // The field has 16 bits, so 65536 is stored as 1. Page size times page count is the whole file:
  // 4096 and 10 give 40960. The product stays below 2^48 and cannot overflow.
  if (ps == 1) ps = 65536;
  int64_t pc = BE32(s->data() + 28);
  if (ps == 0 || pc == 0) return kNo;
  return Valid(pc * ps, 0.9);
}

}  // namespace tq::keelmaw::analysis::carve
