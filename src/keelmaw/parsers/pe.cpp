// PE: the DOS header's pointer, the COFF header, the optional header, the
// section table, the export directory and the import descriptors with their
// thunks; the resource tree comes from pe_resources.cpp.
#include <algorithm>

#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

// Turns a PE image into a tree of fields, working from the headers at the front toward the
// structures they point to. ParsePE reads the headers first, then fills the section list, and
// after that follows the export, import and resource directories. That order matters: directories
// hold RVAs, and peRVAToOffset can translate them only once the sections are known. The optional
// header supplies both the directory list and the PE32+ flag that sets the import thunk width.
// Unreadable parts shorten the tree, while the nodes already built are kept.
constexpr uint32_t kMaxNamedExports = 4096;
constexpr int kMaxImportDescriptors = 256;
// Applies to one descriptor's thunk list, so a list with no zero terminator still ends.
constexpr int kMaxThunks = 4096;

struct OptionalHeader {
  Field node;
  bool pe32plus = false;
  // Stays empty when the header ends before the directory table; ParsePE then finds no index in
  // range and follows no directory.
  std::vector<peDataDirectory> dirs;
};

// Needs at least 2 bytes in b for the magic, which ParsePE checks before calling. A header under
// 28 bytes gives a bare node, and one that ends before the directory table gives just the first
// three fields. The node is returned by value so that the caller can attach it.
OptionalHeader parsePEOptionalHeader(Ctx& ctx, std::span<const uint8_t> b, int64_t at) {
  OptionalHeader out;
  const uint16_t magic = LE16(b, 0);
  out.pe32plus = magic == 0x20B;
  const char* kind = out.pe32plus ? "PE32+" : "PE32";
  out.node = ctx.Node("optional_header", "optional_header", at, int64_t(b.size()), kind);
  Field& n = out.node;
  const size_t len = b.size();
  if (len < 28) return out;
  ctx.Add(n, "Magic", "u16le", at, 2, Sprintf("0x%04x (%s)", magic, kind));
  ctx.Add(n, "AddressOfEntryPoint", "u32le", at + 16, 4, Sprintf("0x%x", LE32(b, 16)));
  ctx.Add(n, "BaseOfCode", "u32le", at + 20, 4, Sprintf("0x%x", LE32(b, 20)));
  // The two layouts differ from offset 24 on: PE32 has a 4-byte BaseOfData there and a 4-byte
  // ImageBase at 28, while PE32+ has an 8-byte ImageBase at 24. Wider stack and heap sizes push
  // the PE32+ directories to 112.
  const size_t dirStart = out.pe32plus ? 112 : 96;
  if (len < dirStart) return out;
  if (out.pe32plus) {
    ctx.Add(n, "ImageBase", "u64le", at + 24, 8, Sprintf("0x%x", LE64(b, 24)));
  } else {
    ctx.Add(n, "ImageBase", "u32le", at + 28, 4, Sprintf("0x%x", LE32(b, 28)));
  }
  ctx.Add(n, "SectionAlignment", "u32le", at + 32, 4, Sprintf("0x%x", LE32(b, 32)));
  ctx.Add(n, "FileAlignment", "u32le", at + 36, 4, Sprintf("0x%x", LE32(b, 36)));
  ctx.Add(n, "SizeOfImage", "u32le", at + 56, 4, Sprintf("0x%x", LE32(b, 56)));
  ctx.Add(n, "Subsystem", "u16le", at + 68, 2, peSubsystem(LE16(b, 68)));
  out.dirs = peDataDirectories(b, dirStart);
  return out;
}

// Gives a printable label in all cases: an RVA outside the sections, a failed read and an empty
// string all become text such as rva_0x2010.
std::string NameOrRVA(Ctx& ctx, const Sections& secs, uint32_t rva, int64_t max) {
  std::string name;
  if (auto off = peRVAToOffset(secs, rva)) name = readCString(ctx, *off, max);
  if (name.empty()) name = Sprintf("rva_0x%x", rva);
  return name;
}

// Walks the name table, so functions exported by ordinal alone get no node. An export goes through
// three arrays: name slot m gives a name RVA, slot m of the ordinal table gives an index, and that
// index picks the function RVA.
std::vector<Field> parsePEExports(Ctx& ctx, const Sections& secs, uint32_t rva, uint32_t /*size*/) {
  std::vector<Field> out;
  auto d = peRVAToOffset(secs, rva);
  if (!d) return out;
  auto dv = ctx.r.Range(*d, 40);
  if (!dv || dv->size() < 40) return out;
  const Bytes& dir = *dv;
  const uint32_t nameRVA = LE32(dir, 12), base = LE32(dir, 16), nFuncs = LE32(dir, 20), nNames = LE32(dir, 24),
                 funcs = LE32(dir, 28), names = LE32(dir, 32), ords = LE32(dir, 36);
  Field node = ctx.Node("exports", "export_directory", *d, 40,
                        Sprintf("module=%s ordinal_base=%d functions=%d names=%d", NameOrRVA(ctx, secs, nameRVA, 512),
                                base, nFuncs, nNames));
  auto n = peRVAToOffset(secs, names), o = peRVAToOffset(secs, ords), f = peRVAToOffset(secs, funcs);
  // All three arrays must map to the file; otherwise the directory node is still returned, without
  // children.
  if (n && o && f) {
    const uint32_t count = std::min(nNames, kMaxNamedExports);
    for (uint32_t m = 0; m < count && !ctx.Full(); ++m) {
      const int64_t slot = int64_t(*n) + 4 * int64_t(m);
      auto nv = ctx.r.View(slot, 4);
      if (!nv || nv->size() < 4) break;
      const uint32_t nr = LE32(*nv, 0);
      const std::string name = NameOrRVA(ctx, secs, nr, 512);
      auto iv = ctx.r.View(int64_t(*o) + 2 * int64_t(m), 2);
      if (!iv || iv->size() < 2) break;
      const uint16_t idx = LE16(*iv, 0);
      // An index past the function table spoils just this name, so the walk goes on; a failed
      // table read ends it, since later slots lie further on.
      if (idx >= nFuncs) continue;
      auto fv = ctx.r.View(int64_t(*f) + 4 * int64_t(idx), 4);
      if (!fv || fv->size() < 4) break;
      const uint32_t r = LE32(*fv, 0);
      // The ordinal table holds indexes without the base. With base 1 and idx 4, the function is
      // read from slot 4 and shown as ordinal 5.
      std::string value = Sprintf("name=%s ordinal=%d rva=0x%x", name, uint32_t(base + idx), r);
      if (auto ro = peRVAToOffset(secs, r)) value += Sprintf(" file=0x%x", *ro);
      node.Children.push_back(ctx.Node(Sprintf("export[%d] %s", m, name), "export", slot, 4, std::move(value)));
    }
  }
  out.push_back(std::move(node));
  return out;
}

std::vector<Field> parsePEImportThunks(Ctx& ctx, const Sections& secs, uint32_t oft, uint32_t ft, bool pe32plus) {
  std::vector<Field> out;
  // The lookup table at oft is preferred because a loader overwrites the first_thunk array with
  // addresses; ft is the fallback for images that leave oft zero.
  auto start = peRVAToOffset(secs, oft != 0 ? oft : ft);
  if (!start) return out;
  const int64_t w = pe32plus ? 8 : 4;
  for (int k = 0; k < kMaxThunks && !ctx.Full(); ++k) {
    const int64_t at = int64_t(*start) + k * w;
    auto v = ctx.r.View(at, w);
    if (!v || v->size() < size_t(w)) break;
    const uint64_t thunk = pe32plus ? LE64(*v, 0) : LE32(*v, 0);
    if (thunk == 0) break;
    // The top bit of the thunk, bit 63 or bit 31 by width, marks an import by ordinal. In PE32,
    // 0x80000010 gives ordinal=16, while 0x00002040 is taken as the RVA of a hint and name.
    const bool byOrdinal = pe32plus ? (thunk >> 63) != 0 : (thunk >> 31) != 0;
    std::string value;
    if (byOrdinal) {
      value = Sprintf("ordinal=%d", thunk & 0xFFFF);
    } else if (auto hn = peRVAToOffset(secs, uint32_t(thunk))) {
      std::string name = readImportByName(ctx, *hn);
      value = name.empty() ? Sprintf("name_rva=0x%x", thunk) : "name=" + name;
    } else {
      value = Sprintf("thunk=0x%x", thunk);
    }
    out.push_back(ctx.Node(Sprintf("thunk[%d]", k), "import_thunk", at, w, std::move(value)));
  }
  return out;
}

std::vector<Field> parsePEImports(Ctx& ctx, const Sections& secs, uint32_t rva, uint32_t /*size*/, bool pe32plus) {
  std::vector<Field> out;
  auto t = peRVAToOffset(secs, rva);
  if (!t) return out;
  for (int j = 0; j < kMaxImportDescriptors && !ctx.Full(); ++j) {
    const int64_t at = int64_t(*t) + 20 * int64_t(j);
    auto v = ctx.r.Range(at, 20);
    if (!v || v->size() < 20) break;
    const Bytes& d = *v;
    // An all-zero descriptor ends the table. The directory size is not used, so the terminator, a
    // short read, the descriptor cap or a full ctx stops the loop.
    if (std::all_of(d.begin(), d.end(), [](uint8_t c) { return c == 0; })) break;
    const uint32_t oft = LE32(d, 0), stamp = LE32(d, 4), nameRVA = LE32(d, 12), ft = LE32(d, 16);
    Field node = ctx.Node(Sprintf("import[%d]", j), "import_descriptor", at, 20,
                          Sprintf("dll=%s oft=0x%x first_thunk=0x%x timestamp=0x%x", NameOrRVA(ctx, secs, nameRVA, 256),
                                  oft, ft, stamp));
    node.Children = parsePEImportThunks(ctx, secs, oft, ft, pe32plus);
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

namespace detail {

std::string peMachine(uint16_t v) {
  switch (v) {
    case 0x014C: return "i386";
    case 0x01C0: return "ARM";
    case 0x0200: return "IA64";
    case 0x8664: return "x86_64";
    case 0xAA64: return "ARM64";
    default: return "?";
  }
}

std::string peSubsystem(uint16_t v) {
  switch (v) {
    case 1: return "native";
    case 2: return "windows_gui";
    case 3: return "windows_cui";
    case 7: return "posix_cui";
    case 9: return "windows_ce_gui";
    case 10: return "efi_application";
    case 11: return "efi_boot_service_driver";
    case 12: return "efi_runtime_driver";
    default: return Sprintf("0x%x", v);
  }
}

// Finds the first section whose range holds the RVA and rebases it: with VirtualAddress 0x1000 and
// RawOffset 0x400, RVA 0x1234 gives 0x634. The range uses the larger of the virtual and raw sizes,
// so a result does not prove that the file has bytes there; callers still check their reads. An
// RVA in no section, such as one in the headers, gives nullopt.
std::optional<uint32_t> peRVAToOffset(const Sections& secs, uint32_t rva) {
  for (const peSectionInfo& s : secs) {
    const uint32_t extent = std::max(s.VirtualSize, s.RawSize);
    if (extent == 0) continue;
    const uint32_t end = s.VirtualAddress + extent;  // wraps at 2^32, as the format's arithmetic does
    if (s.VirtualAddress <= rva && rva < end) return uint32_t(rva - s.VirtualAddress + s.RawOffset);
  }
  return std::nullopt;
}

// The number of entries comes from the room left in the header, not from its own count field. A
// 224-byte PE32 header gives (224 - 96) / 8 = 16, which is also the cap.
std::vector<peDataDirectory> peDataDirectories(std::span<const uint8_t> opt, size_t start) {
  std::vector<peDataDirectory> out;
  if (opt.size() < start) return out;
  const size_t n = std::min<size_t>((opt.size() - start) / 8, 16);
  // Entries past the header's end are absent rather than zero, so callers must test the index
  // before using one.
  for (size_t i = 0; i < n; ++i) out.push_back({LE32(opt, start + 8 * i), LE32(opt, start + 8 * i + 4)});
  return out;
}

std::string readCString(Ctx& ctx, int64_t off, int64_t max) {
  auto v = ctx.r.View(off, max);
  if (!v) return {};
  return CString(*v);
}

// The name follows a 2-byte hint, so 258 bytes allow 256 for the text. An empty result makes the
// thunk walk show the RVA instead.
std::string readImportByName(Ctx& ctx, int64_t off) {
  auto v = ctx.r.View(off, 258);
  if (!v || v->size() < 3) return {};
  return CString(v->subspan(2));
}

}  // namespace detail

ParseResult ParsePE(const Document& doc) {
  Ctx ctx(doc);
  auto hv = ctx.r.Range(0, 64);
  if (!hv || hv->size() < 64) return NoTree(Error("too short"));
  const uint32_t lfanew = LE32(*hv, 60);
  const int64_t L = lfanew;

  Field root = ctx.Node("PE", "container", 0, 0, "");
  ctx.Add(root, "e_magic", "", 0, 2, "MZ");
  ctx.Add(root, "e_lfanew", "", 60, 4, Sprintf("0x%x", lfanew));

  auto cv = ctx.r.Range(L, 24);
  // On a missing signature the DOS fields are kept and returned as a partial tree.
  if (!cv || cv->size() < 24 || (*cv)[0] != 'P' || (*cv)[1] != 'E' || (*cv)[2] != 0 || (*cv)[3] != 0)
    return Finish(ctx, Partial(std::move(root), Error("no PE signature")));
  const Bytes& coff = *cv;
  const uint16_t machine = LE16(coff, 4), nsec = LE16(coff, 6), optSize = LE16(coff, 20), chars = LE16(coff, 22);
  const uint32_t stamp = LE32(coff, 8);
  ctx.Add(root, "Signature", "", L, 4, "PE\\x00\\x00");
  ctx.Add(root, "Machine", "", L + 4, 2, Sprintf("0x%04x (%s)", machine, peMachine(machine)));
  ctx.Add(root, "NumberOfSections", "", L + 6, 2, Sprintf("%d", nsec));
  ctx.Add(root, "TimeDateStamp", "", L + 8, 4, Sprintf("%d", stamp));
  ctx.Add(root, "SizeOfOptionalHeader", "", L + 20, 2, Sprintf("%d", optSize));
  ctx.Add(root, "Characteristics", "", L + 22, 2, Sprintf("0x%04x", chars));

  bool pe32plus = false;
  std::vector<peDataDirectory> dirs;
  if (optSize != 0) {
    auto ov = ctx.r.Range(L + 24, optSize);
    if (ov && ov->size() >= 2) {
      OptionalHeader opt = parsePEOptionalHeader(ctx, *ov, L + 24);
      pe32plus = opt.pe32plus;
      dirs = std::move(opt.dirs);
      root.Children.push_back(std::move(opt.node));
    }
  }

  Sections secs;
  // The section table is placed by the declared optional header size, not by the bytes parsed.
  // With L = 0x80 and optSize = 0xF0 it starts at 0x80 + 0x18 + 0xF0 = 0x188.
  const int64_t table = L + 24 + optSize;
  for (uint32_t i = 0; i < nsec && !ctx.Full(); ++i) {
    const int64_t at = table + 40 * int64_t(i);
    auto sv = ctx.r.View(at, 40);
    if (!sv || sv->size() < 40) break;
    const auto& b = *sv;
    peSectionInfo s;
    // The name field is 8 bytes padded with NULs, and a name of exactly 8 characters has no
    // terminator, hence the bounded slice.
    s.Name = CString(b.first(8));
    s.VirtualSize = LE32(b, 8);
    s.VirtualAddress = LE32(b, 12);
    s.RawSize = LE32(b, 16);
    s.RawOffset = LE32(b, 20);
    s.Characteristics = LE32(b, 36);
    root.Children.push_back(ctx.Node(s.Name, "section", at, 40,
                                     Sprintf("vaddr=0x%x vsize=%d raw=0x%x rsize=%d flags=0x%x", s.VirtualAddress,
                                             s.VirtualSize, s.RawOffset, s.RawSize, s.Characteristics)));
    secs.push_back(std::move(s));
  }

  // Slots 0, 1 and 2 are exports, imports and resources. A zero RVA or size means the directory is
  // absent.
  auto use = [&](size_t i) { return i < dirs.size() && dirs[i].RVA != 0 && dirs[i].Size != 0; };
  auto append = [&](std::vector<Field> nodes) {
    for (Field& f : nodes) root.Children.push_back(std::move(f));
  };
  if (use(0)) append(parsePEExports(ctx, secs, dirs[0].RVA, dirs[0].Size));
  if (use(1)) append(parsePEImports(ctx, secs, dirs[1].RVA, dirs[1].Size, pe32plus));
  if (use(2)) append(parsePEResources(ctx, secs, dirs[2].RVA, dirs[2].Size));
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
