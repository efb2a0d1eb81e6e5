// ELF: identification, file header, program headers, section headers and,
// under the symbol-table and dynamic sections, their entries. Both classes
// and both byte orders. Only a file too short for its header fails; every
// later problem ends one walk quietly.
#include <algorithm>

#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {

// Turns an ELF file into a field tree: identification and header values first, then nodes for
// program headers and section headers, with symbols and dynamic entries as children of their
// sections. ParseELF fixes the class and byte order in a Layout, and every later multi-byte read
// goes through it. Section headers are collected before any is rendered, since names and links
// refer to other sections by index. The walks share one Ctx, so what the program headers use up is
// no longer there for the sections.
constexpr uint64_t kMaxShstrtab = uint64_t(1) << 20;
constexpr uint64_t kMaxStrtab = uint64_t(8) << 20;
// Later entries of a longer table are left out without a note, since CutNote knows only the limits
// kept by Ctx.
constexpr uint64_t kMaxTableEntries = 4096;

// Reads values in the file's class and byte order. Its readers give 0 past the end, so the walks
// test the entry size before using them.
struct Layout {
  bool is64 = false;
  bool big = false;
  uint16_t U16(std::span<const uint8_t> b, size_t at) const { return big ? BE16(b, at) : LE16(b, at); }
  uint32_t U32(std::span<const uint8_t> b, size_t at) const { return big ? BE32(b, at) : LE32(b, at); }
  uint64_t U64(std::span<const uint8_t> b, size_t at) const { return big ? BE64(b, at) : LE64(b, at); }
  // A word of the class: u64 in 64-bit files, u32 widened in 32-bit ones.
  uint64_t Word(std::span<const uint8_t> b, size_t at64, size_t at32) const {
    return is64 ? U64(b, at64) : U32(b, at32);
  }
};

// The offset of entry k of a table, or none when it is negative, overflows
// or the entry's end lies beyond the document.
std::optional<int64_t> EntryAt(uint64_t base, uint64_t k, uint64_t entSize, int64_t size) {
  int64_t off;
  uint64_t step;
  // Base 64, k 2 and entSize 56 give step 112 and offset 176, accepted if the end, 232, is within
  // size.
  if (__builtin_mul_overflow(k, entSize, &step)) return std::nullopt;
  // A step above INT64_MAX would turn negative in the cast, so it is rejected even if the sum
  // fits. A base that turns negative fails the next test at k 0, where both header walks begin,
  // and ends them there.
  if (__builtin_add_overflow(int64_t(base), int64_t(step), &off) || step > uint64_t(INT64_MAX)) return std::nullopt;
  // SatAdd pins an overflowing end at the maximum instead of letting it wrap below size.
  if (off < 0 || SatAdd(off, int64_t(entSize)) > size) return std::nullopt;
  return off;
}

// offset + size within the document, compared as unsigned numbers.
bool InDoc(uint64_t off, uint64_t len, int64_t size) {
  uint64_t end;
  // A wrapped sum would look small and pass. An empty range right at the end of the document is
  // accepted.
  if (__builtin_add_overflow(off, len, &end)) return false;
  return end <= uint64_t(size);
}

// The string tables of one parse. Many section headers may name the same
// table, so the last one read is kept.
class StringTables {
 public:
  explicit StringTables(Ctx& ctx) : ctx_(ctx) {}
  // The result refers to table_, so it holds only until a call with another offset or length.
  const Bytes& Get(uint64_t off, uint64_t len) {
    if (have_ && off == off_ && len == len_) return table_;
    // The key is stored before the read, so a failed read is kept as an empty table and not tried
    // again while the same range is asked for.
    have_ = true;
    off_ = off;
    len_ = len;
    auto r = ctx_.r.Range(int64_t(off), int64_t(len));
    table_ = r ? std::move(*r) : Bytes{};
    return table_;
  }

 private:
  Ctx& ctx_;
  bool have_ = false;
  uint64_t off_ = 0, len_ = 0;
  Bytes table_;
};

// The linked string table of a symbol or dynamic section: empty when the
// link is out of range, beyond the document or above 8 MiB.
const Bytes& LinkedTable(StringTables& tables, const std::vector<elfSectionInfo>& secs, uint32_t link, int64_t size) {
  static const Bytes kNone;
  // secs holds only the headers that were read, which may be fewer than e_shnum.
  if (link >= secs.size()) return kNone;
  const elfSectionInfo& t = secs[link];
  // InDoc comes before Get because it proves that offset and length fit the signed casts there.
  if (!InDoc(t.fileOff, t.secSize, size) || t.secSize > kMaxStrtab) return kNone;
  return tables.Get(t.fileOff, t.secSize);
}

std::vector<Field> elfProgramHeaders(Ctx& ctx, const Layout& L, uint64_t phoff, uint16_t entSize, uint16_t num) {
  std::vector<Field> out;
  if (phoff == 0 || entSize == 0 || num == 0) return out;
  // The file's entSize sets the stride, and need is the part decoded here. A larger entry is
  // accepted; a smaller one ends the walk at its first entry.
  const size_t need = L.is64 ? 56 : 32;
  for (uint32_t i = 0; i < num && !ctx.Full(); ++i) {
    auto off = EntryAt(phoff, i, entSize, ctx.r.Size());
    if (!off) break;
    auto v = ctx.r.View(*off, entSize);
    if (!v || v->size() < need) break;
    const auto& b = *v;
    const uint32_t type = L.U32(b, 0);
    // The flags word follows the type in 64-bit entries but sits near the end of 32-bit ones, so
    // Word cannot serve for it.
    const uint32_t flags = L.is64 ? L.U32(b, 4) : L.U32(b, 24);
    const uint64_t poff = L.Word(b, 8, 4), vaddr = L.Word(b, 16, 8), filesz = L.Word(b, 32, 16),
                   memsz = L.Word(b, 40, 20), align = L.Word(b, 48, 28);
    out.push_back(ctx.Node(Sprintf("program[%d]", i), "program_header", *off, entSize,
                           Sprintf("type=%s offset=0x%x vaddr=0x%x filesz=%d memsz=%d flags=%s align=0x%x",
                                   elfProgramType(type), poff, vaddr, filesz, memsz, elfProgramFlags(flags), align)));
  }
  return out;
}

// Walks the fixed-size entries of a table section (symbols, dynamic tags):
// `each` gets every whole entry's layout bytes with its index and offset, the
// entry size and the linked string table, and returns false to stop.
template <class Each>
std::vector<Field> elfTableEntries(Ctx& ctx, StringTables& tables, const std::vector<elfSectionInfo>& secs,
                                   const elfSectionInfo& sec, uint64_t layout, Each each) {
  std::vector<Field> out;
  const int64_t size = ctx.r.Size();
  // After this test the end of the section cannot overflow, so fileOff + i * e below is in range
  // too.
  if (sec.secSize == 0 || !InDoc(sec.fileOff, sec.secSize, size)) return out;
  // This survives the View calls below because the table is a copy held by tables and not a span
  // into a reader window.
  const Bytes& strtab = LinkedTable(tables, secs, sec.link, size);
  // An entry size of 0 means the layout's own size, which also keeps the division below from
  // dividing by zero.
  const uint64_t e = sec.entrySize ? sec.entrySize : layout;
  // An entry smaller than its layout cannot hold its fields: like the header
  // walks, the table ends before its first entry.
  if (e < layout) return out;
  // A trailing part entry is ignored: 100 bytes of 24-byte entries give 4.
  const uint64_t count = std::min(sec.secSize / e, kMaxTableEntries);
  for (uint64_t i = 0; i < count && !ctx.Full(); ++i) {
    // Inside the section by the checks above, so the entry is whole; only its
    // layout is read.
    const int64_t off = int64_t(sec.fileOff + i * e);
    auto v = ctx.r.View(off, int64_t(layout));
    if (!v || v->size() < layout) break;
    if (!each(out, i, off, int64_t(e), *v, strtab)) break;
  }
  return out;
}

// Both classes hold the same fields in another order: info, other and the section index come
// before the value in 64-bit entries and after the size in 32-bit ones.
std::vector<Field> elfSymbolEntries(Ctx& ctx, const Layout& L, StringTables& tables,
                                    const std::vector<elfSectionInfo>& secs, const elfSectionInfo& sec) {
  return elfTableEntries(ctx, tables, secs, sec, L.is64 ? 24 : 16,
                         [&](std::vector<Field>& out, uint64_t i, int64_t off, int64_t e, const auto& b,
                             const Bytes& strtab) {
                           const uint32_t nameOff = L.U32(b, 0);
                           const uint8_t info = L.is64 ? b[4] : b[12];
                           const uint8_t other = L.is64 ? b[5] : b[13];
                           const uint16_t shndx = L.is64 ? L.U16(b, 6) : L.U16(b, 14);
                           const uint64_t value = L.Word(b, 8, 4), symSize = L.Word(b, 16, 8);
                           std::string name = elfStringAt(strtab, nameOff);
                           // The name is empty when its offset points at a zero byte, but also
                           // when the table was refused or the offset lies beyond it. The index
                           // then keeps the nodes apart.
                           if (name.empty()) name = Sprintf("<unnamed:%d>", i);
                           // info packs two values: 0x12 splits into bind 1, GLOBAL, and type 2,
                           // FUNC.
                           std::string text =
                               Sprintf("name=%s bind=%s type=%s vis=%s shndx=%s value=0x%x size=%d", name,
                                       elfSymbolBind(info >> 4), elfSymbolType(info & 0x0F),
                                       elfSymbolVisibility(other & 3), elfSymbolSection(shndx), value, symSize);
                           out.push_back(
                               ctx.Node(Sprintf("symbol[%d] %s", i, name), "symbol", off, e, std::move(text)));
                           return true;
                         });
}

std::vector<Field> elfDynamicEntries(Ctx& ctx, const Layout& L, StringTables& tables,
                                     const std::vector<elfSectionInfo>& secs, const elfSectionInfo& sec) {
  return elfTableEntries(ctx, tables, secs, sec, L.is64 ? 16 : 8,
                         [&](std::vector<Field>& out, uint64_t i, int64_t off, int64_t e, const auto& b,
                             const Bytes& strtab) {
                           // The 32-bit tag is sign-extended, so 0xFFFFFFFF becomes -1, just as
                           // the 64-bit form would hold it.
                           const int64_t tag = L.is64 ? int64_t(L.U64(b, 0)) : int64_t(int32_t(L.U32(b, 0)));
                           const uint64_t val = L.Word(b, 8, 4);
                           std::string text = Sprintf("%s=0x%x", elfDynamicTag(tag), val);
                           // Only NEEDED gets its string looked up; with no table or an empty name
                           // the hex form from above stays.
                           if (tag == 1 && !strtab.empty()) {
                             std::string lib = elfStringAt(strtab, uint32_t(val));
                             if (!lib.empty()) text = "NEEDED=" + lib;
                           }
                           // Added before the stop test, so the closing NULL entry is shown as
                           // well.
                           out.push_back(ctx.Node(Sprintf("dynamic[%d]", i), "dynamic_entry", off, e, std::move(text)));
                           return tag != 0;  // DT_NULL ends the table
                         });
}

// Works in two passes. The first fills secs without making nodes; the second makes them, when
// shstrndx and the link values can be resolved against the whole list.
std::vector<Field> elfSectionHeaders(Ctx& ctx, const Layout& L, uint64_t shoff, uint16_t entSize, uint16_t num,
                                     uint16_t shstrndx) {
  std::vector<Field> out;
  if (shoff == 0 || entSize == 0 || num == 0) return out;
  const int64_t size = ctx.r.Size();
  const size_t need = L.is64 ? 64 : 40;
  std::vector<elfSectionInfo> secs;
  for (uint32_t k = 0; k < num && !ctx.Full(); ++k) {
    auto off = EntryAt(shoff, k, entSize, size);
    if (!off) break;
    auto v = ctx.r.View(*off, entSize);
    if (!v || v->size() < need) break;
    const auto& b = *v;
    elfSectionInfo s;
    s.nameOff = L.U32(b, 0);
    s.typ = L.U32(b, 4);
    s.flags = L.Word(b, 8, 8);
    s.addr = L.Word(b, 16, 12);
    s.fileOff = L.Word(b, 24, 16);
    s.secSize = L.Word(b, 32, 20);
    s.link = L.is64 ? L.U32(b, 40) : L.U32(b, 24);
    s.info = L.is64 ? L.U32(b, 44) : L.U32(b, 28);
    s.align = L.Word(b, 48, 32);
    s.entrySize = L.Word(b, 56, 36);
    s.at = *off;
    s.length = entSize;
    secs.push_back(s);
  }

  Bytes names;
  // If the name table is out of range, too large or unreadable, names stays empty and each section
  // is called by its index, such as section[3].
  if (shstrndx < secs.size()) {
    const elfSectionInfo& t = secs[shstrndx];
    if (t.fileOff <= uint64_t(size) && InDoc(t.fileOff, t.secSize, size) && t.secSize <= kMaxShstrtab) {
      auto r = ctx.r.Range(int64_t(t.fileOff), int64_t(t.secSize));
      if (r) names = std::move(*r);
    }
  }

  // One instance serves the whole loop, so successive sections that link to the same string table
  // cost one read.
  StringTables tables(ctx);
  for (size_t k = 0; k < secs.size() && !ctx.Full(); ++k) {
    const elfSectionInfo& s = secs[k];
    std::string name = elfStringAt(names, s.nameOff);
    if (name.empty()) name = Sprintf("section[%d]", k);
    // The section node is made and counted before its children, so a table that uses up the limits
    // still appears under its section header.
    Field node = ctx.Node(std::move(name), "section_header", s.at, s.length,
                          Sprintf("type=%s offset=0x%x size=%d addr=0x%x flags=%s link=%d info=%d align=0x%x entsize=%d",
                                  elfSectionType(s.typ), s.fileOff, s.secSize, s.addr, elfSectionFlags(s.flags), s.link,
                                  s.info, s.align, s.entrySize));
    // 2 and 11 are SYMTAB and DYNSYM, which share one entry layout; 6 is DYNAMIC.
    if (s.typ == 2 || s.typ == 11) node.Children = elfSymbolEntries(ctx, L, tables, secs, s);
    if (s.typ == 6) node.Children = elfDynamicEntries(ctx, L, tables, secs, s);
    out.push_back(std::move(node));
  }
  return out;
}

}  // namespace

namespace detail {

std::string elfType(uint16_t v) {
  switch (v) {
    case 1: return "REL";
    case 2: return "EXEC";
    case 3: return "DYN";
    case 4: return "CORE";
    default: return "UNKNOWN";
  }
}

std::string elfMachine(uint16_t v) {
  switch (v) {
    case 3: return "x86";
    case 8: return "MIPS";
    case 40: return "ARM";
    case 62: return "x86_64";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    default: return "other";
  }
}

std::string elfProgramType(uint32_t v) {
  // The position in the list is the value, so the names must keep their order.
  static const char* kNames[] = {"NULL", "LOAD", "DYNAMIC", "INTERP", "NOTE", "SHLIB", "PHDR", "TLS"};
  if (v < 8) return kNames[v];
  return Sprintf("0x%x", v);
}

std::string elfSectionType(uint32_t v) {
  switch (v) {
    case 0: return "NULL";
    case 1: return "PROGBITS";
    case 2: return "SYMTAB";
    case 3: return "STRTAB";
    case 4: return "RELA";
    case 5: return "HASH";
    case 6: return "DYNAMIC";
    case 7: return "NOTE";
    case 8: return "NOBITS";
    case 9: return "REL";
    case 11: return "DYNSYM";
    case 14: return "INIT_ARRAY";
    case 15: return "FINI_ARRAY";
    case 17: return "GROUP";
    case 18: return "SYMTAB_SHNDX";
    default: return Sprintf("0x%x", v);
  }
}

std::string elfSymbolType(uint8_t v) {
  static const char* kNames[] = {"NOTYPE", "OBJECT", "FUNC", "SECTION", "FILE", "COMMON", "TLS"};
  if (v < 7) return kNames[v];
  return Sprintf("0x%x", v);
}

std::string elfSymbolBind(uint8_t v) {
  static const char* kNames[] = {"LOCAL", "GLOBAL", "WEAK"};
  if (v < 3) return kNames[v];
  return Sprintf("0x%x", v);
}

std::string elfSymbolVisibility(uint8_t v) {
  static const char* kNames[] = {"DEFAULT", "INTERNAL", "HIDDEN", "PROTECTED"};
  // The mask keeps the index within the four names.
  return kNames[v & 3];
}

std::string elfSymbolSection(uint16_t v) {
  switch (v) {
    case 0: return "UND";
    case 0xFFF1: return "ABS";
    case 0xFFF2: return "COMMON";
    default: return Sprintf("%d", v);
  }
}

// kNames is indexed by tag, so tag 5 is STRTAB; the bound of 24 must follow the length of the
// list.
std::string elfDynamicTag(int64_t v) {
  static const char* kNames[] = {"NULL",   "NEEDED", "PLTRELSZ", "PLTGOT",   "HASH",   "STRTAB", "SYMTAB", "RELA",
                                 "RELASZ", "RELAENT", "STRSZ",   "SYMENT",   "INIT",   "FINI",   "SONAME", "RPATH",
                                 "SYMBOLIC", "REL",  "RELSZ",    "RELENT",   "PLTREL", "DEBUG",  "TEXTREL", "JMPREL"};
  if (v >= 0 && v < 24) return kNames[v];
  if (v == 29) return "RUNPATH";
  return Sprintf("0x%x", v);
}

std::string elfProgramFlags(uint32_t v) {
  std::string s;
  if (v & 4) s += 'R';
  if (v & 2) s += 'W';
  if (v & 1) s += 'X';
  return s.empty() ? "-" : s;
}

// Letters follow the order of the list, so 0x6 gives AX. A bit without a letter is dropped, and
// with none left the result is a dash.
std::string elfSectionFlags(uint64_t v) {
  static const std::pair<uint64_t, char> kLetters[] = {{0x1, 'W'},  {0x2, 'A'},  {0x4, 'X'},  {0x10, 'M'},
                                                       {0x20, 'S'}, {0x40, 'I'}, {0x400, 'T'}};
  std::string s;
  for (auto [bit, c] : kLetters)
    if (v & bit) s += c;
  return s.empty() ? "-" : s;
}

// An offset beyond the table gives an empty string, and a string without a closing zero ends with
// the table.
std::string elfStringAt(std::span<const uint8_t> table, uint64_t off) {
  if (off >= table.size()) return {};
  return CString(table.subspan(size_t(off)));
}

}  // namespace detail

ParseResult ParseELF(const Document& doc) {
  Ctx ctx(doc);
  // Range clamps to the document, so a file of 52 to 63 bytes gets past the first test and is
  // judged by its class.
  auto hv = ctx.r.Range(0, 64);
  if (!hv || hv->size() < 52) return NoTree(Error("elf too short"));
  const Bytes& h = *hv;
  Layout L;
  // Every class byte other than 2 is read as 32-bit, and every data byte other than 2 as
  // little-endian.
  L.is64 = h[4] == 2;
  L.big = h[5] == 2;
  // A 64-bit header ends at 64; one cut short of that is as short as a
  // 32-bit header below 52.
  if (L.is64 && h.size() < 64) return NoTree(Error("elf too short"));

  Field root = ctx.Node("ELF", "container", 0, ctx.r.Size(),
                        std::string(L.is64 ? "64-bit" : "32-bit") + (L.big ? " big-endian" : " little-endian"));
  ctx.Add(root, "ei_mag", "bytes", 0, 4, "\\x7fELF");
  ctx.Add(root, "ei_class", "u8", 4, 1, L.is64 ? "64-bit" : "32-bit");
  ctx.Add(root, "ei_data", "u8", 5, 1, L.big ? "big-endian" : "little-endian");
  ctx.Add(root, "ei_version", "u8", 6, 1, Sprintf("%d", h[6]));
  ctx.Add(root, "ei_osabi", "u8", 7, 1, Sprintf("%d", h[7]));

  const uint16_t type = L.U16(h, 16), machine = L.U16(h, 18);
  const uint64_t entry = L.Word(h, 24, 24), phoff = L.Word(h, 32, 28), shoff = L.Word(h, 40, 32);
  // Five u16 values follow one another from base: 54, 56, 58, 60 and 62 in 64-bit files, ending at
  // 64; 42 to 50 in 32-bit files, ending at 52. These ends are the minimum sizes tested above.
  const size_t base = L.is64 ? 54 : 42;
  const uint16_t phentsize = L.U16(h, base), phnum = L.U16(h, base + 2), shentsize = L.U16(h, base + 4),
                 shnum = L.U16(h, base + 6), shstrndx = L.U16(h, base + 8);
  auto header = [&](const char* name, std::string value) { ctx.Add(root, name, "", 0, 0, std::move(value)); };
  header("e_type", Sprintf("%d (%s)", type, elfType(type)));
  header("e_machine", Sprintf("%d (%s)", machine, elfMachine(machine)));
  header("e_entry", Sprintf("0x%x", entry));
  header("e_phoff", Sprintf("0x%x", phoff));
  header("e_shoff", Sprintf("0x%x", shoff));
  header("e_phentsize", Sprintf("%d", phentsize));
  header("e_phnum", Sprintf("%d", phnum));
  header("e_shentsize", Sprintf("%d", shentsize));
  header("e_shnum", Sprintf("%d", shnum));
  header("e_shstrndx", Sprintf("%d", shstrndx));

  for (Field& f : elfProgramHeaders(ctx, L, phoff, phentsize, phnum)) root.Children.push_back(std::move(f));
  for (Field& f : elfSectionHeaders(ctx, L, shoff, shentsize, shnum, shstrndx)) root.Children.push_back(std::move(f));
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
