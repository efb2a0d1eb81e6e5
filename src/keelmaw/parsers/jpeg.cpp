// JPEG: the marker walk from SOI to EOI, skipping entropy-coded data after SOS.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace detail {

std::string jpegMarkerName(uint8_t m) {
  switch (m) {
    case 0xC4: return "DHT";
    case 0xD8: return "SOI";
    case 0xD9: return "EOI";
    case 0xDA: return "SOS";
    case 0xDB: return "DQT";
    case 0xE0: return "APP0";
    case 0xE1: return "APP1";
    case 0xFE: return "COM";
    default: break;
  }
  if (m >= 0xC0 && m <= 0xCF) return Sprintf("SOF%d", m - 0xC0);
  if (m >= 0xE2 && m <= 0xEF) return Sprintf("APP%d", m - 0xE0);
  return Sprintf("MRK%02x", m);
}

}  // namespace detail

namespace {

// The scan after SOS: the offset of the FF that starts the next marker, or
// none when the data ends first (or a read fails), with i left where it
// stopped. Reads go in large windows; the outcome is that of a byte-by-byte
// walk.
bool SkipEntropy(Ctx& ctx, int64_t& i) {
  constexpr int64_t kStep = 65536;
  const int64_t size = ctx.r.Size();
  while (i < size) {
    auto v = ctx.r.View(i, kStep);
    if (!v || v->empty()) return false;
    Bytes buf(v->begin(), v->end());
    for (size_t j = 0; j < buf.size(); ++j) {
      if (buf[j] != 0xFF) continue;
      uint8_t next;
      if (j + 1 < buf.size()) {
        next = buf[j + 1];
      } else {
        auto b = ctx.r.View(i + int64_t(j) + 1, 1);
        if (!b || b->empty()) {
          i += int64_t(j);
          return false;
        }
        next = (*b)[0];
      }
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) continue;
      i += int64_t(j);
      return true;
    }
    i += int64_t(buf.size());
  }
  return false;
}

}  // namespace

ParseResult ParseJPEG(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  Field root = ctx.Node("JPEG", "container", 0, 0, "");
  int64_t i = 0;
  while (i < size && !ctx.Full()) {
    auto h = ctx.r.View(i, 2);
    if (!h || h->size() < 2) break;
    if ((*h)[0] != 0xFF) {
      root.Length = i;
      return Finish(ctx, Partial(std::move(root), Error("lost sync")));
    }
    const uint8_t m = (*h)[1];
    Field node = ctx.Node(jpegMarkerName(m), "marker", i, 2, Sprintf("0x%02x", m));
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD9)) {
      root.Children.push_back(std::move(node));
      i += 2;
      if (m == 0xD9) break;
      continue;
    }
    auto lb = ctx.r.View(i + 2, 2);
    if (!lb || lb->size() < 2) {
      i += 2;
      break;
    }
    const int64_t len = BE16(*lb, 0);
    node.Length = len + 2;
    ctx.Add(node, "length", "u16be", i + 2, 2, Sprintf("%d", len));
    ctx.Add(node, "data", "bytes", i + 4, len - 2, Sprintf("%d bytes", len - 2));
    root.Children.push_back(std::move(node));
    i += len + 2;
    if (m == 0xDA && !SkipEntropy(ctx, i)) break;
  }
  root.Length = i;
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
