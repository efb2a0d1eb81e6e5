// PCAPNG: the block walk (at most 100000 blocks) in the first section's byte
// order. Options and packet data are not decoded.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

constexpr int kMaxBlocks = 100000;

std::string_view BlockName(uint32_t t) {
  switch (t) {
    case 1: return "InterfaceDescription";
    case 3: return "SimplePacket";
    case 4: return "NameResolution";
    case 5: return "InterfaceStatistics";
    case 6: return "EnhancedPacket";
    case 0x0A0D0D0A: return "SectionHeader";
    default: return "block";
  }
}

}  // namespace

ParseResult ParsePCAPNG(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  auto hv = ctx.r.Range(0, std::min<int64_t>(size, 12));
  if (!hv || hv->size() < 12) return NoTree(Error("pcapng too short"));
  const Bytes& h = *hv;
  if (BE32(h, 0) != 0x0A0D0D0A) return NoTree(Error("not pcapng"));
  bool big;
  if (BE32(h, 8) == 0x4D3C2B1A) {
    big = false;
  } else if (BE32(h, 8) == 0x1A2B3C4D) {
    big = true;
  } else {
    return NoTree(Error("bad pcapng byte-order magic"));
  }
  Field root = ctx.Node("PCAPNG", "container", 0, size, "");
  int64_t b = 0;
  for (int i = 0; i < kMaxBlocks && b <= size - 12 && !ctx.Full(); ++i) {
    auto v = ctx.r.View(b, 12);
    if (!v || v->size() < 12) break;
    const uint32_t type = big ? BE32(*v, 0) : LE32(*v, 0);
    const uint32_t len = big ? BE32(*v, 4) : LE32(*v, 4);
    if (len < 12 || b + int64_t(len) > size) break;
    root.Children.push_back(ctx.Node(Sprintf("block[%d] %s", i, BlockName(type)), "block", b, len,
                                     Sprintf("type=0x%08x length=%d", type, len)));
    b += len;
  }
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
