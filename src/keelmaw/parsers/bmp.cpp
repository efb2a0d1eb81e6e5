// BMP: the file header, the DIB header's common fields and the pixel data.
#include <algorithm>

#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

// The header's own size field is what tells the variants apart, so a size not listed here shows as
// unknown.
std::string_view DIBName(uint32_t h) {
  switch (h) {
    case 12: return "BITMAPCOREHEADER";
    case 40: return "BITMAPINFOHEADER";
    case 52: return "BITMAPV2INFOHEADER";
    case 56: return "BITMAPV3INFOHEADER";
    case 108: return "BITMAPV4HEADER";
    case 124: return "BITMAPV5HEADER";
    default: return "unknown";
  }
}

std::string_view CompressionName(uint32_t c) {
  switch (c) {
    case 0: return "BI_RGB";
    case 1: return "BI_RLE8";
    case 2: return "BI_RLE4";
    case 3: return "BI_BITFIELDS";
    case 4: return "BI_JPEG";
    case 5: return "BI_PNG";
    default: return "unknown";
  }
}

}  // namespace

ParseResult ParseBMP(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  // 26 bytes hold the 14-byte file header and the smallest DIB header, of 12.
  if (size < 26) return NoTree(Error("bmp too short"));
  // 138 is 14 plus 124, the largest DIB header named above, so one read covers every field shown.
  auto hv = ctx.r.Range(0, std::min<int64_t>(size, 138));
  if (!hv) return NoTree(std::move(hv.error()));
  const Bytes& h = *hv;
  if (h.size() < 26) return NoTree(Error("bmp too short"));
  if (h[0] != 'B' || h[1] != 'M') return NoTree(Error("bad bmp signature"));
  const uint32_t f = LE32(h, 2), d = LE32(h, 10), dib = LE32(h, 14);

  // The root's length is the size the header declares, which can differ from the size of the
  // document.
  Field root = ctx.Node("BMP", "container", 0, f, Sprintf("fileSize=%d pixelOffset=0x%x dib=%s", f, d, DIBName(dib)));
  ctx.Add(root, "signature", "ascii", 0, 2, "BM");
  ctx.Add(root, "fileSize", "u32le", 2, 4, Sprintf("%d", f));
  ctx.Add(root, "pixelDataOffset", "u32le", 10, 4, Sprintf("0x%x", d));
  ctx.Add(root, "dibHeaderSize", "u32le", 14, 4, Sprintf("%d (%s)", dib, DIBName(dib)));
  // The core header has 16-bit dimensions, and its last field ends at byte 26, already ensured
  // above.
  if (dib == 12) {
    ctx.Add(root, "width", "u16le", 18, 2, Sprintf("%d", LE16(h, 18)));
    ctx.Add(root, "height", "u16le", 20, 2, Sprintf("%d", LE16(h, 20)));
    ctx.Add(root, "planes", "u16le", 22, 2, Sprintf("%d", LE16(h, 22)));
    ctx.Add(root, "bitsPerPixel", "u16le", 24, 2, Sprintf("%d", LE16(h, 24)));
  } else if (dib >= 40 && h.size() >= 54) {
    // The 54 bytes required here are 14 plus the 40 that the larger headers share, so one set of
    // offsets serves them. Other header sizes, or a shorter file, show just the common fields.
    const uint32_t comp = LE32(h, 30);
    ctx.Add(root, "width", "i32le", 18, 4, Sprintf("%d", int32_t(LE32(h, 18))));
    // The height is signed because a negative one marks rows stored top down: 0xFFFFFF9C shows as
    // -100.
    ctx.Add(root, "height", "i32le", 22, 4, Sprintf("%d", int32_t(LE32(h, 22))));
    ctx.Add(root, "planes", "u16le", 26, 2, Sprintf("%d", LE16(h, 26)));
    ctx.Add(root, "bitsPerPixel", "u16le", 28, 2, Sprintf("%d", LE16(h, 28)));
    ctx.Add(root, "compression", "u32le", 30, 4, Sprintf("%d (%s)", comp, CompressionName(comp)));
    ctx.Add(root, "imageSize", "u32le", 34, 4, Sprintf("%d", LE32(h, 34)));
    ctx.Add(root, "xPixelsPerMeter", "i32le", 38, 4, Sprintf("%d", int32_t(LE32(h, 38))));
    ctx.Add(root, "yPixelsPerMeter", "i32le", 42, 4, Sprintf("%d", int32_t(LE32(h, 42))));
    ctx.Add(root, "coloursUsed", "u32le", 46, 4, Sprintf("%d", LE32(h, 46)));
  }
  // The pixel data is taken to run to the end of the document: an offset of 54 in 1000 bytes gives
  // 946. An offset at or past the end adds no field.
  if (int64_t(d) < size) ctx.Add(root, "pixelData", "bytes", d, size - d, Sprintf("%d bytes", size - d));
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
