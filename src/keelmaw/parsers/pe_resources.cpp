// The PE resource tree: directories by type, name and language, their data
// entries, and a decoding of each payload chosen by the resource type.
// Never an error: every problem ends a walk or leaves a node out.
#include <algorithm>

#include "core/strings.hpp"
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

// Walks the resource tree from its root directory to the payloads and turns them into nested
// fields. parsePEResources maps the root to a file offset and sets up a Walk, which the directory,
// name and data entry functions share. Each directory entry leads either to another directory or
// to a data entry, and the path of labels built on the way down decides how a payload is decoded.
// The decoders below the walk take raw bytes and a file offset, so they need no Walk state.
constexpr int kMaxResourceDepth = 8;
constexpr uint32_t kMaxResourceEntries = 1024;
constexpr uint32_t kMaxPayload = 16u << 20;
// Counted in bytes of UTF-8 text after decoding and trimming, not in bytes of the resource.
constexpr size_t kPreviewBytes = 512;

struct Walk {
  Ctx& ctx;
  const Sections& secs;
  // File offset of the root directory. Name, directory and data entry offsets count from here, and
  // the sums wrap at 32 bits.
  uint32_t base;
  std::set<uint32_t> onPath;
};

// A set high bit means the low 31 bits locate a counted UTF-16 string; a length of 0, a length
// above 512 or a short read falls back to name@0x. Otherwise the low 16 bits are an id, whose
// meaning depends on the level: type at depth 0, language at depth 2, a plain number elsewhere.
std::string peResourceName(Walk& w, uint32_t nameField, int depth) {
  if (nameField & 0x80000000u) {
    const uint32_t rel = nameField & 0x7FFFFFFFu;
    const int64_t at = uint32_t(w.base + rel);
    auto cv = w.ctx.r.View(at, 2);
    if (cv && cv->size() == 2) {
      const uint16_t count = LE16(*cv, 0);
      if (count >= 1 && count <= 512) {
        auto sv = w.ctx.r.View(at + 2, 2 * int64_t(count));
        if (sv && sv->size() == 2 * size_t(count)) return decodeUTF16LE(*sv);
      }
    }
    return Sprintf("name@0x%x", rel);
  }
  const uint16_t id = uint16_t(nameField);
  if (depth == 0) return peResourceTypeName(id);
  if (depth == 2) return peLanguageName(id);
  return Sprintf("#%d", id);
}

std::vector<Field> peResourcePayloadFields(Walk& w, int64_t p, uint32_t size, const std::string& path,
                                           uint32_t codepage) {
  std::vector<Field> out;
  Ctx& ctx = w.ctx;
  // The size comes from the file, so it is checked before the read; above 16 MiB the node records
  // the extent and nothing is decoded.
  if (size > kMaxPayload) {
    out.push_back(ctx.Node("payload", "resource_payload", p, size, "too large to decode"));
    return out;
  }
  auto bv = ctx.r.Range(p, size);
  if (!bv) return out;
  const Bytes& b = *bv;
  out.push_back(ctx.Node("payload", "resource_payload", p, size, Sprintf("%d bytes", size)));
  // The first path segment is the type. For RT_VERSION(16)/#1/en-US it is RT_VERSION(16), which is
  // why the tests below match a prefix and not the whole label.
  const std::string_view type = std::string_view(path).substr(0, path.find('/'));
  std::vector<Field> more;
  if (type.starts_with("RT_VERSION")) {
    more = decodePEVersionResource(ctx, b, p);
  } else if (type.starts_with("RT_STRING")) {
    more = decodePEStringTable(ctx, b, p);
  } else if (type.starts_with("RT_MANIFEST")) {
    more.push_back(ctx.Node("manifest", "manifest", p, size, peResourceTextPreview(b, codepage)));
  } else {
    std::string preview = peResourceTextPreview(b, codepage);
    // An empty preview means the data did not read as text, so binary payloads get no preview
    // node.
    if (!preview.empty()) more.push_back(ctx.Node("text_preview", "text", p, size, std::move(preview)));
  }
  for (Field& f : more) out.push_back(std::move(f));
  return out;
}

std::vector<Field> parsePEResourceDataEntry(Walk& w, uint32_t rel, const std::string& path) {
  std::vector<Field> out;
  const int64_t at = uint32_t(w.base + rel);
  auto v = w.ctx.r.View(at, 16);
  if (!v || v->size() < 16) return out;
  const uint32_t rva = LE32(*v, 0), size = LE32(*v, 4), codepage = LE32(*v, 8);
  // Unlike the offsets inside the tree, this is an RVA of the image and goes through the section
  // table, not through base.
  auto file = peRVAToOffset(w.secs, rva);
  std::string value = Sprintf("data_rva=0x%x size=%d codepage=%d", rva, size, codepage);
  if (file) value += Sprintf(" file=0x%x", *file);
  Field data = w.ctx.Node("data", "resource_data", at, 16, std::move(value));
  if (file && size != 0) data.Children = peResourcePayloadFields(w, *file, size, path, codepage);
  out.push_back(std::move(data));
  return out;
}

std::vector<Field> parsePEResourceDirectory(Walk& w, uint32_t rel, int depth, const std::string& path) {
  std::vector<Field> out;
  if (depth > kMaxResourceDepth || w.onPath.count(rel)) return out;
  // A directory is never walked inside itself: it stays on the path set
  // while its own walk runs.
  w.onPath.insert(rel);
  // Unmarks the directory on whichever return is taken, so siblings may share a subdirectory. The
  // guard is built after the check above, so a refused repeat cannot erase the mark its ancestor
  // still needs.
  struct Leave {
    Walk& w;
    uint32_t rel;
    ~Leave() { w.onPath.erase(rel); }
  } leave{w, rel};

  Ctx& ctx = w.ctx;
  const int64_t at = uint32_t(w.base + rel);
  auto hv = ctx.r.Range(at, 16);
  if (!hv || hv->size() < 16) return out;
  const Bytes& h = *hv;
  const uint32_t stamp = LE32(h, 4);
  const uint16_t major = LE16(h, 8), minor = LE16(h, 10), named = LE16(h, 12), ids = LE16(h, 14);
  out.push_back(ctx.Node(Sprintf("directory depth=%d", depth), "resource_directory_header", at, 16,
                         Sprintf("named=%d ids=%d timestamp=0x%x version=%d.%d", named, ids, stamp, major, minor)));
  // Two 16-bit counts can add up to 131070, so the sum is widened and capped. Named entries come
  // first in the table, but one loop handles both kinds.
  const uint32_t count = std::min<uint32_t>(uint32_t(named) + ids, kMaxResourceEntries);
  for (uint32_t i = 0; i < count && !ctx.Full(); ++i) {
    // Entries of 8 bytes follow the 16-byte header: entry 3 of the root lies at base + 16 + 24 =
    // base + 40.
    const int64_t eat = uint32_t(w.base + rel + 16 + 8 * i);
    auto ev = ctx.r.View(eat, 8);
    if (!ev || ev->size() < 8) break;
    const uint32_t nameField = LE32(*ev, 0), target = LE32(*ev, 4);
    const std::string label = peResourceName(w, nameField, depth);
    const std::string entryPath = path.empty() ? label : path + "/" + label;
    Field entry = ctx.Node(Sprintf("entry[%d] %s", i, label), "resource_entry", eat, 8,
                           Sprintf("name=0x%x target=0x%x path=%s", nameField, target, entryPath));
    // The high bit of the target tells a subdirectory from a data entry, whatever the depth.
    if (target & 0x80000000u) {
      entry.Children = parsePEResourceDirectory(w, target & 0x7FFFFFFFu, depth + 1, entryPath);
    } else {
      entry.Children = parsePEResourceDataEntry(w, target & 0x7FFFFFFFu, entryPath);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// Appends UTF-8. A trailing odd byte is dropped, and an unpaired surrogate becomes U+FFFD without
// consuming the unit after it.
void AppendUTF16(std::string& out, std::span<const uint8_t> b, bool big) {
  const size_t n = b.size() / 2;
  auto unit = [&](size_t i) -> uint32_t { return big ? BE16(b, 2 * i) : LE16(b, 2 * i); };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t lo = unit(i + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        AppendRune(out, char32_t(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendRune(out, char32_t(u));
  }
}

}  // namespace

namespace detail {

std::string peResourceTypeName(uint16_t id) {
  // The index is the type id, so the null gaps must stay; ids 0, 13, 15 and 18 print as plain
  // numbers.
  static const char* kNames[] = {nullptr,           "RT_CURSOR",       "RT_BITMAP",   "RT_ICON",       "RT_MENU",
                                 "RT_DIALOG",       "RT_STRING",       "RT_FONTDIR",  "RT_FONT",       "RT_ACCELERATOR",
                                 "RT_RCDATA",       "RT_MESSAGETABLE", "RT_GROUP_CURSOR", nullptr,     "RT_GROUP_ICON",
                                 nullptr,           "RT_VERSION",      "RT_DLGINCLUDE", nullptr,       "RT_PLUGPLAY",
                                 "RT_VXD",          "RT_ANICURSOR",    "RT_ANIICON",  "RT_HTML",       "RT_MANIFEST"};
  if (id < std::size(kNames) && kNames[id] != nullptr) return Sprintf("%s(%d)", kNames[id], id);
  return Sprintf("#%d", id);
}

std::string peLanguageName(uint16_t id) {
  switch (id) {
    case 0: return "LANG_NEUTRAL";
    case 1033: return "en-US";
    case 2057: return "en-GB";
    default: return Sprintf("lang-0x%04x", id);
  }
}

std::string decodeUTF16LE(std::span<const uint8_t> b) {
  std::string out;
  AppendUTF16(out, b, false);
  return out;
}

std::string decodeUTF16BE(std::span<const uint8_t> b) {
  std::string out;
  AppendUTF16(out, b, true);
  return out;
}

// Writes one character per 16-bit unit, with a space for anything outside printable ASCII. Words
// stay contiguous, so a plain substring search can find them.
std::string decodeUTF16LEASCII(std::span<const uint8_t> b) {
  std::string out(b.size() / 2, ' ');
  for (size_t i = 0; i < out.size(); ++i) {
    const uint16_t u = LE16(b, 2 * i);
    if (u >= 32 && u <= 126) out[i] = char(u);
  }
  return out;
}

// Drops NULs and trims before measuring, so padding does not use up the limit. A byte below tab in
// the part kept returns an empty string, which means not text.
std::string cleanResourcePreview(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\0') s.push_back(c);
  std::string t(TrimSpace(s));
  if (t.size() > kPreviewBytes) {
    t.resize(kPreviewBytes);
    t += "...";
  }
  for (char c : t)
    if (static_cast<unsigned char>(c) < 0x09) return {};
  return t;
}

// A byte order mark wins over the codepage, and codepage 1200, Windows' number for UTF-16LE, wins
// over the UTF-8 test. The order matters because ASCII text stored as UTF-16LE is also valid
// UTF-8, with NULs between the letters.
std::string peResourceTextPreview(std::span<const uint8_t> b, uint32_t codepage) {
  if (b.empty()) return {};
  if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xFE) return cleanResourcePreview(decodeUTF16LE(b.subspan(2)));
  if (b.size() >= 2 && b[0] == 0xFE && b[1] == 0xFF) return cleanResourcePreview(decodeUTF16BE(b.subspan(2)));
  if (codepage == 1200) return cleanResourcePreview(decodeUTF16LE(b));
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  if (IsValidUTF8(text)) return cleanResourcePreview(text);
  return {};
}

// A block holds 16 strings, each a 16-bit length in units followed by the text. Empty slots still
// take 2 bytes and a number, so string[5] is slot 5 even when earlier ones are empty.
std::vector<Field> decodePEStringTable(Ctx& ctx, std::span<const uint8_t> b, int64_t fileOff) {
  std::vector<Field> out;
  size_t pos = 0;
  for (int slot = 0; slot < 16; ++slot) {
    // pos never passes b.size(), because end is checked before it is stored, so this subtraction
    // cannot wrap.
    if (b.size() - pos < 2) break;
    const size_t count = LE16(b, pos);
    const size_t end = pos + 2 + 2 * count;
    if (end > b.size()) break;
    if (count > 0)
      out.push_back(ctx.Node(Sprintf("string[%d]", slot), "resource_string", fileOff + int64_t(pos) + 2,
                             2 * int64_t(count), decodeUTF16LE(b.subspan(pos + 2, 2 * count))));
    pos = end;
  }
  return out;
}

// Returns the key and the offset just past its terminator. Without a terminator the key is empty.
std::pair<std::string, size_t> readPEVersionKey(std::span<const uint8_t> b, size_t start) {
  size_t pos = start;
  while (pos + 2 <= b.size()) {
    if (b[pos] == 0 && b[pos + 1] == 0) return {decodeUTF16LE(b.subspan(start, pos - start)), pos + 2};
    pos += 2;
  }
  return {std::string(), pos};
}

std::vector<Field> decodePEVersionResource(Ctx& ctx, std::span<const uint8_t> b, int64_t fileOff) {
  std::vector<Field> out;
  if (b.size() < 6) return out;
  const int64_t n = int64_t(b.size());
  auto [key, k] = readPEVersionKey(b, 6);
  out.push_back(ctx.Node("version_info", "version_info", fileOff, n,
                         Sprintf("key=%s length=%d valueLength=%d type=%d", key, LE16(b, 0), LE16(b, 2), LE16(b, 4))));
  if (key == "VS_VERSION_INFO") {
    // The fixed block is aligned to 4 bytes. VS_VERSION_INFO starts at 6 and takes 30 bytes plus a
    // 2-byte terminator, so k = 38 and v = 40.
    const size_t v = (k + 3) / 4 * 4;
    if (v + 52 <= b.size() && LE32(b, v) == 0xFEEF04BDu) {
      // Each version is two words with two parts apiece: fms 0x000A0001 prints as 10.1.
      const uint32_t fms = LE32(b, v + 8), fls = LE32(b, v + 12), pms = LE32(b, v + 16), pls = LE32(b, v + 20);
      out.push_back(ctx.Node("fixed_file_info", "version_fixed", fileOff + int64_t(v), 52,
                             Sprintf("file=%d.%d.%d.%d product=%d.%d.%d.%d flags=0x%x type=0x%x subtype=0x%x",
                                     fms >> 16, fms & 0xFFFF, fls >> 16, fls & 0xFFFF, pms >> 16, pms & 0xFFFF,
                                     pls >> 16, pls & 0xFFFF, LE32(b, v + 28), LE32(b, v + 36), LE32(b, v + 40))));
    }
  }
  // The string tables are searched, not parsed: a hint says that the name occurs somewhere in the
  // resource and spans all of it, without giving its value.
  const std::string folded = decodeUTF16LEASCII(b);
  if (Contains(folded, "StringFileInfo") || Contains(folded, "VarFileInfo")) {
    for (const char* word :
         {"CompanyName", "FileDescription", "FileVersion", "ProductName", "ProductVersion", "OriginalFilename"}) {
      if (Contains(folded, word)) out.push_back(ctx.Node(word, "version_string_hint", fileOff, n, word));
    }
  }
  return out;
}

// size is shown in the node but does not bound the walk.
std::vector<Field> parsePEResources(Ctx& ctx, const Sections& secs, uint32_t rva, uint32_t size) {
  std::vector<Field> out;
  auto base = peRVAToOffset(secs, rva);
  if (!base) return out;
  Walk w{ctx, secs, *base, {}};
  Field node = ctx.Node("resources", "resource_directory", *base, size, Sprintf("rva=0x%x size=%d", rva, size));
  node.Children = parsePEResourceDirectory(w, 0, 0, "");
  out.push_back(std::move(node));
  return out;
}

}  // namespace detail
}  // namespace tq::keelmaw::parsers
