// Mach-O: thin images (32/64-bit, either byte order) with their load
// commands, and fat files whose architectures are parsed in place. Fat files
// never nest. Fails before it builds a root, or returns the whole tree.
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

struct Thin {
  bool big = false;
  bool is64 = false;
  int64_t headerSize = 28;
};

std::optional<Thin> ThinMagic(std::span<const uint8_t> b) {
  if (b.size() < 4) return std::nullopt;
  const uint32_t m = BE32(b, 0);
  switch (m) {
    case 0xFEEDFACE: return Thin{true, false, 28};
    case 0xFEEDFACF: return Thin{true, true, 32};
    case 0xCEFAEDFE: return Thin{false, false, 28};
    case 0xCFFAEDFE: return Thin{false, true, 32};
    default: return std::nullopt;
  }
}

uint32_t U32(const Thin& t, std::span<const uint8_t> b, size_t at) { return t.big ? BE32(b, at) : LE32(b, at); }
uint64_t U64(const Thin& t, std::span<const uint8_t> b, size_t at) { return t.big ? BE64(b, at) : LE64(b, at); }

// Text of a fixed field up to its first zero byte.
std::string Fixed(std::span<const uint8_t> b, size_t at, size_t n) {
  if (at >= b.size()) return {};
  return CString(b.subspan(at, std::min(n, b.size() - at)));
}

}  // namespace

namespace detail {

std::string cpuTypeName(uint32_t v) {
  switch (v) {
    case 7: return "x86";
    case 12: return "arm";
    case 18: return "ppc";
    case 0x01000007: return "x86_64";
    case 0x0100000C: return "arm64";
    case 0x01000012: return "ppc64";
    default: return Sprintf("0x%x", v);
  }
}

std::string machoFileType(uint32_t v) {
  static const char* kNames[] = {nullptr, "OBJECT", "EXECUTE", "FVMLIB", "CORE", "PRELOAD", "DYLIB",
                                 "DYLINKER", "BUNDLE", "DYLIB_STUB", "DSYM", "KEXT_BUNDLE"};
  if (v >= 1 && v <= 11) return kNames[v];
  return Sprintf("%d", v);
}

std::pair<std::string, bool> loadCommandName(uint32_t cmd) {
  static const char* kNames[] = {
      "LC_SEGMENT", "LC_SYMTAB", "LC_SYMSEG", "LC_THREAD", "LC_UNIXTHREAD", "LC_LOADFVMLIB", "LC_IDFVMLIB",
      "LC_IDENT", "LC_FVMFILE", "LC_PREPAGE", "LC_DYSYMTAB", "LC_LOAD_DYLIB", "LC_ID_DYLIB", "LC_LOAD_DYLINKER",
      "LC_ID_DYLINKER", "LC_PREBOUND_DYLIB", "LC_ROUTINES", "LC_SUB_FRAMEWORK", "LC_SUB_UMBRELLA", "LC_SUB_CLIENT",
      "LC_SUB_LIBRARY", "LC_TWOLEVEL_HINTS", "LC_PREBIND_CKSUM", "LC_LOAD_WEAK_DYLIB", "LC_SEGMENT_64",
      "LC_ROUTINES_64", "LC_UUID", "LC_RPATH", "LC_CODE_SIGNATURE", "LC_SEGMENT_SPLIT_INFO", "LC_REEXPORT_DYLIB",
      "LC_LAZY_LOAD_DYLIB", "LC_ENCRYPTION_INFO", "LC_DYLD_INFO", "LC_LOAD_UPWARD_DYLIB", "LC_VERSION_MIN_MACOSX",
      "LC_VERSION_MIN_IPHONEOS", "LC_FUNCTION_STARTS", "LC_DYLD_ENVIRONMENT", "LC_MAIN", "LC_DATA_IN_CODE",
      "LC_SOURCE_VERSION", "LC_DYLIB_CODE_SIGN_DRS", "LC_ENCRYPTION_INFO_64", "LC_LINKER_OPTION",
      "LC_LINKER_OPTIMIZATION_HINT", "LC_VERSION_MIN_TVOS", "LC_VERSION_MIN_WATCHOS", "LC_NOTE", "LC_BUILD_VERSION",
      "LC_DYLD_EXPORTS_TRIE", "LC_DYLD_CHAINED_FIXUPS", "LC_FILESET_ENTRY"};
  const bool required = (cmd & 0x80000000u) != 0;
  const uint32_t n = cmd & 0x7FFFFFFFu;
  if (n >= 1 && n <= 0x35) return {kNames[n - 1], required};
  return {Sprintf("LC_0x%x", n), required};
}

}  // namespace detail

namespace {

Field decodeLoadCommand(Ctx& ctx, int64_t at, uint32_t cmd, uint32_t size, std::span<const uint8_t> b,
                        const Thin& t) {
  auto [name, required] = loadCommandName(cmd);
  Field node = ctx.Node(std::move(name), "load_command", at, size, Sprintf("cmd=0x%08x size=%d", cmd, size));
  if (required) node.Note = "required";
  const uint32_t n = cmd & 0x7FFFFFFFu;
  auto text = [&](uint32_t from) -> std::optional<std::string> {
    const uint32_t off = U32(t, b, 8);
    if (off >= b.size() || off < from) return std::nullopt;
    return CString(b.subspan(off));
  };
  if (n == 0x19 && t.is64 && size >= 72) {
    const uint32_t nsects = U32(t, b, 64);
    node.Value = Sprintf("name=%q vm=%#x+%#x file=%#x+%#x nsects=%d", Fixed(b, 8, 16), U64(t, b, 24), U64(t, b, 32),
                         U64(t, b, 40), U64(t, b, 48), nsects);
    for (uint64_t j = 0; j < nsects && 72 + 80 * (j + 1) <= size && !ctx.Full(); ++j) {
      const size_t s = size_t(72 + 80 * j);
      node.Children.push_back(ctx.Node(Fixed(b, s, 16), "section64", at + int64_t(s), 80,
                                       Sprintf("seg=%q addr=%#x size=%#x file=%#x", Fixed(b, s + 16, 16),
                                               U64(t, b, s + 32), U64(t, b, s + 40), U32(t, b, s + 48))));
    }
  } else if (cmd == 0x1 && size >= 56) {
    node.Value = Sprintf("name=%q vm=%#x+%#x file=%#x+%#x nsects=%d", Fixed(b, 8, 16), U32(t, b, 24), U32(t, b, 28),
                         U32(t, b, 32), U32(t, b, 36), U32(t, b, 48));
  } else if (cmd == 0x1B && size >= 24) {
    node.Value = "UUID=" + HexEncode(b.subspan(8, 4)) + "-" + HexEncode(b.subspan(12, 2)) + "-" +
                 HexEncode(b.subspan(14, 2)) + "-" + HexEncode(b.subspan(16, 2)) + "-" + HexEncode(b.subspan(18, 6));
  } else if (n == 0xC && size > 24) {
    // The name offset is counted from the command's start; one outside it keeps the plain value.
    if (auto s = text(0)) node.Value = Sprintf("lib=%q", *s);
  } else if (cmd == 0xE && size > 12) {
    if (auto s = text(0)) node.Value = Sprintf("dylinker=%q", *s);
  } else if (cmd == 0x21 && size >= 16) {
    node.Value = "encryption info";
  } else if (n == 0x22) {
    node.Value = "LC_DYLD_INFO";
  } else if (cmd == 0x24) {
    node.Value = "LC_VERSION_MIN_MACOSX";
  } else if (n == 0x28) {
    node.Value = "LC_MAIN / entry point";
  }
  return node;
}

ParseResult parseMachOThin(Ctx& ctx, int64_t a, const Thin& t) {
  const int64_t size = ctx.r.Size();
  const int64_t h = t.headerSize;
  if (SatAdd(a, h) > size) return NoTree(Error("truncated Mach-O header"));
  auto hv = ctx.r.Range(a, h);
  if (!hv) return NoTree(std::move(hv.error()));
  const Bytes& hb = *hv;
  const uint32_t cpu = U32(t, hb, 4), sub = U32(t, hb, 8), ft = U32(t, hb, 12), ncmds = U32(t, hb, 16),
                 sizeofcmds = U32(t, hb, 20), flags = U32(t, hb, 24);
  Field root = ctx.Node(t.is64 ? "Mach-O (64)" : "Mach-O (32)", "container", a, h + int64_t(sizeofcmds), "");
  ctx.Add(root, "magic", "u32", a, 4, Sprintf("0x%08x", U32(t, hb, 0)));
  ctx.Add(root, "cputype", "u32", a + 4, 4, cpuTypeName(cpu));
  ctx.Add(root, "cpusubtype", "u32", a + 8, 4, Sprintf("0x%x", sub));
  ctx.Add(root, "filetype", "u32", a + 12, 4, machoFileType(ft));
  ctx.Add(root, "ncmds", "u32", a + 16, 4, Sprintf("%d", ncmds));
  ctx.Add(root, "sizeofcmds", "u32", a + 20, 4, Sprintf("%d", sizeofcmds));
  ctx.Add(root, "flags", "u32", a + 24, 4, Sprintf("0x%08x", flags));
  Field cmds = ctx.Node("load_commands", "list", a + h, sizeofcmds, "");
  const int64_t z = std::min(a + h + int64_t(sizeofcmds), size);
  int64_t p = a + h;
  for (uint32_t i = 0; i < ncmds && p <= z - 8 && !ctx.Full(); ++i) {
    auto head = ctx.r.View(p, 8);
    if (!head || head->size() < 8) break;
    const uint32_t cmd = U32(t, *head, 0), cmdsize = U32(t, *head, 4);
    if (cmdsize < 8 || p + int64_t(cmdsize) > z) break;
    auto body = ctx.r.Range(p, cmdsize);
    if (!body || body->size() < cmdsize) break;
    cmds.Children.push_back(decodeLoadCommand(ctx, p, cmd, cmdsize, *body, t));
    p += cmdsize;
  }
  root.Children.push_back(std::move(cmds));
  return Tree(std::move(root));
}

ParseResult parseMachOInline(Ctx& ctx, int64_t off) {
  auto v = ctx.r.View(off, 8);
  if (!v || v->size() < 8) return NoTree(Error("short arch payload"));
  auto t = ThinMagic(*v);
  if (!t) return NoTree(Error("arch payload is not Mach-O"));
  return parseMachOThin(ctx, off, *t);
}

ParseResult parseMachOFat(Ctx& ctx, bool wide) {
  const int64_t size = ctx.r.Size();
  auto hv = ctx.r.Range(0, 8);
  if (!hv) return NoTree(std::move(hv.error()));
  const uint32_t n = BE32(*hv, 4);
  Field root = ctx.Node("Mach-O fat", "container", 0, 0, "");
  ctx.Add(root, "magic", "u32", 0, 4, Sprintf("0x%08x", BE32(*hv, 0)));
  ctx.Add(root, "nfat_arch", "u32", 4, 4, Sprintf("%d", n));
  const int64_t e = wide ? 32 : 20;
  for (int64_t i = 0; i < int64_t(n) && 8 + (i + 1) * e <= size && !ctx.Full(); ++i) {
    const int64_t at = 8 + i * e;
    auto ev = ctx.r.Range(at, e);
    if (!ev || int64_t(ev->size()) < e) break;
    const Bytes& b = *ev;
    const uint32_t cpu = BE32(b, 0), sub = BE32(b, 4);
    const int64_t off = wide ? int64_t(BE64(b, 8)) : int64_t(BE32(b, 8));
    const int64_t len = wide ? int64_t(BE64(b, 16)) : int64_t(BE32(b, 12));
    Field arch = ctx.Node(Sprintf("arch[%d]", i), "fat_arch", at, e,
                          Sprintf("cpu=%s sub=0x%x offset=%d size=%d", cpuTypeName(cpu), sub, off, len));
    if (off > 0 && SatAdd(off, 8) <= size) {
      ParseResult img = parseMachOInline(ctx, off);
      if (img.Root && !img.Err) arch.Children.push_back(std::move(*img.Root));
    }
    root.Children.push_back(std::move(arch));
  }
  return Tree(std::move(root));
}

}  // namespace

ParseResult ParseMachO(const Document& doc) {
  Ctx ctx(doc);
  auto hv = ctx.r.Range(0, std::min<int64_t>(ctx.r.Size(), 8));
  if (!hv) return NoTree(std::move(hv.error()));
  if (hv->size() < 8) return NoTree(Error("file too small for Mach-O"));
  const uint32_t m = BE32(*hv, 0);
  if (m == 0xCAFEBABE || m == 0xCAFEBABF) return Finish(ctx, parseMachOFat(ctx, m == 0xCAFEBABF));
  auto t = ThinMagic(*hv);
  if (!t) return NoTree(Error("not a Mach-O file"));
  return Finish(ctx, parseMachOThin(ctx, 0, *t));
}

}  // namespace tq::keelmaw::parsers
