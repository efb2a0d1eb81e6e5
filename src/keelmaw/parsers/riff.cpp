// RIFF: the chunk walk with lists nested up to depth 16, and the AVI main
// header and WAVE format chunks decoded.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

// Reads the 12-byte file header and then walks the chunks inside it, descending into lists by
// recursion. ParseRIFF sets the outer bound, and riffChunks passes a narrower one to each nested
// list, so children cannot start outside their parent. Lists at the depth limit keep their node
// but get no children.
constexpr int kMaxRIFFDepth = 16;

// Codes are compared as four characters, so the trailing space in AVI is part of the key.
std::string_view RIFFTypeName(std::string_view code) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"WAVE", "audio/wav"},       {"AVI ", "video/avi"},       {"WEBP", "image/webp"},
      {"RMID", "MIDI"},            {"INFO", "metadata"},        {"ANI ", "animated cursor"},
      {"hdrl", "header list"},     {"strl", "stream list"},     {"movi", "movie data"}};
  for (auto [c, n] : kNames)
    if (c == code) return n;
  return "?";
}

}  // namespace

namespace detail {

std::string wavFormat(uint16_t tag) {
  std::string_view name;
  switch (tag) {
    case 1: name = "PCM"; break;
    case 2: name = "ADPCM"; break;
    case 3: name = "IEEE float"; break;
    case 6: name = "A-law"; break;
    case 7: name = "mu-law"; break;
    case 65534: name = "extensible"; break;
    default: return Sprintf("%d", tag);
  }
  return Sprintf("%d (%s)", tag, name);
}

// Covers the range from s up to z. A chunk needs 8 bytes for its header, and end is then at least
// s + 8, so the loop moves forward even when len is 0.
std::vector<Field> riffChunks(Ctx& ctx, int64_t s, int64_t z, int depth) {
  std::vector<Field> out;
  if (depth >= kMaxRIFFDepth) return out;
  while (s <= z - 8 && !ctx.Full()) {
    auto hv = ctx.r.View(s, 8);
    if (!hv || hv->size() < 8) break;
    const std::string id = Text(hv->first(4));
    const int64_t len = LE32(*hv, 4);
    std::string name = id;
    while (!name.empty() && name.back() == ' ') name.pop_back();
    Field node = ctx.Node(std::move(name), "chunk", s, len + 8, Sprintf("length=%d", len));
    // A length that runs past the parent is cut here for the walk, while the node keeps the
    // declared length.
    const int64_t end = std::min(z, s + 8 + len);
    if (id == "avih") {
      auto v = ctx.r.View(s + 8, std::min<int64_t>(len, 40));
      // total_frames ends at byte 20 of the data, so a shorter chunk gets no decoded fields.
      if (v && v->size() >= 20) {
        const auto& b = *v;
        ctx.Add(node, "microsec_per_frame", "u32le", s + 8, 4, Sprintf("%d", LE32(b, 0)));
        ctx.Add(node, "max_bytes_per_sec", "u32le", s + 12, 4, Sprintf("%d", LE32(b, 4)));
        ctx.Add(node, "total_frames", "u32le", s + 24, 4, Sprintf("%d", LE32(b, 16)));
      }
    } else if (id == "fmt ") {
      // The common 16 bytes are enough; longer format chunks have their extra part ignored.
      auto v = ctx.r.View(s + 8, std::min<int64_t>(len, 16));
      if (v && v->size() == 16) {
        const auto& b = *v;
        const uint16_t fmt = LE16(b, 0), ch = LE16(b, 2), align = LE16(b, 12), bits = LE16(b, 14);
        const uint32_t rate = LE32(b, 4), byteRate = LE32(b, 8);
        ctx.Add(node, "audio_format", "u16le", s + 8, 2, wavFormat(fmt));
        ctx.Add(node, "channels", "u16le", s + 10, 2, Sprintf("%d", ch));
        ctx.Add(node, "sample_rate", "u32le", s + 12, 4, Sprintf("%d Hz", rate));
        ctx.Add(node, "byte_rate", "u32le", s + 16, 4, Sprintf("%d", byteRate));
        ctx.Add(node, "block_align", "u16le", s + 20, 2, Sprintf("%d", align));
        ctx.Add(node, "bits_per_sample", "u16le", s + 22, 2, Sprintf("%d", bits));
      }
    } else if ((id == "LIST" || id == "RIFF") && len >= 4) {
      node.Type = "list";
      auto tv = ctx.r.View(s + 8, 4);
      const std::string type = tv ? Text(*tv) : std::string();
      node.Value = Sprintf("type=%s (%s)", type, type.size() == 4 ? RIFFTypeName(type) : std::string_view("?"));
      // The children start after the 8-byte header and the 4-byte list type.
      node.Children = riffChunks(ctx, s + 12, end, depth + 1);
    }
    out.push_back(std::move(node));
    // Chunks are padded to an even length, and the pad byte is not in len. With s = 12 and len =
    // 5, end is 25 and the next chunk starts at 26.
    s = end + (len & 1);
  }
  return out;
}

}  // namespace detail

ParseResult ParseRIFF(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  if (size < 12) return NoTree(Error("too short"));
  auto hv = ctx.r.Range(0, 12);
  if (!hv) return NoTree(std::move(hv.error()));
  const int64_t r = LE32(*hv, 4);
  const std::string form = Text(std::span<const uint8_t>(*hv).subspan(8, 4));
  Field root = ctx.Node("RIFF", "container", 0, r + 8, Sprintf("form=%s (%s)", form, RIFFTypeName(form)));
  // The declared size leaves out the first 8 bytes, so r + 8 is the full extent, capped at the
  // real file size.
  root.Children = riffChunks(ctx, 12, std::min(size, r + 8), 0);
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
