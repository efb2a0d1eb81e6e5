// GZIP: one member's header, its optional fields and the trailer in the last
// eight bytes. Nothing is inflated and further members are not looked for.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {
// Reads a gzip header front to back and the trailer from the end, so the compressed data is
// whatever lies between. ParseGZIP moves its position over each optional field whose flag is set,
// in the order the format stores them, because none but the first has a fixed place. Only a short
// or foreign header fails; later trouble leaves fields out or short, and the tree is still
// returned without an error.
constexpr int64_t kMaxCString = 4096;
}

namespace detail {

// Flags of 12 give 0x0c (EXTRA|NAME).
std::string gzipFlags(uint8_t flags) {
  static const BitName kNames[] = {{1, "TEXT"}, {2, "HCRC"}, {4, "EXTRA"}, {8, "NAME"}, {16, "COMMENT"}};
  return FlagWord("0x%02x", flags, kNames);
}

std::string gzipOS(uint8_t os) {
  std::string_view name;
  switch (os) {
    case 0: name = "FAT"; break;
    case 1: name = "Amiga"; break;
    case 2: name = "VMS"; break;
    case 3: name = "Unix"; break;
    case 6: name = "HPFS"; break;
    case 7: name = "Macintosh"; break;
    case 11: name = "NTFS"; break;
    case 255: name = "unknown"; break;
    default: return Sprintf("%d", os);
  }
  return Sprintf("%d (%s)", os, name);
}

std::string gzipTime(uint32_t t) {
  if (t == 0) return "0 (no timestamp)";
  return Sprintf("%d (%s)", t, UTCTime(t));
}

// consumed counts the closing zero and text does not: the letters ab and a zero give 3 and ab. The
// walk stops after 4096 bytes even if no zero was seen.
CStringField readCStringField(Ctx& ctx, int64_t s, int64_t z) {
  CStringField out;
  for (int64_t i = 0; i < kMaxCString && s + i < z; ++i) {
    auto b = ctx.r.At(s + i);
    if (!b) break;
    ++out.consumed;
    if (*b == 0) break;
    out.text.push_back(char(*b));
  }
  return out;
}

}  // namespace detail

ParseResult ParseGZIP(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  auto hv = ctx.r.Range(0, std::min<int64_t>(size, 10));
  if (!hv || hv->size() < 10) return NoTree(Error("gzip too short"));
  const Bytes& h = *hv;
  if (h[0] != 0x1F || h[1] != 0x8B) return NoTree(Error("not gzip"));
  const uint8_t flags = h[3];

  Field root = ctx.Node("GZIP", "container", 0, size, "");
  ctx.Add(root, "id", "bytes", 0, 2, "\\x1f\\x8b");
  ctx.Add(root, "method", "u8", 2, 1, h[2] == 8 ? std::string("deflate") : Sprintf("unknown(%d)", h[2]));
  ctx.Add(root, "flags", "u8", 3, 1, gzipFlags(flags));
  ctx.Add(root, "mtime", "u32le", 4, 4, gzipTime(LE32(h, 4)));
  ctx.Add(root, "extra_flags", "u8", 8, 1, Sprintf("%d", h[8]));
  ctx.Add(root, "os", "u8", 9, 1, gzipOS(h[9]));

  int64_t a = 10;
  if ((flags & 4) && size >= 12) {
    auto xv = ctx.r.View(10, 2);
    if (xv && xv->size() == 2) {
      const int64_t x = LE16(*xv, 0);
      ctx.Add(root, "extra", "bytes", 10, x + 2, Sprintf("%d bytes", x));
      // Skips the 10-byte header, the 2 length bytes and x bytes of data, so x of 6 gives 18. A
      // large x may carry a past the end; the tests on a below then read nothing more.
      a = x + 12;
    }
  }
  for (auto [bit, name] : {std::pair<uint8_t, const char*>{8, "name"}, {16, "comment"}}) {
    if (!(flags & bit)) continue;
    CStringField s = readCStringField(ctx, a, size);
    ctx.Add(root, name, "asciiz", a, s.consumed, std::move(s.text));
    a += s.consumed;
  }
  if ((flags & 2) && a <= size - 2) {
    auto cv = ctx.r.View(a, 2);
    if (cv && cv->size() == 2) {
      ctx.Add(root, "header_crc16", "u16le", a, 2, Sprintf("0x%04x", LE16(*cv, 0)));
      a += 2;
    }
  }
  // Fails when the fields leave less than 8 bytes, so the trailer never overlaps them. With size
  // 100 and a at 10, the data takes 82 bytes, the CRC sits at 92 and isize at 96.
  if (a <= size - 8) {
    auto tv = ctx.r.View(size - 8, 8);
    if (tv && tv->size() == 8) {
      const uint32_t crc = LE32(*tv, 0), isize = LE32(*tv, 4);
      ctx.Add(root, "compressed_data", "bytes", a, size - a - 8, Sprintf("%d bytes", size - a - 8));
      ctx.Add(root, "crc32", "u32le", size - 8, 4, Sprintf("0x%08x", crc));
      ctx.Add(root, "isize", "u32le", size - 4, 4, Sprintf("%d bytes (mod 2^32)", isize));
    }
  }
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
