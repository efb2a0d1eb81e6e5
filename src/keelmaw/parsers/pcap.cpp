// PCAP: the global header and up to 100000 record headers. Packets are not
// decoded.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {
constexpr int kMaxRecords = 100000;
}

namespace detail {

std::string pcapLinkType(uint32_t v) {
  switch (v) {
    case 0: return "NULL";
    case 1: return "ETHERNET";
    case 6: return "TOKEN_RING";
    case 9: return "PPP";
    case 101: return "RAW";
    case 105: return "IEEE802_11";
    case 113: return "LINUX_SLL";
    case 127: return "IEEE802_11_RADIOTAP";
    case 228: return "IPV4";
    case 229: return "IPV6";
    case 276: return "LINUX_SLL2";
    default: return Sprintf("linktype%d", v);
  }
}

}  // namespace detail

ParseResult ParsePCAP(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  auto hv = ctx.r.Range(0, std::min<int64_t>(size, 24));
  if (!hv || hv->size() < 24) return NoTree(Error("pcap too short"));
  const Bytes& h = *hv;
  const uint32_t m = BE32(h, 0);
  bool big, nano;
  switch (m) {
    case 0xD4C3B2A1: big = false, nano = false; break;
    case 0xA1B2C3D4: big = true, nano = false; break;
    case 0x4D3CB2A1: big = false, nano = true; break;
    case 0xA1B23C4D: big = true, nano = true; break;
    default: return NoTree(Error("not pcap"));
  }
  auto u16 = [big](std::span<const uint8_t> b, size_t at) { return big ? BE16(b, at) : LE16(b, at); };
  auto u32 = [big](std::span<const uint8_t> b, size_t at) { return big ? BE32(b, at) : LE32(b, at); };
  const char* res = nano ? "nanosecond" : "microsecond";
  const uint32_t link = u32(h, 20);
  Field root = ctx.Node("PCAP", "container", 0, size, Sprintf("%s, %s", res, pcapLinkType(link)));
  ctx.Add(root, "magic", "u32", 0, 4, Sprintf("0x%08x (%s)", LE32(h, 0), res));
  ctx.Add(root, "version", "u16", 4, 4, Sprintf("%d.%d", u16(h, 4), u16(h, 6)));
  ctx.Add(root, "thiszone", "i32", 8, 4, Sprintf("%d", int32_t(u32(h, 8))));
  ctx.Add(root, "sigfigs", "u32", 12, 4, Sprintf("%d", u32(h, 12)));
  ctx.Add(root, "snaplen", "u32", 16, 4, Sprintf("%d", u32(h, 16)));
  ctx.Add(root, "linktype", "u32", 20, 4, Sprintf("%d (%s)", link, pcapLinkType(link)));
  int64_t r = 24;
  for (int i = 0; i < kMaxRecords && r <= size - 16 && !ctx.Full(); ++i) {
    auto v = ctx.r.View(r, 16);
    if (!v || v->size() < 16) break;
    const uint32_t sec = u32(*v, 0), frac = u32(*v, 4), incl = u32(*v, 8), orig = u32(*v, 12);
    root.Children.push_back(ctx.Node(Sprintf("packet[%d]", i), "record", r, int64_t(incl) + 16,
                                     Sprintf("ts=%d.%06d incl=%d orig=%d", sec, frac, incl, orig)));
    r += int64_t(incl) + 16;
  }
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
