// GIF: the logical screen, the global colour table and the block walk.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace detail {

// Walks a GIF from its 13-byte header through the optional colour table and then block by block,
// naming and measuring blocks without decoding pixels. ParseGIF keeps the position and hands it to
// the extension or image parser, which returns the next position, a node if it got far enough, and
// perhaps an error. Both lean on the sub-block walk to find where their data ends. An error keeps
// the tree built so far, and each exit with a tree sets the root's length to the position reached.
std::string gifExtensionName(uint8_t label) {
  switch (label) {
    case 0x01: return "plainTextExtension";
    case 0xF9: return "graphicControlExtension";
    case 0xFE: return "commentExtension";
    case 0xFF: return "applicationExtension";
    default: return Sprintf("extension%02x", label);
  }
}

// Reads only the length bytes of the chain between s and z. The bytes 02 AA BB 00 at 100 give
// count 1 and end 104, so the closing zero is part of the range but not of the count.
SubBlocks skipGIFSubBlocks(Ctx& ctx, int64_t s, int64_t z) {
  SubBlocks out;
  while (s < z) {
    auto b = ctx.r.View(s, 1);
    if (!b || b->empty()) {
      out.end = s;
      out.err = Error("short gif sub-block");
      return out;
    }
    const int64_t n = (*b)[0];
    if (n == 0) {
      out.end = s + 1;
      return out;
    }
    const int64_t next = s + n + 1;
    if (next > z) {
      // Only the length byte is counted as covered, as its data would run past z.
      out.end = s + 1;
      out.err = Error("gif sub-block exceeds file");
      return out;
    }
    ++out.count;
    s = next;
  }
  out.end = s;
  out.err = Error("unterminated gif sub-block chain");
  return out;
}

GIFBlock parseGIFExtension(Ctx& ctx, int64_t a, int64_t size) {
  GIFBlock out;
  auto h = ctx.r.View(a, 2);
  if (!h || h->size() < 2) {
    out.node = ctx.Node("extension", "block", a, 0, "");
    out.next = a;
    out.err = Error("short gif extension");
    return out;
  }
  // Copied now, since the walk below calls View again and may replace the window h points into.
  const uint8_t label = (*h)[1];
  SubBlocks sb = skipGIFSubBlocks(ctx, a + 2, size);
  Field node = ctx.Node(gifExtensionName(label), "extension", a, sb.end - a,
                        Sprintf("label=0x%02x subBlocks=%d", label, sb.count));
  ctx.Add(node, "introducer", "u8", a, 1, "0x21");
  ctx.Add(node, "label", "u8", a + 1, 1, Sprintf("0x%02x", label));
  out.node = std::move(node);
  out.next = sb.end;
  // A broken chain still delivers its node; the error goes along for ParseGIF to report.
  out.err = std::move(sb.err);
  return out;
}

GIFBlock parseGIFImage(Ctx& ctx, int64_t a, int64_t size) {
  GIFBlock out;
  auto h = ctx.r.View(a, 10);
  if (!h || h->size() < 10) {
    out.node = ctx.Node("image", "image", a, 0, "");
    out.next = a;
    out.err = Error("short gif image descriptor");
    return out;
  }
  const uint16_t left = LE16(*h, 1), top = LE16(*h, 3), width = LE16(*h, 5), height = LE16(*h, 7);
  const uint8_t q = (*h)[9];
  // The low three bits give the table size as a power of two: 0x81 means 1 << 2, or 4 entries of 3
  // bytes, so r is a + 22.
  const int64_t m = (q & 0x80) ? int64_t(1) << ((q & 7) + 1) : 0;
  const int64_t r = a + 10 + 3 * m;
  // Set early so that the two exits below, which leave node empty, end the walk at the start of
  // this image.
  out.next = a;
  if (r >= size) {
    out.err = Error("gif image data missing");
    return out;
  }
  auto lzw = ctx.r.View(r, 1);
  if (!lzw || lzw->empty()) {
    out.err = Error("gif lzw minimum code size missing");
    return out;
  }
  const uint8_t code = (*lzw)[0];
  SubBlocks sb = skipGIFSubBlocks(ctx, r + 1, size);
  Field node = ctx.Node(Sprintf("image@0x%x", a), "image", a, sb.end - a,
                        Sprintf("%dx%d at %d,%d subBlocks=%d", width, height, left, top, sb.count));
  ctx.Add(node, "left", "u16le", a + 1, 2, Sprintf("%d", left));
  ctx.Add(node, "top", "u16le", a + 3, 2, Sprintf("%d", top));
  ctx.Add(node, "width", "u16le", a + 5, 2, Sprintf("%d", width));
  ctx.Add(node, "height", "u16le", a + 7, 2, Sprintf("%d", height));
  ctx.Add(node, "packed", "u8", a + 9, 1, Sprintf("lctEntries=%d interlace=%v", m, (q & 0x40) != 0));
  ctx.Add(node, "lzwMinimumCodeSize", "u8", r, 1, Sprintf("%d", code));
  // Covers the length bytes and the closing zero as well as the data.
  ctx.Add(node, "imageData", "subblocks", r + 1, sb.end - r - 1, Sprintf("%d sub-blocks", sb.count));
  if (m > 0) ctx.Add(node, "localColorTable", "palette", a + 10, 3 * m, Sprintf("%d RGB entries", m));
  out.node = std::move(node);
  out.next = sb.end;
  out.err = std::move(sb.err);
  return out;
}

}  // namespace detail

ParseResult ParseGIF(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  if (size < 13) return NoTree(Error("gif too short"));
  auto hv = ctx.r.Range(0, 13);
  if (!hv) return NoTree(std::move(hv.error()));
  const Bytes& h = *hv;
  const std::string sig = Text(std::span<const uint8_t>(h).first(6));
  if (sig != "GIF87a" && sig != "GIF89a") return NoTree(Error("bad gif signature"));
  const uint16_t w = LE16(h, 6), ht = LE16(h, 8);
  const uint8_t p = h[10];
  const int64_t n = (p & 0x80) ? int64_t(1) << ((p & 7) + 1) : 0;

  Field root = ctx.Node("GIF", "container", 0, 0, Sprintf("%s %dx%d", sig, w, ht));
  ctx.Add(root, "signature", "ascii", 0, 6, sig);
  ctx.Add(root, "width", "u16le", 6, 2, Sprintf("%d", w));
  ctx.Add(root, "height", "u16le", 8, 2, Sprintf("%d", ht));
  ctx.Add(root, "packed", "u8", 10, 1,
          Sprintf("gct=%v colorRes=%d sort=%v entries=%d", (p & 0x80) != 0, ((p >> 4) & 7) + 1, (p & 0x08) != 0, n));
  ctx.Add(root, "backgroundColorIndex", "u8", 11, 1, Sprintf("%d", h[11]));
  ctx.Add(root, "pixelAspectRatio", "u8", 12, 1, Sprintf("%d", h[12]));

  int64_t a = 13;
  if (n > 0) {
    // With the largest n, 256, the table ends at 781. On failure a is still 13, so the root's
    // length covers just the header.
    if (13 + 3 * n > size) {
      root.Length = a;
      return Finish(ctx, Partial(std::move(root), Error("gif global colour table exceeds file")));
    }
    ctx.Add(root, "globalColorTable", "palette", 13, 3 * n, Sprintf("%d RGB entries", n));
    a = 13 + 3 * n;
  }

  // Running out of document without a trailer is not reported as an error; the result is then an
  // ordinary Tree.
  while (a < size && !ctx.Full()) {
    auto b = ctx.r.View(a, 1);
    if (!b || b->empty()) break;
    const uint8_t kind = (*b)[0];
    if (kind == 0x21 || kind == 0x2C) {
      GIFBlock blk = kind == 0x21 ? parseGIFExtension(ctx, a, size) : parseGIFImage(ctx, a, size);
      if (blk.node) root.Children.push_back(std::move(*blk.node));
      a = blk.next;
      if (blk.err) {
        root.Length = a;
        return Finish(ctx, Partial(std::move(root), std::move(*blk.err)));
      }
      continue;
    }
    if (kind == 0x3B) {
      ctx.Add(root, "trailer", "byte", a, 1, "0x3b");
      a += 1;
      break;
    }
    // The byte gets a node, yet the root's length stops before it.
    ctx.Add(root, "unknown", "byte", a, 1, Sprintf("0x%02x", kind));
    root.Length = a;
    return Finish(ctx, Partial(std::move(root), Errorf("unknown gif block 0x%02x at 0x%x", kind, a)));
  }
  root.Length = a;
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
