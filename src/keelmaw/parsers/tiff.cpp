// TIFF: the header and the IFD chain (at most 64 IFDs, 4096 entries each).
// Visited offsets are not remembered: a chain that cycles ends at the cap.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {
constexpr int kMaxIFDs = 64;
constexpr uint32_t kMaxIFDEntries = 4096;
}  // namespace

namespace detail {

std::string tiffType(uint16_t t) {
  static const char* kNames[] = {nullptr, "BYTE",  "ASCII",  "SHORT",     "LONG",  "RATIONAL", "SBYTE",
                                 "UNDEFINED", "SSHORT", "SLONG", "SRATIONAL", "FLOAT", "DOUBLE"};
  // Slot 0 is a null pointer and must not reach std::string, hence the lower bound. Codes outside
  // the table keep their number: 13 gives "type13".
  if (t >= 1 && t <= 12) return kNames[t];
  return Sprintf("type%d", t);
}

// An unlisted tag gives an empty name. ParseTIFF prints the number in front of it, so the entry
// can still be identified.
std::string tiffTag(uint16_t tag) {
  switch (tag) {
    case 256: return "ImageWidth";
    case 257: return "ImageLength";
    case 258: return "BitsPerSample";
    case 259: return "Compression";
    case 262: return "PhotometricInterpretation";
    case 271: return "Make";
    case 272: return "Model";
    case 273: return "StripOffsets";
    case 274: return "Orientation";
    case 277: return "SamplesPerPixel";
    case 278: return "RowsPerStrip";
    case 279: return "StripByteCounts";
    case 282: return "XResolution";
    case 283: return "YResolution";
    case 296: return "ResolutionUnit";
    case 305: return "Software";
    case 306: return "DateTime";
    case 315: return "Artist";
    case 34665: return "ExifIFD";
    case 34853: return "GPSIFD";
    default: return "";
  }
}

}  // namespace detail

ParseResult ParseTIFF(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  // Asking for no more than the file holds lets a short file end in the "too short" error below.
  auto hv = ctx.r.Range(0, std::min<int64_t>(size, 8));
  if (!hv || hv->size() < 8) return NoTree(Error("tiff too short"));
  const Bytes& h = *hv;
  // The first two bytes fix the byte order for every later number, which is why u16 and u32
  // capture this flag.
  bool big;
  if (h[0] == 'I' && h[1] == 'I') {
    big = false;
  } else if (h[0] == 'M' && h[1] == 'M') {
    big = true;
  } else {
    return NoTree(Error("not TIFF"));
  }
  auto u16 = [big](std::span<const uint8_t> b, size_t at) { return big ? BE16(b, at) : LE16(b, at); };
  auto u32 = [big](std::span<const uint8_t> b, size_t at) { return big ? BE32(b, at) : LE32(b, at); };
  // The magic is read in the file's own order: 2A 00 after "II" and 00 2A after "MM" both give 42.
  if (u16(h, 2) != 42) return NoTree(Error("bad TIFF magic"));
  const char* order = big ? "big-endian" : "little-endian";
  Field root = ctx.Node("TIFF", "container", 0, size, order);
  ctx.Add(root, "byte_order", "ascii", 0, 2, order);
  ctx.Add(root, "magic", "u16", 2, 2, "42");
  const uint32_t first = u32(h, 4);
  ctx.Add(root, "first_ifd", "u32", 4, 4, Sprintf("0x%x", first));

  int64_t o = first;
  // Offsets count from the start of the file, and 0 marks the end of the chain. A first offset of
  // 0 therefore gives a tree with the header fields alone, not an error.
  for (int i = 0; i < kMaxIFDs && o != 0 && o <= size - 2 && !ctx.Full(); ++i) {
    auto cv = ctx.r.View(o, 2);
    if (!cv || cv->size() < 2) break;
    const uint32_t n = u16(*cv, 0);
    // A directory is a 2-byte count, 12 bytes an entry and a 4-byte link to the next one: 3
    // entries take 42 bytes.
    Field ifd = ctx.Node(Sprintf("IFD[%d]", i), "directory", o, 12 * int64_t(n) + 6, Sprintf("%d entries", n));
    // The cap limits only the entries listed; the node's length and the position of the link below
    // still use the full n.
    for (uint32_t j = 0; j < n && j < kMaxIFDEntries && !ctx.Full(); ++j) {
      const int64_t at = o + 2 + 12 * int64_t(j);
      auto ev = ctx.r.View(at, 12);
      // This leaves the entry loop only, so the directory is kept with the entries read so far.
      if (!ev || ev->size() < 12) break;
      const auto& e = *ev;
      const uint16_t tag = u16(e, 0), type = u16(e, 2);
      // The last four bytes hold the value itself when it fits and otherwise its offset in the
      // file. They are shown as one number in both cases, and the offset is not followed.
      const uint32_t count = u32(e, 4), value = u32(e, 8);
      ifd.Children.push_back(ctx.Node(Sprintf("tag 0x%04x %s", tag, tiffTag(tag)), "ifd_entry", at, 12,
                                      Sprintf("type=%s count=%d value=%d", tiffType(type), count, value)));
    }
    root.Children.push_back(std::move(ifd));
    // The link follows all n entries, including those beyond the cap.
    auto nv = ctx.r.View(o + 2 + 12 * int64_t(n), 4);
    if (!nv || nv->size() < 4) break;
    o = u32(*nv, 0);
  }
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
