// ELF on system binaries and on objects the installed cross compilers build
// at test time (i386, x86-64, armhf, aarch64, big-endian MIPS), checked
// against readelf -W, and on hand-made headers.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "keelmaw/parsers/internal.hpp"
#include "support.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

// std::stoull throws when no digit can be read, so callers pass only text that a pattern has
// already matched as hexadecimal.
uint64_t Hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

// One row of readelf's section table. The address, offset, size and entry size are printed in
// hexadecimal, but link, info and alignment in decimal, which is why RunReadelf converts them
// differently.
struct RSection {
  std::string name, type, flags;
  uint64_t addr, off, size, es, link, info, align;
};
// The physical address is matched but not kept, since the parser's segment text has no such part
// to compare.
struct RSegment {
  std::string type, flags;
  uint64_t off, vaddr, filesz, memsz, align;
};
struct RSymbol {
  std::string name, type, bind, vis, ndx;
  uint64_t value, size;
};
// What RunReadelf gathers from one run. The vectors keep readelf's printed order, because
// CrossCheck pairs their entries with the parser's nodes by index.
struct Readelf {
  std::map<std::string, std::string> header;
  std::vector<RSection> sections;
  std::vector<RSegment> segments;
  std::map<std::string, std::vector<RSymbol>> symbols;  // by table name
  std::vector<std::string> needed;
};

// Reads the listing line by line, trying the patterns in a fixed order and remembering which table
// it is in. If the command fails the result is empty, which CrossCheck turns into a failure
// through its check that sections were found.
Readelf RunReadelf(const std::string& path) {
  Readelf out;
  // The C locale keeps the labels in English for the patterns below, and -W keeps each section and
  // segment on one line.
  auto text = Shell("LC_ALL=C readelf -W -h -l -S -s -d " + path);
  if (!text) return out;
  std::regex hdr(R"(^  ([A-Za-z][A-Za-z /.-]*[a-z]):\s+(.*?)\s*$)");
  // The name is matched lazily and may be empty, as for section 0, and so may the flags. The fixed
  // run of hexadecimal and decimal columns after them anchors the match.
  std::regex sec(R"(^\s*\[\s*\d+\] (.*?)\s+(\S+)\s+([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]+)\s+([A-Za-z]*)\s+(\d+)\s+(\d+)\s+(\d+)\s*$)");
  // Flags are exactly three characters with blanks for the missing ones, such as "R E", so they
  // are captured by width and not as a word.
  std::regex seg(R"(^  (\S+)\s+0x([0-9a-f]+) 0x([0-9a-f]+) 0x[0-9a-f]+ 0x([0-9a-f]+) 0x([0-9a-f]+) (.{3}) 0x([0-9a-f]+)$)");
  std::regex symtab(R"(^Symbol table '(.*)' contains)");
  // The size may be decimal or, for large symbols, hexadecimal with a 0x prefix. The name may be
  // missing altogether.
  std::regex sym(R"(^\s*\d+: ([0-9a-f]+)\s+(0x[0-9a-f]+|\d+) (\S+)\s+(\S+)\s+(\S+)\s+(\S+) ?(.*)$)");
  std::regex need(R"(\(NEEDED\)\s+Shared library: \[(.*)\])");
  // Once a symbol table title has been seen, table stays set. Later lines are then tried as
  // symbols first, and header labels are no longer accepted.
  std::string table;
  bool inSections = false;
  for (const std::string& l : Lines(*text)) {
    std::smatch m;
    if (l.starts_with("Section Headers:")) inSections = true;
    if (l.starts_with("Key to Flags:")) inSections = false;
    if (std::regex_search(l, m, symtab)) {
      table = m[1];
      // Indexing alone creates the entry, so a table without symbols is still found by CrossCheck
      // and its count of zero is compared.
      out.symbols[table];
    } else if (!table.empty() && std::regex_match(l, m, sym)) {
      std::string name = m[7];
      if (auto at = name.find('@'); at != std::string::npos) name = name.substr(0, at);
      std::string sz = m[2];
      out.symbols[table].push_back({name, m[3], m[4], m[5], m[6], Hex(m[1]),
                                    sz.starts_with("0x") ? Hex(sz.substr(2)) : std::stoull(sz)});
    } else if (inSections && std::regex_match(l, m, sec)) {
      out.sections.push_back({m[1], m[2], m[7], Hex(m[3]), Hex(m[4]), Hex(m[5]), Hex(m[6]), std::stoull(m[8]),
                              std::stoull(m[9]), std::stoull(m[10])});
    } else if (std::regex_match(l, m, seg)) {
      out.segments.push_back({m[1], m[6], Hex(m[2]), Hex(m[3]), Hex(m[4]), Hex(m[5]), Hex(m[7])});
    } else if (std::regex_search(l, m, need)) {
      out.needed.push_back(m[1]);
    } else if (table.empty() && !inSections && std::regex_match(l, m, hdr)) {
      // Labels count only before the first symbol table and outside the section list, so rows of
      // those tables can't overwrite header values.
      out.header[m[1]] = m[2];
    }
  }
  return out;
}

// Our names for the section and segment types readelf also knows by name.
std::string SectionType(const std::string& theirs) {
  static const std::set<std::string> same = {"NULL", "PROGBITS", "SYMTAB", "STRTAB",     "RELA",       "HASH",
                                             "DYNAMIC", "NOTE", "NOBITS", "REL", "DYNSYM", "INIT_ARRAY",
                                             "FINI_ARRAY", "GROUP", "SYMTAB_SHNDX"};
  // An empty answer means there is no shared name, and CrossCheck then leaves the type out of the
  // comparison while still checking the rest of the row.
  return same.count(theirs) ? theirs : "";
}

// Keeps the letters found in keep, in readelf's order, and gives "-" when none remain. With
// "WAXMSIT", "AXG" becomes "AX" and "G" becomes "-".
std::string OurFlags(const std::string& theirs, const std::string& keep) {
  std::string out;
  for (char c : theirs)
    if (keep.find(c) != std::string::npos) out += c;
  return out.empty() ? "-" : out;
}

// Parses the file with ParseELF and with readelf, then compares header, segments, sections,
// symbols and dynamic entries in turn. A failed ASSERT returns from this function only, so the
// caller goes on to its next file, and the trace names the file at fault.
void CrossCheck(const std::string& path) {
  SCOPED_TRACE(path);
  auto doc = OpenDoc(path);
  ASSERT_TRUE(doc);
  ParseResult r = ParseELF(*doc);
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  const Field& root = *r.Root;
  Readelf re = RunReadelf(path);
  ASSERT_FALSE(re.sections.empty());

  // A label missing from readelf's output yields an empty string here, so the comparisons that
  // follow fail with a message.
  bool is64 = re.header["Class"] == "ELF64";
  EXPECT_EQ(root.Value, std::string(is64 ? "64-bit" : "32-bit") +
                            (re.header["Data"].find("big") != std::string::npos ? " big-endian" : " little-endian"));
  EXPECT_EQ(Child(root, "e_entry")->Value, re.header["Entry point address"]);
  EXPECT_EQ(Child(root, "e_phnum")->Value, re.header["Number of program headers"]);
  EXPECT_EQ(Child(root, "e_shnum")->Value, re.header["Number of section headers"]);
  EXPECT_EQ(Child(root, "e_shstrndx")->Value, re.header["Section header string table index"]);
  // The parser writes this offset in hexadecimal and readelf writes it as decimal followed by
  // words, so the 0x is stripped and converted on one side and the text is cut at the first blank
  // on the other.
  EXPECT_EQ(Sprintf("%d", Hex(Child(root, "e_shoff")->Value.substr(2))),
            re.header["Start of section headers"].substr(0, re.header["Start of section headers"].find(' ')));
  // The parser gives "2 (EXEC)" and readelf gives "EXEC (Executable file)". Three letters after
  // the bracket are compared, which is the full length of DYN and REL.
  EXPECT_EQ(Child(root, "e_type")->Value.substr(Child(root, "e_type")->Value.find('(') + 1, 3),
            re.header["Type"].substr(0, 3));

  auto programs = ChildrenOfType(root, "program_header");
  ASSERT_EQ(programs.size(), re.segments.size());
  for (size_t i = 0; i < programs.size(); ++i) {
    const RSegment& s = re.segments[i];
    std::string flags;
    // Blanks are dropped and E becomes X, so readelf's "R E" turns into the parser's "RX".
    for (char c : s.flags)
      if (c != ' ') flags += c == 'E' ? 'X' : c;
    static const std::set<std::string> known = {"NULL", "LOAD", "DYNAMIC", "INTERP", "NOTE", "SHLIB", "PHDR", "TLS"};
    std::string want = Sprintf("offset=0x%x vaddr=0x%x filesz=%d memsz=%d flags=%s align=0x%x", s.off, s.vaddr,
                               s.filesz, s.memsz, flags.empty() ? "-" : flags, s.align);
    const std::string& v = programs[i]->Value;
    // The text after the first blank leaves out the type, which is compared below only for types
    // that both sides call by the same name. Other segments still have their numbers checked.
    EXPECT_EQ(v.substr(v.find(' ') + 1), want);
    if (known.count(s.type)) {
      EXPECT_EQ(v.substr(0, v.find(' ')), "type=" + s.type);
    }
  }

  auto sections = ChildrenOfType(root, "section_header");
  ASSERT_EQ(sections.size(), re.sections.size());
  for (size_t k = 0; k < sections.size(); ++k) {
    const RSection& s = re.sections[k];
    const Field& f = *sections[k];
    // A section without a name is shown by its index, so the first, null section is expected as
    // "section[0]".
    EXPECT_EQ(f.Name, s.name.empty() ? Sprintf("section[%d]", k) : s.name);
    std::string type = SectionType(s.type);
    std::string rest = Sprintf("offset=0x%x size=%d addr=0x%x flags=%s link=%d info=%d align=0x%x entsize=%d", s.off,
                               s.size, s.addr, OurFlags(s.flags, "WAXMSIT"), s.link, s.info, s.align, s.es);
    EXPECT_EQ(f.Value.substr(f.Value.find(' ') + 1), rest) << f.Name;
    if (!type.empty()) {
      EXPECT_EQ(f.Value.substr(0, f.Value.find(' ')), "type=" + type);
    }
    auto table = re.symbols.find(s.name);
    if (table != re.symbols.end() && (s.type == "SYMTAB" || s.type == "DYNSYM")) {
      const auto& syms = table->second;
      // The parser lists at most 4096 symbols of a table. Larger tables are compared over that
      // first part only, and the loop below runs over the parser's children to stay inside both
      // lists.
      ASSERT_EQ(f.Children.size(), std::min<size_t>(syms.size(), 4096)) << s.name;
      for (size_t i = 0; i < f.Children.size(); ++i) {
        const RSymbol& y = syms[i];
        std::string name = y.name.empty() ? Sprintf("<unnamed:%d>", i) : y.name;
        std::string ndx = y.ndx == "COM" ? "COMMON" : y.ndx;
        static const std::set<std::string> types = {"NOTYPE", "OBJECT", "FUNC", "SECTION", "FILE", "COMMON", "TLS"};
        // Types outside the set become an empty string, taken here as an empty substring, and the
        // type check below is then skipped. An IFUNC symbol, for example, is compared by its other
        // columns alone.
        std::string type2 = types.count(y.type) ? y.type : f.Children[i].Value.substr(0, 0);
        const std::string& v = f.Children[i].Value;
        // The node's name holds the index and then the symbol's name, so only the part before the
        // first blank is compared.
        EXPECT_EQ(f.Children[i].Name.substr(0, f.Children[i].Name.find(' ')), Sprintf("symbol[%d]", i));
        // A versioned name is shown bare (readelf appends the version), and
        // readelf names section symbols after their section.
        if (y.type != "SECTION") {
          EXPECT_TRUE(v.starts_with("name=" + name + " ")) << v << " vs " << name;
        }
        EXPECT_NE(v.find(Sprintf(" vis=%s shndx=%s value=0x%x size=%d", y.vis, ndx, y.value, y.size)), std::string::npos)
            << v;
        if (!type2.empty()) {
          EXPECT_NE(v.find(" type=" + type2 + " "), std::string::npos) << v;
        }
        // Bindings other than these three are not compared.
        if (y.bind == "LOCAL" || y.bind == "GLOBAL" || y.bind == "WEAK") {
          EXPECT_NE(v.find(" bind=" + y.bind + " "), std::string::npos) << v;
        }
      }
    }
    if (s.type == "DYNAMIC") {
      std::vector<std::string> needed;
      // Entries are collected in file order, so both the libraries and their sequence have to
      // agree with readelf.
      for (const Field& d : f.Children)
        if (d.Value.starts_with("NEEDED=")) needed.push_back(d.Value.substr(7));
      EXPECT_EQ(needed, re.needed);
      ASSERT_FALSE(f.Children.empty());
      // The walk keeps the terminating NULL entry and stops there, so it has to be the last child
      // even when the section has spare entries behind it.
      EXPECT_EQ(f.Children.back().Value, "NULL=0x0");
    }
  }
}

TEST(ELFReal, SystemBinaries) {
  if (!HaveTool("readelf")) GTEST_SKIP() << "binutils is not installed";
  for (const char* p : {"/bin/ls", "/bin/sh"}) CrossCheck(p);
  auto libc = Shell("gcc -print-file-name=libc.so.6");
  // The compiler ends the path with a newline, which must go before the path is used as a file
  // name.
  if (libc) CrossCheck(libc->substr(0, libc->find_last_not_of(" \n") + 1));
}

TEST(ELFReal, CrossCompilers) {
  if (!HaveTool("readelf")) GTEST_SKIP() << "binutils is not installed";
  TempDir t;
  std::string src = t.WriteText("lib.c",
                                "int counter = 3;\n"
                                "static int hidden(int x) { return x * 2; }\n"
                                "__attribute__((visibility(\"protected\"))) int twice(int x) { return hidden(x) + counter; }\n"
                                "__attribute__((weak)) int maybe(void) { return 1; }\n");
  // The cross toolchains come without their C libraries: every object is
  // linked without them, against a small library of its own so that the
  // dynamic section has a NEEDED entry.
  t.WriteText("dep.c", "int dep(int x) { return x + 1; }\n");
  struct Target {
    const char* cc;
    const char* flags;
    const char* out;
  } targets[] = {
      {"gcc", "-m32", "i386"},
      {"gcc", "", "x86_64"},
      {"arm-linux-gnueabihf-gcc", "", "armhf"},
      {"aarch64-linux-gnu-gcc", "", "aarch64"},
      {"mips-linux-gnu-gcc", "", "mips"},
  };
  // Counts the targets whose three build steps all worked, as opposed to those skipped for want of
  // a compiler.
  int built = 0;
  for (const Target& tg : targets) {
    if (!HaveTool(tg.cc)) continue;
    const std::string cc = std::string(tg.cc) + " " + tg.flags + " -nostdlib -fPIC ";
    const std::string dep = t.Path(std::string("libdep_") + tg.out + ".so");
    const std::string out = t.Path(std::string(tg.out) + ".so");
    const std::string obj = t.Path(std::string(tg.out) + ".o");
    // The order matters: the library has to exist before the shared object can be linked against
    // it. Its soname is what the linker records as NEEDED, so the entry reads libdep_i386.so.1 and
    // not the temporary path.
    if (!Shell(cc + "-shared -Wl,-soname,libdep_" + tg.out + ".so.1 -o " + dep + " " + t.Path("dep.c")) ||
        !Shell(cc + "-shared -o " + out + " " + src + " " + dep) || !Shell(cc + "-c -o " + obj + " " + src)) {
      // A compiler that is present but fails counts as an error, unlike a missing one, and the
      // remaining targets are still tried.
      ADD_FAILURE() << tg.cc << " failed";
      continue;
    }
    ++built;
    CrossCheck(out);
    // The relocatable object brings in the case of a file without program headers, where both
    // segment lists have to be empty.
    CrossCheck(obj);
  }
  // Missing compilers are skipped one by one, but gcc accounts for only two rows, so at least one
  // cross compiler has to work as well.
  EXPECT_GE(built, 3);
  // These values are written out so that the big-endian result is also pinned without readelf.
  if (HaveTool("mips-linux-gnu-gcc")) {
    auto doc = OpenDoc(t.Path("mips.so"));
    ParseResult r = ParseELF(*doc);
    EXPECT_EQ(Child(*r.Root, "e_machine")->Value, "8 (MIPS)");
    EXPECT_EQ(r.Root->Value, "32-bit big-endian");
  }
}

// A minimal header of the class with the given header fields.
std::vector<uint8_t> Header32(uint32_t phoff, uint16_t phnum, uint32_t shoff, uint16_t shnum, uint16_t shstrndx) {
  Buf b;
  // The identification takes 16 bytes, with class 1 for 32-bit and data 1 for little-endian. The
  // fields after it bring the header to 52 bytes, so whatever a test appends starts at offset 52.
  b.str("\x7f" "ELF").u8(1).u8(1).u8(1).u8(0).zeros(8);
  b.le16(2).le16(3).le32(1).le32(0x8048000).le32(phoff).le32(shoff).le32(0).le16(52).le16(32).le16(phnum).le16(40)
      .le16(shnum).le16(shstrndx);
  return b.b;
}

TEST(ELF, HeaderOnly) {
  TempDir t;
  // One byte less than the 52 of a 32-bit header.
  EXPECT_EQ(ErrText(ParseELF(*DocOf(t, std::vector<uint8_t>(51, 0)))), "elf too short");
  // Five program headers are declared at offset 0. The count of 15 children below shows that none
  // is read, although 32 bytes at offset 0 would fit in the file.
  ParseResult r = ParseELF(*DocOf(t, Header32(0, 5, 0, 0, 0)));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Root->Children.size(), 15u);
  EXPECT_EQ(Child(*r.Root, "e_type")->Value, "2 (EXEC)");
  EXPECT_EQ(Child(*r.Root, "e_machine")->Value, "3 (x86)");
  EXPECT_EQ(Child(*r.Root, "e_entry")->Value, "0x8048000");
  EXPECT_EQ(Child(*r.Root, "e_entry")->Type, "");
  // The node carries a decoded value and no position: its offset is 0 although the entry point is
  // stored at byte 24.
  EXPECT_EQ(Child(*r.Root, "e_entry")->Offset, 0);

  // Not ELF at all, chosen by hand: a tree all the same.
  std::vector<uint8_t> junk(64, 0x41);
  // A class that is neither 1 nor 2 is read as 32-bit. The magic shown below is fixed text and not
  // the file's bytes, which are all 0x41 there.
  junk[4] = 3;
  ParseResult j = ParseELF(*DocOf(t, junk));
  ASSERT_TRUE(j.Ok());
  EXPECT_EQ(Child(*j.Root, "ei_mag")->Value, "\\x7fELF");
  EXPECT_EQ(Child(*j.Root, "ei_class")->Value, "32-bit");
  // A 64-bit class in 60 bytes lacks its header's end.
  std::vector<uint8_t> cut(60, 0);
  cut[4] = 2;
  EXPECT_EQ(ErrText(ParseELF(*DocOf(t, cut))), "elf too short");
}

TEST(ELF, WalksEndQuietly) {
  TempDir t;
  // Three program headers declared, one in the file.
  Buf b;
  // The table begins right behind the header at 52. One 32-byte entry ends the file at 84, where
  // the second would start, and the walk stops there without an error.
  b.b = Header32(52, 3, 0, 0, 0);
  b.le32(1).le32(0).le32(0x1000).le32(0).le32(10).le32(20).le32(5).le32(0x1000);
  ParseResult r = ParseELF(*DocOf(t, b.b));
  ASSERT_TRUE(r.Ok());
  auto ph = ChildrenOfType(*r.Root, "program_header");
  ASSERT_EQ(ph.size(), 1u);
  EXPECT_EQ(ph[0]->Value, "type=LOAD offset=0x0 vaddr=0x1000 filesz=10 memsz=20 flags=RX align=0x1000");

  // Sections with a bad name index, a symbol table of entsize 0 and a dynamic
  // table whose NULL comes early.
  Buf s;
  // The section table is at 200 with 4 entries. Name table index 9 is outside it, so the sections
  // fall back to names made from their index.
  s.b = Header32(0, 0, 200, 4, 9);
  s.pad(100);
  // symbols at 100: null and one GLOBAL FUNC, shndx ABS
  s.zeros(16).le32(1).le32(0x400).le32(8).u8(0x12).u8(0).le16(0xFFF1);
  // dynamic at 132: NEEDED with an offset outside the string table, NULL, then junk
  s.le32(1).le32(999).le32(0).le32(0).le32(24).le32(0);
  // The explicit length keeps the leading and closing NUL in the data. Name offset 1 therefore
  // reads "libz.so", and offset 999 lies far outside these 9 bytes.
  s.pad(160).str(std::string_view("\0libz.so\0", 9));  // string table at 160
  s.pad(200);
  // Writes one 40-byte section header. The parameters are not in file order: flags comes last here
  // but is stored third, ahead of the address.
  auto sh = [&](uint32_t type, uint32_t off, uint32_t size, uint32_t link, uint32_t entsize, uint32_t flags) {
    s.le32(0).le32(type).le32(flags).le32(0).le32(off).le32(size).le32(link).le32(0).le32(0).le32(entsize);
  };
  sh(0, 0, 0, 0, 0, 0);
  // With an entry size of 0 the parser steps by the 16 bytes of a 32-bit symbol, so 32 bytes give
  // two. Flags 0x32 are 0x2, 0x10 and 0x20, shown as AMS.
  sh(2, 100, 32, 3, 0, 0x32);
  // The 24 bytes hold three entries of 8, but the second is NULL, so only two children are
  // expected and the third is not reached.
  sh(6, 132, 24, 3, 8, 0);
  sh(3, 160, 9, 0, 0, 0);
  ParseResult e = ParseELF(*DocOf(t, s.b));
  ASSERT_TRUE(e.Ok());
  auto secs = ChildrenOfType(*e.Root, "section_header");
  ASSERT_EQ(secs.size(), 4u);
  EXPECT_EQ(secs[0]->Name, "section[0]");
  EXPECT_EQ(secs[1]->Name, "section[1]");
  EXPECT_EQ(secs[1]->Value, "type=SYMTAB offset=0x64 size=32 addr=0x0 flags=AMS link=3 info=0 align=0x0 entsize=0");
  ASSERT_EQ(secs[1]->Children.size(), 2u);
  EXPECT_EQ(secs[1]->Children[0].Name, "symbol[0] <unnamed:0>");
  // The info byte 0x12 splits into binding 1, GLOBAL, and type 2, FUNC. Section index 0xFFF1 is
  // the reserved value shown as ABS.
  EXPECT_EQ(secs[1]->Children[1].Value,
            "name=libz.so bind=GLOBAL type=FUNC vis=DEFAULT shndx=ABS value=0x400 size=8");
  ASSERT_EQ(secs[2]->Children.size(), 2u);
  // A name that can't be read from the string table is replaced by the raw number, 999 in
  // hexadecimal.
  EXPECT_EQ(secs[2]->Children[0].Value, "NEEDED=0x3e7");
  EXPECT_EQ(secs[2]->Children[1].Value, "NULL=0x0");
}

TEST(ELF, NameTables) {
  using namespace detail;
  // Tags without a name come out in hexadecimal. A negative one keeps its sign behind the prefix,
  // as in "0x-5" below.
  EXPECT_EQ(elfDynamicTag(24), "0x18");
  EXPECT_EQ(elfDynamicTag(29), "RUNPATH");
  EXPECT_EQ(elfDynamicTag(-5), "0x-5");
  EXPECT_EQ(elfDynamicTag(0x6ffffffb), "0x6ffffffb");
  EXPECT_EQ(elfSymbolBind(10), "0xa");
  EXPECT_EQ(elfSymbolType(10), "0xa");
  EXPECT_EQ(elfSymbolVisibility(3), "PROTECTED");
  // Ordinary section indexes are printed in decimal, and reserved ones by name.
  EXPECT_EQ(elfSymbolSection(5), "5");
  EXPECT_EQ(elfSymbolSection(0xFFF2), "COMMON");
  EXPECT_EQ(elfSectionType(16), "0x10");
  EXPECT_EQ(elfProgramType(0x6474e550), "0x6474e550");
  EXPECT_EQ(elfProgramFlags(0), "-");
  // 6 is 4 for R plus 2 for W. Letters follow the order R, W, X, and a value of 0 gives "-".
  EXPECT_EQ(elfProgramFlags(6), "RW");
  EXPECT_EQ(elfSectionFlags(0x6), "AX");
  EXPECT_EQ(elfSectionFlags(0x440), "IT");
  EXPECT_EQ(elfType(0), "UNKNOWN");
  EXPECT_EQ(elfMachine(243), "RISC-V");
  EXPECT_EQ(elfMachine(1), "other");
}

}  // namespace
}  // namespace tq::keelmaw::parsers
