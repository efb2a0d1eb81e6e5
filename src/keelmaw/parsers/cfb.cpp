// CFB (compound files): the header and the first directory sector. The FAT
// chain is not followed, so a chain that cycles cannot hold the walk.
#include "core/strings.hpp"
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace detail {

// Drops characters below 0x20 from the name. For k = 3, a name made of byte 05 and
// "SummaryInformation" gives "entry[3] SummaryInformation". If nothing is left, the name is used
// unfiltered.
std::string cfbEntryLabel(const std::optional<std::string>& name, int64_t k) {
  if (!name) return Sprintf("entry[%d]", k);
  // The property-set streams begin with a control character: drop those.
  std::string clean;
  size_t i = 0;
  while (i < name->size()) {
    size_t n = 0;
    char32_t r = DecodeRune(std::string_view(*name).substr(i), n);
    if (r >= 0x20) clean.append(*name, i, n);
    i += n;
  }
  return Sprintf("entry[%d] %s", k, clean.empty() ? *name : clean);
}

// Lists the used 128-byte entries of the one sector at d. The result is empty when not even one
// entry fits in the document or when no entry is in use.
std::optional<Field> cfbDirectory(Ctx& ctx, int64_t d, int64_t z, int64_t size) {
  if (d <= 0 || d > size - 128) return std::nullopt;
  Field dir = ctx.Node("directory", "directory", d, z, "");
  int64_t k = 0;
  // A 512-byte sector holds four entries. A corrupt header can make z enormous, and then the short
  // read at the end of the document is what stops the loop.
  for (int64_t i = 0; i < z / 128 && !ctx.Full(); ++i) {
    const int64_t at = d + 128 * i;
    auto v = ctx.r.View(at, 128);
    if (!v || v->size() < 128) break;
    const auto& e = *v;
    const uint8_t type = e[66];
    // Type 0 marks an unused entry. It is skipped without advancing k, so labels number the
    // entries shown, not their slots.
    if (type == 0) continue;
    const uint16_t nameLen = LE16(e, 64);
    std::optional<std::string> name;
    // The length counts bytes and includes the two-byte terminator, which is cut off: 10 leaves 8
    // bytes, or four UTF-16 units. Outside 2 to 64 it does not fit the name field, and the label
    // has no name.
    if (nameLen >= 2 && nameLen <= 64) name = decodeUTF16LE(e.first(nameLen - 2u));
    std::string kind;
    switch (type) {
      case 1: kind = "storage"; break;
      case 2: kind = "stream"; break;
      case 5: kind = "root"; break;
      default: kind = Sprintf("type%d", type);
    }
    dir.Children.push_back(
        ctx.Node(cfbEntryLabel(name, k), "dir_entry", at, 128, Sprintf("%s size=%d", kind, LE64(e, 120))));
    ++k;
  }
  if (k == 0) return std::nullopt;
  dir.Value = Sprintf("%d entries", k);
  return dir;
}

}  // namespace detail

ParseResult ParseCFB(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  auto hv = ctx.r.Range(0, std::min<int64_t>(size, 512));
  // 76 is the end of the last field read below, four bytes at offset 72.
  if (!hv || hv->size() < 76) return NoTree(Error("cfb too short"));
  const Bytes& h = *hv;
  static const uint8_t kSig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (!std::equal(kSig, kSig + 8, h.begin())) return NoTree(Error("not a compound file"));
  const uint16_t shift = LE16(h, 30), miniShift = LE16(h, 32);
  // Shifting a 64-bit value by 64 or more is undefined in C++, so such a header gives 0. The usual
  // shift of 9 gives 512.
  const uint64_t zu = shift < 64 ? uint64_t(1) << shift : 0;
  const uint64_t mz = miniShift < 64 ? uint64_t(1) << miniShift : 0;
  // A shift of 63 gives 2^63, one more than int64_t can hold, so the size is clamped for the
  // directory walk.
  const int64_t z = zu > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(zu);
  auto u32 = [&](size_t at) { return Sprintf("%d", LE32(h, at)); };
  Field root = ctx.Node("CFB/OLE", "container", 0, size, Sprintf("v%d.%d sector=%d", LE16(h, 26), LE16(h, 24), zu));
  ctx.Add(root, "signature", "bytes", 0, 8, "D0 CF 11 E0 A1 B1 1A E1");
  ctx.Add(root, "minor_version", "u16le", 24, 2, Sprintf("%d", LE16(h, 24)));
  ctx.Add(root, "major_version", "u16le", 26, 2, Sprintf("%d", LE16(h, 26)));
  ctx.Add(root, "byte_order", "u16le", 28, 2, Sprintf("0x%04x", LE16(h, 28)));
  ctx.Add(root, "sector_shift", "u16le", 30, 2, Sprintf("%d (%d bytes)", shift, zu));
  ctx.Add(root, "mini_sector_shift", "u16le", 32, 2, Sprintf("%d (%d bytes)", miniShift, mz));
  ctx.Add(root, "num_dir_sectors", "u32le", 40, 4, u32(40));
  ctx.Add(root, "num_fat_sectors", "u32le", 44, 4, u32(44));
  ctx.Add(root, "first_dir_sector", "u32le", 48, 4, u32(48));
  ctx.Add(root, "mini_stream_cutoff", "u32le", 56, 4, u32(56));
  ctx.Add(root, "first_minifat_sector", "u32le", 60, 4, u32(60));
  ctx.Add(root, "num_minifat_sectors", "u32le", 64, 4, u32(64));
  ctx.Add(root, "first_difat_sector", "u32le", 68, 4, u32(68));
  ctx.Add(root, "num_difat_sectors", "u32le", 72, 4, u32(72));
  // Sector n starts at (n + 1) x Z; the sector number wraps at 2^32 first.
  const uint64_t sector = uint64_t(uint32_t(LE32(h, 48) + 1u));
  uint64_t d = 0;
  // A product that overflows or exceeds int64_t leaves the directory out, while the header fields
  // are still returned.
  if (!__builtin_mul_overflow(sector, zu, &d) && d <= uint64_t(INT64_MAX)) {
    if (auto dir = cfbDirectory(ctx, int64_t(d), z, size)) root.Children.push_back(std::move(*dir));
  }
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
