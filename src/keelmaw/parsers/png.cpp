// PNG: the signature and the chunk walk up to IEND. CRCs are not checked.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

// Walks the chunks one after another from offset 8, using each stored length to find the next. The
// walk ends after IEND, when fewer than 8 bytes remain, or when ctx is full; a failed header read
// returns the chunks so far as a partial tree.
ParseResult ParsePNG(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  Field root = ctx.Node("PNG", "container", 0, 8, "");
  auto sig = ctx.r.View(0, 8);
  if (!sig) return NoTree(std::move(sig.error()));
  ctx.Add(root, "signature", "bytes", 0, 8, HexPairs(*sig));

  int64_t p = 8;
  while (p <= size - 8 && !ctx.Full()) {
    auto h = ctx.r.View(p, 8);
    if (!h) {
      root.Length = p;
      return Finish(ctx, Partial(std::move(root), std::move(h.error())));
    }
    if (h->size() < 8) break;
    // Held in 64 bits so that adding 12, for length, type and CRC, cannot wrap even at 0xFFFFFFFF.
    const int64_t len = BE32(*h, 0);
    const std::string type = Text(h->subspan(4, 4));
    Field chunk = ctx.Node(Sprintf("%s@0x%x", type, p), "chunk", p, len + 12, Sprintf("length=%d", len));
    ctx.Add(chunk, "length", "u32be", p, 4, Sprintf("%d", len));
    ctx.Add(chunk, "type", "ascii", p + 4, 4, type);
    ctx.Add(chunk, "data", "bytes", p + 8, len, Sprintf("%d bytes", len));
    ctx.Add(chunk, "crc", "u32be", p + 8 + len, 4, "crc32");
    root.Children.push_back(std::move(chunk));
    p = SatAdd(p, len + 12);
    if (type == "IEND") break;
  }
  root.Length = p;
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
