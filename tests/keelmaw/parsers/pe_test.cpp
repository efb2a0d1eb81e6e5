// PE on executables and a DLL that mingw-w64 builds at test time (with
// windres resources: an icon, a version block, a manifest, a string table and
// named data), checked against objdump -p and -h, and on hand-made images.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "keelmaw/parsers/internal.hpp"
#include "support.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

// Stops at the first character that is no hex digit, so "00000003 (Windows CUI)" gives 3. Text
// without a leading number, such as the empty string of a missing map key, throws and fails the
// test.
uint64_t Hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

// Builds all images once for the suite and shares them through static members. The tests only read
// them, so their order does not matter.
class MingwImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const TempDir& t = *dir_;
    // The two calls need functions from more than one DLL, which gives the import comparison
    // several descriptors to walk.
    t.WriteText("m.c",
                "#include <stdio.h>\n#include <windows.h>\n"
                "int main(void) { printf(\"hi\\n\"); MessageBoxA(0, \"a\", \"b\", 0); return 0; }\n");
    // Two functions and one variable, so that data exports are covered too. DLLExports relies on
    // there being exactly three.
    t.WriteText("d.c",
                "__declspec(dllexport) int add(int a, int b) { return a + b; }\n"
                "__declspec(dllexport) int mul(int a, int b) { return a * b; }\n"
                "__declspec(dllexport) int counter = 5;\n");
    t.WriteText("app.manifest",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" "
                "manifestVersion=\"1.0\"></assembly>\n");
    // String IDs 1 and 5 share one resource, since a string table is stored in blocks of 16 IDs:
    // both belong to block #1. ResourcePayloads expects these exact names, versions and texts, so
    // the two must change together.
    t.WriteText("r.rc",
                "1 ICON \"i.ico\"\n"
                "1 24 \"app.manifest\"\n"
                "STRINGTABLE { 1, \"hello\" 5, \"five\" }\n"
                "MYDATA RCDATA { \"plain text payload\\0\" }\n"
                "1 VERSIONINFO FILEVERSION 1,2,3,4 PRODUCTVERSION 5,6,7,8 FILEFLAGS 0 FILETYPE 1\n"
                "BEGIN\n"
                " BLOCK \"StringFileInfo\" { BLOCK \"040904b0\" { VALUE \"CompanyName\", \"Acme\" "
                "VALUE \"ProductName\", \"Widget\" } }\n"
                " BLOCK \"VarFileInfo\" { VALUE \"Translation\", 0x409, 1200 }\n"
                "END\n");
    const std::string d = t.Dir().string();
    // The steps are chained with &&, so made_ is true only if each one succeeded. The cd comes
    // first because the sources, and the icon and manifest named in r.rc, are given by relative
    // path.
    made_ = Shell("cd " + d +
                " && /usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (16, 16), (1, 2, 3)).save('i.ico')\""
                " && x86_64-w64-mingw32-windres r.rc -O coff -o r64.o"
                " && x86_64-w64-mingw32-gcc -O1 -o m64.exe m.c r64.o"
                " && x86_64-w64-mingw32-gcc -O1 -shared -o d64.dll d.c"
                " && i686-w64-mingw32-windres r.rc -O coff -o r32.o"
                " && i686-w64-mingw32-gcc -O1 -o m32.exe m.c r32.o")
                .has_value();
  }
  // Runs once after the last test of the suite; until then the paths handed out by P must stay
  // valid.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // A skip inside SetUp keeps the test body from running, so no test opens an image that was not
    // built.
    if (!made_) GTEST_SKIP() << "mingw-w64, windres or python3-pil is not installed";
  }
  static std::string P(const std::string& n) { return dir_->Path(n); }
  // A pointer, so the directory is created when the suite starts and not during static
  // initialisation of the program.
  static TempDir* dir_;
  static bool made_;
};
TempDir* MingwImages::dir_ = nullptr;
bool MingwImages::made_ = false;

// The reference side of the comparison: what objdump prints, sorted into the lists that CrossCheck
// and DLLExports walk by index. The order of the output is therefore kept.
struct Objdump {
  // Header fields by name, as text. Numbers stay zero-padded hex, so compare them through Hex.
  std::map<std::string, std::string> fields;
  std::vector<std::pair<std::string, std::vector<std::string>>> imports;  // DLL, member names
  std::vector<std::string> exportNames;
  std::vector<uint64_t> exportRVAs;  // by function index
  uint64_t ordinalBase = 0;
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> leaves;  // rva, size, codepage
  struct Sec {
    std::string name;
    uint64_t size, vma, fileOff;
  };
  std::vector<Sec> sections;
};

// Reads the output line by line, trying the patterns from the most specific to the loosest. On
// failure the result stays empty, which CrossCheck catches by requiring sections.
Objdump RunObjdump(const std::string& path) {
  Objdump o;
  // The C locale keeps the labels in English, since the patterns below match them literally.
  auto text = Shell("LC_ALL=C objdump -p -h " + path);
  if (!text) return o;
  // Group 2 is the hex value and group 4 the optional explanation in brackets, without the
  // brackets.
  std::regex field(R"(^([A-Za-z]+)\s+([0-9a-f]+)(\s+\((.*)\))?$)");
  std::regex dll(R"(^\tDLL Name: (.*)$)");
  std::regex member(R"(^\t[0-9a-f]+\s+\d+\s+(\S+)$)");
  std::regex expName(R"(^\t\[\s*\d+\] (\S+)$)");
  std::regex expRVA(R"(^\t\[\s*\d+\] \+base\[\s*\d+\] ([0-9a-f]+) Export RVA$)");
  std::regex base(R"(^Ordinal Base\s+(\d+))");
  std::regex leaf(R"(Leaf: Addr: 0x([0-9a-f]+), Size: 0x([0-9a-f]+), Codepage: (\d+))");
  // Columns are index, name, size, VMA, LMA, file offset and alignment. The LMA is matched but not
  // captured, so group 4 is the file offset.
  std::regex sec(R"(^\s+\d+ (\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+2\*\*\d+$)");
  // Set while inside the name table. Its rows are only a bracketed number and a word, so they are
  // accepted nowhere else.
  bool inNames = false;
  for (const std::string& l : Lines(*text)) {
    std::smatch m;
    if (l.starts_with("[Ordinal/Name Pointer] Table")) {
      inNames = true;
      continue;
    }
    if (inNames && std::regex_match(l, m, expName)) {
      o.exportNames.push_back(m[1]);
      continue;
    }
    // The first line that is no name row ends the table. That same line then runs through the
    // patterns below, so it is not lost.
    inNames = false;
    if (std::regex_match(l, m, dll)) {
      o.imports.push_back({m[1], {}});
    } else if (!o.imports.empty() && std::regex_match(l, m, member)) {
      // Members follow the line of their DLL, so they belong to the entry added last.
      o.imports.back().second.push_back(m[1]);
    } else if (std::regex_match(l, m, expRVA)) {
      o.exportRVAs.push_back(Hex(m[1]));
    } else if (std::regex_search(l, m, base)) {
      o.ordinalBase = std::stoull(m[1]);
    } else if (std::regex_search(l, m, leaf)) {
      o.leaves.emplace_back(Hex(m[1]), Hex(m[2]), std::stoull(m[3]));
    } else if (std::regex_match(l, m, sec)) {
      o.sections.push_back({m[1], Hex(m[2]), Hex(m[3]), Hex(m[4])});
    } else if (std::regex_match(l, m, field)) {
      // Rebuilds the text with one space before the bracket, because the tool pads this column
      // with varying white space.
      o.fields[m[1]] = m[4].matched ? m[2].str() + " (" + m[4].str() + ")" : m[2].str();
    }
  }
  return o;
}

// Collects parents before children and siblings in file order, because CrossCheck pairs the result
// with objdump's leaves by index. The pointers lead into the tree and last only as long as its
// ParseResult.
void CollectData(const Field& f, std::vector<const Field*>& out) {
  if (f.Type == "resource_data") out.push_back(&f);
  for (const Field& c : f.Children) CollectData(c, out);
}

// Compares one real image with objdump, from the headers down to the resource leaves. A failed
// ASSERT leaves this function only; the calling test goes on after it.
void CrossCheck(const std::string& path, bool pe32plus) {
  SCOPED_TRACE(path);
  ParseResult r = ParsePE(*OpenDoc(path));
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  const Field& root = *r.Root;
  Objdump o = RunObjdump(path);
  // An empty reference would otherwise make several of the loops below pass without comparing
  // anything.
  ASSERT_FALSE(o.sections.empty());

  EXPECT_EQ(Child(root, "Machine")->Value, pe32plus ? "0x8664 (x86_64)" : "0x014c (i386)");
  const Field* opt = Child(root, "optional_header");
  ASSERT_NE(opt, nullptr);
  EXPECT_EQ(opt->Value, pe32plus ? "PE32+" : "PE32");
  EXPECT_EQ(Child(*opt, "Magic")->Value, pe32plus ? "0x020b (PE32+)" : "0x010b (PE32)");
  // Both sides go through a number because objdump pads with zeros: 00001000 becomes 0x1000, the
  // form the parser prints.
  for (const char* name : {"AddressOfEntryPoint", "BaseOfCode", "ImageBase", "SectionAlignment", "FileAlignment",
                           "SizeOfImage"})
    EXPECT_EQ(Child(*opt, name)->Value, Sprintf("0x%x", Hex(o.fields[name]))) << name;
  EXPECT_EQ(Child(*opt, "Subsystem")->Value, "windows_cui");
  // Pins the reference as well, so the fixed text on the line above is known to suit this image.
  EXPECT_EQ(o.fields["Subsystem"], "00000003 (Windows CUI)");

  // objdump lists sections at absolute addresses and the parser at addresses relative to the image
  // base. A section at base + 0x1000 must come out as vaddr=0x1000.
  const uint64_t imageBase = Hex(o.fields["ImageBase"]);
  auto sections = ChildrenOfType(root, "section");
  ASSERT_EQ(sections.size(), o.sections.size());
  for (size_t i = 0; i < sections.size(); ++i) {
    const Field& s = *sections[i];
    if (!s.Name.starts_with("/")) {  // long names live in the COFF string table
      EXPECT_EQ(s.Name, o.sections[i].name);
    }
    // The blank after the raw offset ends the number, so a longer one with the same first digits
    // does not match. The fields after it are left unchecked.
    EXPECT_TRUE(s.Value.starts_with(Sprintf("vaddr=0x%x vsize=%d raw=0x%x ", o.sections[i].vma - imageBase,
                                            o.sections[i].size, o.sections[i].fileOff)))
        << s.Value;
  }

  auto imports = ChildrenOfType(root, "import_descriptor");
  ASSERT_EQ(imports.size(), o.imports.size());
  for (size_t i = 0; i < imports.size(); ++i) {
    // The blank after the DLL name prevents a match on a name that merely begins the same way.
    EXPECT_TRUE(imports[i]->Value.starts_with("dll=" + o.imports[i].first + " ")) << imports[i]->Value;
    std::vector<std::string> names;
    // Cuts off "name=". This holds because these programs import by name; an import by ordinal
    // would leave a mangled text and fail the comparison.
    for (const Field& th : imports[i]->Children) names.push_back(th.Value.substr(5));
    EXPECT_EQ(names, o.imports[i].second) << o.imports[i].first;
  }

  std::vector<const Field*> data;
  // The DLL is built without resources. Its list stays empty and must then agree with objdump
  // finding no leaves.
  if (const Field* res = Child(root, "resources")) CollectData(*res, data);
  ASSERT_EQ(data.size(), o.leaves.size());
  for (size_t i = 0; i < data.size(); ++i) {
    auto [rva, size, cp] = o.leaves[i];
    // Stops at "file=0x" because the leaves kept from objdump carry no file offset to compare
    // with.
    EXPECT_TRUE(data[i]->Value.starts_with(Sprintf("data_rva=0x%x size=%d codepage=%d file=0x", rva, size, cp)))
        << data[i]->Value;
  }
}

// Entries of the resource tree by their path.
void CollectEntries(const Field& f, std::map<std::string, const Field*>& out) {
  // The path is the last part of the value, so everything after "path=" is the key. Entries on
  // each level are stored: "RT_ICON(3)" as well as "RT_ICON(3)/#1/en-US".
  if (f.Type == "resource_entry") {
    auto p = f.Value.find("path=");
    out[f.Value.substr(p + 5)] = &f;
  }
  for (const Field& c : f.Children) CollectEntries(c, out);
}

const Field* Payload(const Field& entry, std::string_view name) {
  // Only an entry that leads straight to data has "data" as its first child. An entry that opens
  // another directory gives null, as does a name that is not there.
  if (entry.Children.empty() || entry.Children[0].Name != "data") return nullptr;
  return Child(entry.Children[0], name);
}

TEST_F(MingwImages, Executable64AgainstObjdump) { CrossCheck(P("m64.exe"), true); }
TEST_F(MingwImages, Executable32AgainstObjdump) { CrossCheck(P("m32.exe"), false); }

TEST_F(MingwImages, DLLExports) {
  CrossCheck(P("d64.dll"), true);
  ParseResult r = ParsePE(*OpenDoc(P("d64.dll")));
  Objdump o = RunObjdump(P("d64.dll"));
  const Field* ex = Child(*r.Root, "exports");
  ASSERT_NE(ex, nullptr);
  // The ordinal base is the linker's choice and comes from objdump; the counts follow from the
  // three exports in d.c.
  EXPECT_EQ(ex->Value, Sprintf("module=d64.dll ordinal_base=%d functions=3 names=3", o.ordinalBase));
  ASSERT_EQ(ex->Children.size(), o.exportNames.size());
  for (size_t m = 0; m < ex->Children.size(); ++m) {
    const Field& e = ex->Children[m];
    EXPECT_EQ(e.Name, Sprintf("export[%d] %s", m, o.exportNames[m]));
    std::smatch sm;
    ASSERT_TRUE(std::regex_search(e.Value, sm, std::regex(R"(^name=(\S+) ordinal=(\d+) rva=0x([0-9a-f]+) file=0x)")));
    // Names are sorted separately from functions, so position m does not select the address. The
    // ordinal minus the base does. An ordinal below the base would wrap to a huge value and fail
    // the range check that follows.
    const uint64_t idx = std::stoull(sm[2]) - o.ordinalBase;
    ASSERT_LT(idx, o.exportRVAs.size());
    EXPECT_EQ(Hex(sm[3]), o.exportRVAs[idx]);
  }
}

// Both executables are built from the same r.rc, so one set of expectations serves PE32 and PE32+.
TEST_F(MingwImages, ResourcePayloads) {
  for (const char* exe : {"m64.exe", "m32.exe"}) {
    SCOPED_TRACE(exe);
    ParseResult r = ParsePE(*OpenDoc(P(exe)));
    const Field* res = Child(*r.Root, "resources");
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->Children[0].Name, "directory depth=0");
    std::map<std::string, const Field*> entries;
    CollectEntries(*res, entries);

    // A path has three levels: type, ID or name, and language.
    ASSERT_TRUE(entries.count("RT_ICON(3)/#1/en-US"));
    // The name carries a prefix up to its first space; only the label after it is compared.
    EXPECT_EQ(entries["RT_ICON(3)"]->Name.substr(entries["RT_ICON(3)"]->Name.find(' ') + 1), "RT_ICON(3)");
    EXPECT_EQ(entries["RT_ICON(3)"]->Children[0].Name, "directory depth=1");
    EXPECT_EQ(entries["RT_ICON(3)/#1"]->Children[0].Name, "directory depth=2");
    EXPECT_NE(Payload(*entries["RT_ICON(3)/#1/en-US"], "payload"), nullptr);
    EXPECT_TRUE(entries.count("RT_GROUP_ICON(14)/#1/en-US"));

    const Field& ver = *entries.at("RT_VERSION(16)/#1/en-US");
    EXPECT_TRUE(Payload(ver, "version_info")->Value.starts_with("key=VS_VERSION_INFO length="));
    EXPECT_EQ(Payload(ver, "fixed_file_info")->Value,
              "file=1.2.3.4 product=5.6.7.8 flags=0x0 type=0x1 subtype=0x0");
    // Only the keys of the string block are expected, in file order. Translation sits in the other
    // block and must not show up as a hint.
    std::vector<std::string> hints;
    for (const Field& c : ver.Children[0].Children)
      if (c.Type == "version_string_hint") hints.push_back(c.Name);
    EXPECT_EQ(hints, (std::vector<std::string>{"CompanyName", "ProductName"}));

    const Field& str = *entries.at("RT_STRING(6)/#1/en-US");
    const Field* s1 = Payload(str, "string[1]");
    ASSERT_NE(s1, nullptr);
    EXPECT_EQ(s1->Value, "hello");
    // Each string starts with a 16-bit length. The empty string 0 takes 2 bytes and the length of
    // string 1 another 2, so its text begins at 4.
    EXPECT_EQ(s1->Offset, Payload(str, "payload")->Offset + 4);
    EXPECT_EQ(Payload(str, "string[5]")->Value, "five");
    // IDs without text still occupy a slot in the block, but the parser gives them no field.
    EXPECT_EQ(Payload(str, "string[0]"), nullptr);

    EXPECT_TRUE(Payload(*entries.at("RT_MANIFEST(24)/#1/en-US"), "manifest")->Value.starts_with("<?xml version="));
    // The resource ends in a NUL byte, which the preview must leave out.
    EXPECT_EQ(Payload(*entries.at("RT_RCDATA(10)/MYDATA/en-US"), "text_preview")->Value, "plain text payload");
  }
}

// A hand-made PE32+ image: headers, one section covering everything, and
// the data directories the test fills in.
struct Image {
  Buf b;
  // Offset of the PE signature, right behind the 64-byte DOS header.
  static constexpr size_t kL = 0x40;
  // The optional header follows 4 bytes of signature and 20 bytes of COFF header, so it starts at
  // 88.
  static constexpr size_t kOpt = kL + 24;
  static constexpr size_t kSec = kOpt + 240;
  // 240 bytes is the full PE32+ optional header: 112 fixed bytes and 16 directories of 8. Other
  // sizes and magics let a test build short or odd headers.
  Image(uint16_t optSize = 240, uint16_t magic = 0x20B) {
    // The field at offset 60 holds the position of the PE signature.
    b.str("MZ").pad(60).le32(kL);
    b.pad(kL).str("PE").u8(0).u8(0).le16(0x8664).le16(1).le32(7).le32(0).le32(0).le16(optSize).le16(0x22);
    b.pad(kOpt).le16(magic);
    // Entry point, base of code and image size, at their offsets within the optional header.
    b.put32le(kOpt + 16, 0x1000).put32le(kOpt + 20, 0x1000).put32le(kOpt + 56, 0x10000);
    b.put16le(kOpt + 68, 3);
    // The directory count, at the place where PE32+ keeps it. Without it the entries written by
    // Dir would not be announced.
    b.put32le(kOpt + 108, 16);
    b.pad(kOpt + optSize);
    // one section ".all": RVA 0x1000 -> file 0x400, 64 KiB
    b.str(".all").zeros(4).le32(0x10000).le32(0x1000).le32(0x10000).le32(0x400).zeros(12).le32(0x60000020);
    // Extends the file to the end of the section's raw data, so RVAs from 0x1000 up to 0x10FFF
    // have a byte behind them.
    b.pad(0x400 + 0x10000);
  }
  // Directories start 112 bytes into a PE32+ optional header, 8 bytes each: number 1 lies at 120.
  // PE32 has them elsewhere, so this suits images with the default magic only.
  void Dir(int i, uint32_t rva, uint32_t size) {
    b.put32le(kOpt + 112 + 8 * i, rva);
    b.put32le(kOpt + 112 + 8 * i + 4, size);
  }
  // File offset of an RVA in the one section.
  static size_t F(uint32_t rva) { return rva - 0x1000 + 0x400; }
  // Writes no terminator; the zeros of the padding end the text. The index is not checked, so the
  // RVA must be 0x1000 or more and the text must fit. RVA 0x3902 lands at file offset 0x2D02.
  void Str(uint32_t rva, std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) b.b[F(rva) + i] = uint8_t(s[i]);
  }
};

TEST(PE, HeaderFailures) {
  TempDir t;
  // One byte short of the 64-byte DOS header.
  EXPECT_EQ(ErrText(ParsePE(*DocOf(t, std::vector<uint8_t>(63, 'M')))), "too short");
  Buf past;
  // A complete DOS header whose signature offset, 1000 or 0x3e8, lies far beyond the 64 bytes of
  // the file.
  past.str("MZ").pad(60).le32(1000);
  ParseResult p = ParsePE(*DocOf(t, past.b));
  EXPECT_EQ(ErrText(p), "no PE signature");
  // A failed parse still returns the fields read so far, so the user can see which offset led
  // nowhere.
  ASSERT_TRUE(p.Root);
  EXPECT_EQ(Names(*p.Root), (std::vector<std::string>{"e_magic", "e_lfanew"}));
  EXPECT_EQ(p.Root->Children[1].Value, "0x3e8");

  Image bad;
  // Spoils the third signature byte, which shows that the two zeros after "PE" are compared as
  // well.
  bad.b.b[Image::kL + 2] = 1;
  EXPECT_EQ(ErrText(ParsePE(*DocOf(t, bad.b.b))), "no PE signature");

  // Not MZ, chosen by hand: e_magic still shows MZ.
  Image notMZ;
  notMZ.b.b[0] = 'Z';
  ParseResult n = ParsePE(*DocOf(t, notMZ.b.b));
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(Child(*n.Root, "e_magic")->Value, "MZ");
}

TEST(PE, OptionalHeaderVariants) {
  TempDir t;
  Image none(0);
  ParseResult r0 = ParsePE(*DocOf(t, none.b.b));
  ASSERT_TRUE(r0.Ok());
  EXPECT_EQ(Child(*r0.Root, "optional_header"), nullptr);
  auto secs = ChildrenOfType(*r0.Root, "section");
  ASSERT_EQ(secs.size(), 1u);
  // With an optional header of size 0 the section table moves up to directly behind the COFF
  // header. Its place follows from the declared size, not from a fixed offset.
  EXPECT_EQ(secs[0]->Offset, int64_t(Image::kOpt));

  Image short64(100);
  short64.Dir(1, 0x2000, 40);  // beyond the 100 bytes: not seen
  ParseResult r1 = ParsePE(*DocOf(t, short64.b.b));
  // ImageBase at offset 24 would still fit into 100 bytes, but a header too short for the full
  // PE32+ layout yields just these leading fields.
  EXPECT_EQ(Names(*Child(*r1.Root, "optional_header")),
            (std::vector<std::string>{"Magic", "AddressOfEntryPoint", "BaseOfCode"}));

  // An unfamiliar magic is read with the PE32 layout, where ImageBase is 4 bytes wide instead of
  // 8.
  Image odd(224, 0x107);
  ParseResult r2 = ParsePE(*DocOf(t, odd.b.b));
  const Field* opt = Child(*r2.Root, "optional_header");
  EXPECT_EQ(opt->Value, "PE32");
  EXPECT_EQ(Child(*opt, "Magic")->Value, "0x0107 (PE32)");
  EXPECT_EQ(Child(*opt, "ImageBase")->Type, "u32le");
  // The subsystem lies at offset 68 in both layouts, so the value the builder stored is found here
  // too.
  EXPECT_EQ(Child(*opt, "Subsystem")->Value, "windows_cui");
  auto secs2 = ChildrenOfType(*r2.Root, "section");
  ASSERT_EQ(secs2.size(), 1u);
  EXPECT_EQ(secs2[0]->Value, "vaddr=0x1000 vsize=65536 raw=0x400 rsize=65536 flags=0x60000020");
  EXPECT_EQ(secs2[0]->Name, ".all");

  EXPECT_EQ(detail::peSubsystem(2), "windows_gui");
  // Unknown numbers do not fail: a subsystem falls back to its hex value, a machine to a question
  // mark.
  EXPECT_EQ(detail::peSubsystem(14), "0xe");
  EXPECT_EQ(detail::peMachine(0xAA64), "ARM64");
  EXPECT_EQ(detail::peMachine(0x1234), "?");
}

TEST(PE, RVAMapping) {
  using detail::peRVAToOffset;
  // Each entry gives name, RVA, virtual size, raw offset, raw size and flags. The first two
  // overlap on purpose, so the order of the list matters.
  detail::Sections s = {{"a", 0x1000, 0, 0x400, 0x200, 0}, {"b", 0x1000, 0x2000, 0x9000, 0, 0},
                        {"w", 0xFFFFF000, 0x2000, 0x100, 0, 0}};
  EXPECT_EQ(peRVAToOffset(s, 0x11FF), 0x5FFu);  // the raw size counts when the virtual size is 0
  EXPECT_EQ(peRVAToOffset(s, 0x1200), 0x9200u);  // the first covering section decides
  // The last byte of "b": 0x2FFF - 0x1000 + 0x9000 = 0xAFFF. The next address, 0x3000, is the
  // exclusive end and maps to nothing.
  EXPECT_EQ(peRVAToOffset(s, 0x2FFF), 0xAFFFu);
  EXPECT_FALSE(peRVAToOffset(s, 0x3000));
  EXPECT_FALSE(peRVAToOffset(s, 0xFFFFF800));  // its end wraps to 0x1000: nothing lies below it
}

TEST(PE, ImportsAndExportsByHand) {
  TempDir t;
  Image img;
  // 40 bytes hold two 20-byte descriptors. The second stays all zero and ends the list.
  img.Dir(1, 0x2000, 40);
  Buf d;  // descriptor 0: OFT 0x3000, name 0x3800; descriptor 1 without terminator handling is covered below
  // Within a descriptor the lookup list is at 0, the DLL name at 12 and the address list at 16.
  // Nothing is written at 0x3400, so the thunks found below must come from the lookup list at
  // 0x3000.
  img.b.put32le(Image::F(0x2000), 0x3000).put32le(Image::F(0x2000) + 12, 0x3800).put32le(Image::F(0x2000) + 16, 0x3400);
  img.Str(0x3800, "kernel32.dll");
  // Thunks are 8 bytes in PE32+, written here as low and high half. The name begins at 0x3902
  // because a 2-byte hint comes before it.
  img.b.put32le(Image::F(0x3000), 0x3900).put32le(Image::F(0x3000) + 4, 0);
  // Only the low 16 bits form the ordinal, so the stray bit 31 in the low half must not leak into
  // it.
  img.b.put32le(Image::F(0x3000) + 8, 0x80000000).put32le(Image::F(0x3000) + 12, 0x80000000);  // ordinal 0 by bit 63
  // 0xF00000 lies outside the section, so there is no name to read and the raw thunk is shown.
  img.b.put32le(Image::F(0x3000) + 16, 0x00F00000).put32le(Image::F(0x3000) + 20, 0);
  // 0x3A00 is inside the section but holds only zeros. The empty name is replaced by its address,
  // and the zero thunk after this one ends the list.
  img.b.put32le(Image::F(0x3000) + 24, 0x3A00).put32le(Image::F(0x3000) + 28, 0);
  img.Str(0x3902, "Sleep");
  ParseResult r = ParsePE(*DocOf(t, img.b.b));
  ASSERT_TRUE(r.Ok());
  auto imps = ChildrenOfType(*r.Root, "import_descriptor");
  ASSERT_EQ(imps.size(), 1u);
  EXPECT_EQ(imps[0]->Value, "dll=kernel32.dll oft=0x3000 first_thunk=0x3400 timestamp=0x0");
  std::vector<std::string> thunks;
  for (const Field& th : imps[0]->Children) thunks.push_back(th.Value);
  EXPECT_EQ(thunks, (std::vector<std::string>{"name=Sleep", "ordinal=0", "thunk=0xf00000", "name_rva=0x3a00"}));

  // Exports: a name whose ordinal index is out of range is skipped.
  Image ex;
  ex.Dir(0, 0x2000, 40);
  auto at = Image::F(0x2000);
  // In order: module name, ordinal base 7, 2 functions and 3 names. The next line sets the
  // addresses of the function, name and ordinal tables.
  ex.b.put32le(at + 12, 0x2100).put32le(at + 16, 7).put32le(at + 20, 2).put32le(at + 24, 3);
  ex.b.put32le(at + 28, 0x2200).put32le(at + 32, 0x2300).put32le(at + 36, 0x2400);
  ex.Str(0x2100, "mod.dll");
  // The second function address lies outside the section, so its export is shown without a file
  // offset.
  ex.b.put32le(Image::F(0x2200), 0x1010).put32le(Image::F(0x2200) + 4, 0x90000);
  ex.b.put32le(Image::F(0x2300), 0x2500).put32le(Image::F(0x2300) + 4, 0x2510).put32le(Image::F(0x2300) + 8, 0x99999);
  // The indexes 1, 5 and 0 belong to the three names in turn. With two functions, 5 is out of
  // range.
  ex.b.put16le(Image::F(0x2400), 1).put16le(Image::F(0x2400) + 2, 5).put16le(Image::F(0x2400) + 4, 0);
  ex.Str(0x2500, "first");
  ex.Str(0x2510, "skipped");
  ParseResult e = ParsePE(*DocOf(t, ex.b.b));
  const Field* exports = Child(*e.Root, "exports");
  ASSERT_NE(exports, nullptr);
  EXPECT_EQ(exports->Value, "module=mod.dll ordinal_base=7 functions=2 names=3");
  ASSERT_EQ(exports->Children.size(), 2u);
  EXPECT_EQ(exports->Children[0].Name, "export[0] first");
  EXPECT_EQ(exports->Children[0].Value, "name=first ordinal=8 rva=0x90000");
  // The number in brackets is the position in the name table, so it jumps from 0 to 2 over the
  // skipped name. The unreadable name gives way to its address.
  EXPECT_EQ(exports->Children[1].Name, "export[2] rva_0x99999");
  // Ordinal is base plus index, 7 + 0 = 7, and RVA 0x1010 maps to 0x1010 - 0x1000 + 0x400 = 0x410.
  EXPECT_EQ(exports->Children[1].Value, "name=rva_0x99999 ordinal=7 rva=0x1010 file=0x410");
}

TEST(PE, ImportListsAreCapped) {
  TempDir t;
  Image img;
  img.Dir(1, 0x2000, 40);
  // 300 descriptors that all name the same thunk list, which never ends
  // inside the 4096-thunk cap: 256 descriptors, 4096 thunks each at most.
  for (int j = 0; j < 300; ++j) img.b.put32le(Image::F(0x2000) + 20 * j, 0x1000).put32le(Image::F(0x2000) + 20 * j + 12, 0x1000);
  // Fills the 0x1000 bytes before the descriptors with 512 thunks for ordinal 1. None of them is
  // zero, so none ends the list.
  for (uint32_t k = 0; k < 0x1000 / 8; ++k) img.b.put32le(Image::F(0x1000) + 8 * k, 0x80000001).put32le(Image::F(0x1000) + 8 * k + 4, 0x80000000);
  ParseResult r = ParsePE(*DocOf(t, img.b.b));
  // Asks only for a tree and not for success, since hitting a limit may be reported as an error.
  ASSERT_TRUE(r.Root);
  auto imps = ChildrenOfType(*r.Root, "import_descriptor");
  EXPECT_LE(imps.size(), 256u);
  for (const Field* d : imps) EXPECT_LE(d->Children.size(), 4096u);
  // The two caps alone would still allow 256 * 4096, over a million thunks, so the whole tree
  // needs a bound of its own. The 16 leaves slack for nodes added around the limit.
  EXPECT_LE(CountNodes(*r.Root), kMaxNodes + 16);
}

}  // namespace
}  // namespace tq::keelmaw::parsers
