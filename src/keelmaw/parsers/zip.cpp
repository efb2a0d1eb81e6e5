// ZIP: the local file headers from the start, then the end records (ZIP64
// included) and the central directory they point at. Nothing is inflated.
#include <algorithm>

#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {
constexpr int kMaxZipHeaders = 5000;
constexpr int64_t kEOCDSearch = 65557;  // 65535 bytes of comment and the 22-byte record
const uint8_t kLocalSig[4] = {0x50, 0x4B, 0x03, 0x04};

// The records share the bytes "PK" and differ in the next two, given as c and d. The size test
// comes first, so a short view is simply no match.
bool HasSig(std::span<const uint8_t> b, uint8_t c, uint8_t d) {
  return b.size() >= 4 && b[0] == 0x50 && b[1] == 0x4B && b[2] == c && b[3] == d;
}
}  // namespace

namespace detail {

// A listed method shows number and name, as in "8 (deflate)"; others show the number alone, so no
// value is lost.
std::string zipMethod(uint16_t m) {
  std::string_view name;
  switch (m) {
    case 0: name = "store"; break;
    case 1: name = "shrink"; break;
    case 6: name = "implode"; break;
    case 8: name = "deflate"; break;
    case 9: name = "deflate64"; break;
    case 12: name = "bzip2"; break;
    case 14: name = "lzma"; break;
    case 95: name = "xz"; break;
    case 96: name = "jpeg"; break;
    case 97: name = "wavpack"; break;
    case 98: name = "ppmd"; break;
    case 99: name = "aes"; break;
    default: return Sprintf("%d", m);
  }
  return Sprintf("%d (%s)", m, name);
}

std::string zipFlags(uint16_t flags) {
  static const BitName kNames[] = {{1u << 0, "encrypted"}, {1u << 3, "data-descriptor"}, {1u << 11, "utf8"}};
  return FlagWord("0x%04x", flags, kNames);
}

// The date packs years since 1980 in the top 7 bits, then 4 bits of month and 5 of day; the time
// packs 5 bits of hour, 6 of minute and 5 of seconds halved. Date 0x5821 with time 0x6DBD gives
// 2024-01-01 13:45:58. Fields are not range-checked, so a month of 0 prints as 00.
std::string zipDOSDateTime(uint16_t date, uint16_t time) {
  if (date == 0 && time == 0) return "0";
  return Sprintf("%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9), (date >> 5) & 15, date & 31, (time >> 11) & 31,
                 (time >> 5) & 63, 2 * (time & 31));
}

// Searches backwards for the end record, takes the directory's offset and size from it, lets a
// ZIP64 record replace them and then walks the directory. Without an end record the result is
// empty. Nodes come from the caller's ctx, so the walk stops once ctx is full.
std::vector<Field> zipCentralDirectory(Ctx& ctx) {
  std::vector<Field> out;
  const int64_t size = ctx.r.Size();
  const int64_t tailLen = std::min(size, kEOCDSearch);
  const int64_t tailStart = size - tailLen;
  auto tv = ctx.r.Range(tailStart, tailLen);
  if (!tv) return out;
  const Bytes& tail = *tv;
  // This is the last place where a whole record fits; a tail below 22 bytes makes j negative and
  // skips the loop. Searching from the end finds the signature nearest to it.
  int64_t j = int64_t(tail.size()) - 22;
  for (; j >= 0; --j) {
    if (HasSig(std::span<const uint8_t>(tail).subspan(size_t(j), 4), 0x05, 0x06)) break;
  }
  if (j < 0) return out;
  // j counts within the tail, q from the start of the file. With 100000 bytes the tail starts at
  // 34443, and a record without comment has j = 65535 and q = 99978.
  const int64_t q = tailStart + j;
  const std::span<const uint8_t> e = std::span<const uint8_t>(tail).subspan(size_t(j), 22);
  const uint16_t total = LE16(e, 10);
  const uint32_t cdSize32 = LE32(e, 12), cdOff32 = LE32(e, 16);
  const uint16_t comment = LE16(e, 20);
  int64_t cdOff = cdOff32, cdSize = cdSize32;

  Field eocd = ctx.Node("end_of_central_directory", "eocd", q, int64_t(comment) + 22,
                        Sprintf("%d entries, cd@0x%x size=%d", total, cdOff32, cdSize32));
  ctx.Add(eocd, "total_entries", "u16le", q + 10, 2, Sprintf("%d", total));
  ctx.Add(eocd, "cd_size", "u32le", q + 12, 4, Sprintf("%d", cdSize32));
  ctx.Add(eocd, "cd_offset", "u32le", q + 16, 4, Sprintf("0x%x", cdOff32));
  ctx.Add(eocd, "comment_length", "u16le", q + 20, 2, Sprintf("%d", comment));

  // A field filled with ones says that the real value is in the ZIP64 record. Its locator is the
  // 20 bytes just before the end record, so q must be at least 20.
  if ((cdOff32 == 0xFFFFFFFFu || total == 0xFFFF) && q >= 20) {
    auto loc = ctx.r.View(q - 20, 20);
    if (loc && loc->size() == 20 && HasSig(*loc, 0x06, 0x07)) {
      const int64_t z = int64_t(LE64(*loc, 8));
      ctx.Add(eocd, "zip64_locator", "bytes", q - 20, 20, Sprintf("zip64 EOCD @0x%x", z));
      auto rec = ctx.r.View(z, 56);
      // The 32-bit values are replaced only when both the locator and this record carry their
      // signatures; otherwise they stay in force.
      if (rec && rec->size() == 56 && HasSig(*rec, 0x06, 0x06)) {
        // The entry count is only displayed: the walk below is bounded by limit, the signatures
        // and the header cap.
        const uint64_t entries = LE64(*rec, 32);
        const uint64_t off64 = LE64(*rec, 48);
        out.push_back(ctx.Node("zip64_eocd", "zip64", z, 56, Sprintf("entries=%d cd@0x%x", entries, off64)));
        cdOff = int64_t(off64);
        cdSize = int64_t(LE64(*rec, 40));
      }
    }
  }

  // A 64-bit offset with its top bit set turns negative in the cast, so both ends are tested. When
  // the offset is unusable the end record is still returned.
  if (cdOff >= 0 && cdOff < size) {
    Field cd = ctx.Node("central_directory", "directory", cdOff, cdSize, "");
    int64_t limit = size;
    // The stated size bounds the walk only if it is positive and fits in the file. Otherwise the
    // walk may run to the end of the file, and the first record without the signature stops it.
    if (cdSize > 0 && SatAdd(cdOff, cdSize) <= size) limit = cdOff + cdSize;
    int64_t r = cdOff;
    for (int n = 0; n < kMaxZipHeaders && r <= limit - 46 && !ctx.Full(); ++n) {
      auto hv = ctx.r.Range(r, 46);
      if (!hv || hv->size() < 46) break;
      const Bytes& h = *hv;
      if (!HasSig(h, 0x01, 0x02)) break;
      const int64_t nameLen = LE16(h, 28), extraLen = LE16(h, 30), commentLen = LE16(h, 32);
      auto nv = ctx.r.View(r + 46, nameLen);
      // A name that cannot be read leaves an empty label, and the entry is kept.
      std::string name = nv ? Text(*nv) : std::string();
      std::string value = Sprintf("%s crc=0x%08x comp=%d lfh@0x%x", zipMethod(LE16(h, 10)), LE32(h, 16), LE32(h, 20),
                                  LE32(h, 42));
      // Three variable parts follow the 46 fixed bytes. The sum is at least 46, so r always
      // advances.
      const int64_t len = 46 + nameLen + extraLen + commentLen;
      cd.Children.push_back(ctx.Node(std::move(name), "cd_entry", r, len, std::move(value)));
      r += len;
    }
    out.push_back(std::move(cd));
  }
  // The end record was read first but is added last, after the directory it describes.
  out.push_back(std::move(eocd));
  return out;
}

}  // namespace detail

// Walks the local headers from offset 0, each found by adding up the sizes of the one before, then
// adds what zipCentralDirectory finds from the other end. A file without local headers still gives
// a tree.
ParseResult ParseZIP(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  Field root = ctx.Node("ZIP", "container", 0, size, "");
  int64_t p = 0;
  for (int n = 0; n < kMaxZipHeaders && p <= size - 30 && !ctx.Full(); ++n) {
    auto hv = ctx.r.Range(p, 30);
    if (!hv || hv->size() < 30 || !std::equal(kLocalSig, kLocalSig + 4, hv->begin())) break;
    const Bytes& h = *hv;
    const uint16_t flags = LE16(h, 6), method = LE16(h, 8), time = LE16(h, 10), date = LE16(h, 12);
    const uint32_t crc = LE32(h, 14), comp = LE32(h, 18), uncomp = LE32(h, 22);
    const int64_t nameLen = LE16(h, 26), extraLen = LE16(h, 28);
    auto nv = ctx.r.View(p + 30, nameLen);
    const std::string name = nv ? Text(*nv) : std::string();
    // The int64_t lengths widen the sum, so a comp close to 2^32 does not wrap: 30 + 8 + 0 +
    // 4294967295 is 4294967333.
    Field entry = ctx.Node(name, "entry", p, 30 + nameLen + extraLen + comp,
                           Sprintf("%s comp=%d uncomp=%d", zipMethod(method), comp, uncomp));
    // The doubled backslashes make this the printable text of the escapes, not the raw control
    // bytes.
    ctx.Add(entry, "signature", "bytes", p, 4, "PK\\x03\\x04");
    ctx.Add(entry, "version_needed", "u16le", p + 4, 2, Sprintf("%d", LE16(h, 4)));
    ctx.Add(entry, "flags", "u16le", p + 6, 2, zipFlags(flags));
    ctx.Add(entry, "method", "u16le", p + 8, 2, zipMethod(method));
    ctx.Add(entry, "mod_time", "dostime", p + 10, 4, zipDOSDateTime(date, time));
    ctx.Add(entry, "crc32", "u32le", p + 14, 4, Sprintf("0x%08x", crc));
    ctx.Add(entry, "compressed_size", "u32le", p + 18, 4, Sprintf("%d", comp));
    ctx.Add(entry, "uncompressed_size", "u32le", p + 22, 4, Sprintf("%d", uncomp));
    ctx.Add(entry, "name", "ascii", p + 30, nameLen, name);
    ctx.Add(entry, "data", "bytes", p + 30 + nameLen + extraLen, comp, Sprintf("%d bytes", comp));
    root.Children.push_back(std::move(entry));
    // The data is stepped over unread, and the next header must start right behind it. Bytes
    // without the local signature end the loop.
    p += 30 + nameLen + extraLen + comp;
  }
  // This runs however the loop above ended, since the end record is looked up from the end of the
  // file.
  for (Field& f : zipCentralDirectory(ctx)) root.Children.push_back(std::move(f));
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
