// Mach-O on objects clang-16 builds at test time for x86-64 and arm64 and a
// fat file llvm-lipo makes of them, checked against llvm-objdump's private
// headers, and on hand-made images.
#include <gtest/gtest.h>

#include <regex>

#include "core/strings.hpp"
#include "keelmaw/parsers/internal.hpp"
#include "support.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

// The load commands llvm-objdump reports, in order: (cmd name, cmdsize).
std::vector<std::pair<std::string, int64_t>> ObjdumpCommands(const std::string& path) {
  // Pairs each "cmd LC_..." line with the cmdsize line after it. If the tool fails to run, the
  // list comes back empty, so the callers' comparison with the parser's command count fails rather
  // than passing on no data.
  std::vector<std::pair<std::string, int64_t>> out;
  auto text = Shell("llvm-objdump-16 --macho --private-headers " + path);
  if (!text) return out;
  // regex_match has to cover the whole line, so other header lines that merely contain "cmd" or
  // "cmdsize" are not taken for commands.
  std::regex cmd(R"(^\s+cmd (LC_\w+)$)"), size(R"(^\s+cmdsize (\d+)$)");
  for (const std::string& l : Lines(*text)) {
    std::smatch m;
    // -1 marks a command that still waits for its size. The first cmdsize line fills it in; a
    // further one finds a size of 0 or more and is ignored, so sizes cannot shift onto the wrong
    // command.
    if (std::regex_match(l, m, cmd)) out.push_back({m[1], -1});
    else if (std::regex_match(l, m, size) && !out.empty() && out.back().second < 0) out.back().second = std::stoll(m[1]);
  }
  return out;
}

// Links one object twice, as an executable and as a dylib, and compares name, length and order of
// the load commands with the tool's list. Values that only an executable has are checked after the
// loop.
TEST(MachOReal, LinkedExecutableAndDylib) {
  if (!HaveTool("clang-16") || !HaveTool("ld64.lld-16") || !HaveTool("llvm-objdump-16"))
    GTEST_SKIP() << "clang-16, lld-16 or llvm-16 is not installed";
  TempDir t;
  std::string src = t.WriteText("m.c", "int g = 1;\nint f(int x) { return x + g; }\nint start(void) { return f(2); }\n");
  const std::string ld = "ld64.lld-16 -arch arm64 -platform_version macos 11.0 11.0 ";
  ASSERT_TRUE(Shell("clang-16 -target arm64-apple-macos11 -c -o " + t.Path("m.o") + " " + src));
  // No platform SDK here: the executable resolves nothing at link time.
  ASSERT_TRUE(Shell(ld + "-e _start -undefined dynamic_lookup -o " + t.Path("m.out") + " " + t.Path("m.o")));
  // The same m.o feeds both links, so the two files differ only in what the linker adds.
  ASSERT_TRUE(Shell(ld + "-dylib -install_name @rpath/libm2.dylib -o " + t.Path("libm2.dylib") + " " + t.Path("m.o")));
  for (const char* name : {"m.out", "libm2.dylib"}) {
    SCOPED_TRACE(name);
    ParseResult r = ParseMachO(*OpenDoc(t.Path(name)));
    ASSERT_TRUE(r.Ok()) << ErrText(r);
    EXPECT_EQ(Child(*r.Root, "filetype")->Value, std::string(name) == "m.out" ? "EXECUTE" : "DYLIB");
    auto theirs = ObjdumpCommands(t.Path(name));
    const Field* cmds = Child(*r.Root, "load_commands");
    // Fatal on purpose: the loop below indexes both lists with one counter and would read past the
    // shorter one.
    ASSERT_EQ(cmds->Children.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      std::string want = theirs[i].first == "LC_DYLD_INFO_ONLY" ? "LC_DYLD_INFO" : theirs[i].first;
      EXPECT_EQ(cmds->Children[i].Name, want);
      EXPECT_EQ(cmds->Children[i].Length, theirs[i].second);
      // Of the commands expected here, just LC_DYLD_INFO_ONLY and LC_MAIN have the high bit
      // 0x80000000 set in their number, which the parser reports as a note. A linker that emits
      // another command with that bit would make this line fail.
      EXPECT_EQ(cmds->Children[i].Note, theirs[i].first == "LC_DYLD_INFO_ONLY" || want == "LC_MAIN" ? "required" : "");
    }
    auto dump = Shell("llvm-objdump-16 --macho --private-headers " + t.Path(name));
    std::smatch m;
    // The match keeps iterators into *dump, so the text must stay alive and unchanged until m[1]
    // has been read.
    ASSERT_TRUE(std::regex_search(*dump, m, std::regex(R"(uuid ([0-9A-F-]{36}))")));
    // The tool prints the UUID in capitals and the parser in lower case, hence the conversion.
    EXPECT_EQ(Child(*cmds, "LC_UUID")->Value, "UUID=" + ToLower(m[1].str()));
    std::vector<std::string> segs;
    // The value starts with name=" which is 6 characters long, so the name runs from index 6 to
    // the next quote. For name="__TEXT" that quote is at 12 and the length is 12 - 6 = 6.
    for (const Field& c : cmds->Children)
      if (c.Name == "LC_SEGMENT_64") segs.push_back(c.Value.substr(6, c.Value.find('"', 6) - 6));
    std::vector<std::string> theirSegs;
    // Exactly two leading spaces select the segment's own segname line. Section records repeat the
    // segment name with a deeper indent and must not be counted.
    for (const std::string& l : Lines(*dump))
      if (std::regex_match(l, m, std::regex(R"(^  segname (\S+)$)"))) theirSegs.push_back(m[1]);
    EXPECT_EQ(segs, theirSegs);
  }
  // The dylib has neither a dynamic linker command nor an entry point, so these two values are
  // read from the executable alone.
  ParseResult exe = ParseMachO(*OpenDoc(t.Path("m.out")));
  const Field* cmds = Child(*exe.Root, "load_commands");
  EXPECT_EQ(Child(*cmds, "LC_LOAD_DYLINKER")->Value, "dylinker=\"/usr/lib/dyld\"");
  EXPECT_EQ(Child(*cmds, "LC_MAIN")->Value, "LC_MAIN / entry point");
}

// Checks each thin object against the tool first, then joins the two objects and checks that the
// parser finds both again inside the fat file.
TEST(MachOReal, ClangObjectsAndFat) {
  if (!HaveTool("clang-16") || !HaveTool("llvm-objdump-16")) GTEST_SKIP() << "clang-16 or llvm-16 is not installed";
  TempDir t;
  std::string src = t.WriteText("a.c", "int g = 1;\nint f(int x) { return x + g; }\n");
  // Both output files stay in the temporary directory, because the lipo step below takes them as
  // input.
  for (auto [target, out] : {std::pair<const char*, const char*>{"x86_64-apple-macos11", "x86.o"},
                             {"arm64-apple-macos11", "arm.o"}}) {
    ASSERT_TRUE(Shell(std::string("clang-16 -target ") + target + " -c -o " + t.Path(out) + " " + src)) << target;
    ParseResult r = ParseMachO(*OpenDoc(t.Path(out)));
    ASSERT_TRUE(r.Ok()) << ErrText(r);
    const Field& root = *r.Root;
    EXPECT_EQ(root.Name, "Mach-O (64)");
    EXPECT_EQ(Child(root, "magic")->Value, "0xfeedfacf");
    EXPECT_EQ(Child(root, "cputype")->Value, std::string(out) == "x86.o" ? "x86_64" : "arm64");
    EXPECT_EQ(Child(root, "filetype")->Value, "OBJECT");
    auto theirs = ObjdumpCommands(t.Path(out));
    const Field* cmds = Child(root, "load_commands");
    ASSERT_EQ(cmds->Children.size(), theirs.size());
    for (size_t i = 0; i < theirs.size(); ++i) {
      // llvm-objdump names LC_DYLD_INFO_ONLY by its required bit; we name the number.
      std::string want = theirs[i].first == "LC_DYLD_INFO_ONLY" ? "LC_DYLD_INFO" : theirs[i].first;
      EXPECT_EQ(cmds->Children[i].Name, want);
      EXPECT_EQ(cmds->Children[i].Length, theirs[i].second);
    }
    const Field* seg = Child(*cmds, "LC_SEGMENT_64");
    ASSERT_NE(seg, nullptr);
    // An object file has a single segment with an empty name, starting at address 0. Its size
    // depends on the generated code, so the comparison stops at the plus sign.
    EXPECT_TRUE(seg->Value.starts_with("name=\"\" vm=0x0+")) << seg->Value;
    // The section still names __TEXT as its segment although the segment command around it is
    // unnamed.
    EXPECT_NE(Child(*seg, "__text"), nullptr);
    EXPECT_TRUE(Child(*seg, "__text")->Value.starts_with("seg=\"__TEXT\" addr=0x0 size=0x"));
  }
  // Returns instead of skipping, so the thin checks that already ran still count as a pass when
  // lipo is absent.
  if (!HaveTool("llvm-lipo-16")) return;
  ASSERT_TRUE(Shell("llvm-lipo-16 -create " + t.Path("x86.o") + " " + t.Path("arm.o") + " -output " + t.Path("fat.o")));
  auto doc = OpenDoc(t.Path("fat.o"));
  // Goes through detection rather than calling the parser directly, so this also proves that a
  // real fat file is recognised by its content.
  Detection d = DetectAndParse(*doc);
  EXPECT_EQ(d.Format, "macho");
  ASSERT_TRUE(d.Root);
  EXPECT_EQ(d.Root->Name, "Mach-O fat");
  EXPECT_EQ(Child(*d.Root, "nfat_arch")->Value, "2");
  auto arches = ChildrenOfType(*d.Root, "fat_arch");
  ASSERT_EQ(arches.size(), 2u);
  for (const Field* a : arches) {
    ASSERT_EQ(a->Children.size(), 1u);
    EXPECT_EQ(a->Children[0].Name, "Mach-O (64)");
    // "offset=" has 7 characters and stoll stops at the first character that is no digit. The
    // nested image must report its position in the whole fat file, not an offset of 0 relative to
    // its own start.
    EXPECT_EQ(a->Children[0].Offset, std::stoll(a->Value.substr(a->Value.find("offset=") + 7)));
  }
}

// A thin 64-bit little-endian image with the given commands appended.
struct Thin {
  Buf b;
  // Cmd counts here and Done writes the total into the header. A test that appends raw bytes to b
  // must set it by hand.
  uint32_t ncmds = 0;
  explicit Thin(uint32_t cpu = 0x01000007) {
    // Eight 32-bit words make the 32-byte header. The words at offsets 16 and 20, the command
    // count and the total command size, stay 0 until Done fills them in.
    b.le32(0xFEEDFACF).le32(cpu).le32(3).le32(2).le32(0).le32(0).le32(0).le32(0);
  }
  Thin& Cmd(uint32_t cmd, std::vector<uint8_t> body) {
    // The stored size includes the 8 bytes of cmd and cmdsize themselves: a 16-byte body gives 24.
    b.le32(cmd).le32(uint32_t(8 + body.size()));
    b.b.insert(b.b.end(), body.begin(), body.end());
    ++ncmds;
    return *this;
  }
  std::vector<uint8_t> Done(int64_t extraSizeofcmds = 0) {
    // Patches a copy, so the builder itself keeps its zero placeholders and can be extended
    // afterwards.
    Buf out = b;
    out.put32le(16, ncmds);
    // Everything after the 32-byte header counts as commands. A nonzero extra makes the header
    // declare more bytes than exist, which is how a test builds a lying sizeofcmds.
    out.put32le(20, uint32_t(b.size() - 32 + extraSizeofcmds));
    return out.b;
  }
};

TEST(MachO, ThinCommands) {
  TempDir t;
  // These three sizes step through the checks in order: 7 bytes are too few to look at, 8 bytes
  // reach the magic test, and 9 bytes with a valid 64-bit magic still fall short of the 32-byte
  // header.
  EXPECT_EQ(ErrText(ParseMachO(*DocOf(t, std::vector<uint8_t>(7, 0xCF)))), "file too small for Mach-O");
  EXPECT_EQ(ErrText(ParseMachO(*DocOf(t, std::vector<uint8_t>(8, 0x11)))), "not a Mach-O file");
  EXPECT_EQ(ErrText(ParseMachO(*DocOf(t, {0xCF, 0xFA, 0xED, 0xFE, 0, 0, 0, 0, 0}))), "truncated Mach-O header");

  Thin th;
  Buf seg;  // LC_SEGMENT_64 "__TEXT" with nsects 3 but room for two
  seg.str("__TEXT").pad(16).le64(0x1000).le64(0x2000).le64(0).le64(0x2000).le32(7).le32(5).le32(3).le32(0);
  for (const char* s : {"__text", "__cstring"}) {
    // A section record is 80 bytes: section name and segment name in 16 bytes each, then address,
    // size and file offset, with the rest left zero.
    Buf sec;
    sec.str(s).pad(16).str("__TEXT").pad(32).le64(0x1100).le64(0x40).le32(0x100).pad(80);
    seg.b.insert(seg.b.end(), sec.b.begin(), sec.b.end());
  }
  th.Cmd(0x19, std::vector<uint8_t>(seg.b.begin(), seg.b.end()));
  Buf uuid;
  // Rising byte values make a swapped or dropped byte visible in the expected text.
  for (int i = 0; i < 16; ++i) uuid.u8(uint8_t(0x10 + i));
  th.Cmd(0x1B, uuid.b);
  Buf dylib;
  // The leading 24 is the offset of the library name, counted from the start of the command: 8
  // bytes of cmd and cmdsize plus the 16 bytes of fixed fields written here.
  dylib.le32(24).le32(0).le32(0).le32(0).str("/usr/lib/libSystem.B.dylib").u8(0).pad(40);
  th.Cmd(0xC, dylib.b);
  // The high bit is split off before the name lookup, so this is expected as LC_MAIN with the note
  // "required".
  th.Cmd(0x80000028, std::vector<uint8_t>(16, 0));
  th.Cmd(0x80000022, std::vector<uint8_t>(40, 0));
  th.Cmd(0x29, std::vector<uint8_t>(8, 0));
  // An empty body gives a size of 8, the bare command header. The walk must accept it, and the
  // unknown number becomes the name LC_0x99.
  th.Cmd(0x99, {});
  th.Cmd(0x1, std::vector<uint8_t>(4, 0));  // too short for its layout: plain value
  ParseResult r = ParseMachO(*DocOf(t, th.Done()));
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  const Field* cmds = Child(*r.Root, "load_commands");
  ASSERT_EQ(cmds->Children.size(), 8u);
  const Field& s = cmds->Children[0];
  // The value repeats the declared count of 3, while the children list only the two sections that
  // fit into the command.
  EXPECT_EQ(s.Value, "name=\"__TEXT\" vm=0x1000+0x2000 file=0x0+0x2000 nsects=3");
  ASSERT_EQ(s.Children.size(), 2u);
  EXPECT_EQ(s.Children[1].Name, "__cstring");
  // Absolute file offset: 32 bytes of header, 72 of fixed segment command and 80 for the first
  // section, 184 in all.
  EXPECT_EQ(s.Children[1].Offset, 32 + 72 + 80);
  EXPECT_EQ(s.Children[1].Value, "seg=\"__TEXT\" addr=0x1100 size=0x40 file=0x100");
  EXPECT_EQ(cmds->Children[1].Value, "UUID=10111213-1415-1617-1819-1a1b1c1d1e1f");
  EXPECT_EQ(cmds->Children[2].Value, "lib=\"/usr/lib/libSystem.B.dylib\"");
  EXPECT_EQ(cmds->Children[3].Name, "LC_MAIN");
  EXPECT_EQ(cmds->Children[3].Note, "required");
  EXPECT_EQ(cmds->Children[3].Value, "LC_MAIN / entry point");
  EXPECT_EQ(cmds->Children[3].ToMap()["note"], "required");
  EXPECT_EQ(cmds->Children[4].Name, "LC_DYLD_INFO");
  EXPECT_EQ(cmds->Children[4].Value, "LC_DYLD_INFO");
  EXPECT_EQ(cmds->Children[5].Value, "cmd=0x00000029 size=16");
  EXPECT_EQ(cmds->Children[6].Name, "LC_0x99");
  EXPECT_EQ(cmds->Children[7].Value, "cmd=0x00000001 size=12");

  // sizeofcmds past the end: the commands that fit; the root counts the declaration.
  Thin big;
  big.Cmd(0x2, std::vector<uint8_t>(16, 0)).Cmd(0x2, std::vector<uint8_t>(16, 0));
  std::vector<uint8_t> bytes = big.Done(1000);
  // The file shrinks from 80 to 76 bytes. The first command ends at 56 and fits; the second would
  // end at 80 and is dropped.
  bytes.resize(bytes.size() - 4);
  ParseResult c = ParseMachO(*DocOf(t, bytes));
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ(Child(*c.Root, "load_commands")->Children.size(), 1u);
  // 1080 is what the header declares, although the file holds just 76 bytes.
  EXPECT_EQ(c.Root->Length, 32 + 48 + 1000);

  // A command of size 4 stops the walk.
  Thin tiny;
  // Written straight into the buffer because Cmd cannot produce a size below 8. Such a size does
  // not even cover the command's own header.
  tiny.b.le32(0x2).le32(4);
  tiny.ncmds = 1;
  EXPECT_TRUE(Child(*ParseMachO(*DocOf(t, tiny.Done())).Root, "load_commands")->Children.empty());

  Buf ppc;
  // Seven big-endian words, 28 bytes: the 32-bit header lacks the last reserved word of the 64-bit
  // one. The values only come out right if the byte order follows the magic.
  ppc.be32(0xFEEDFACE).be32(18).be32(0).be32(6).be32(0).be32(0).be32(0);
  ParseResult p = ParseMachO(*DocOf(t, ppc.b));
  ASSERT_TRUE(p.Ok());
  EXPECT_EQ(p.Root->Name, "Mach-O (32)");
  EXPECT_EQ(Child(*p.Root, "cputype")->Value, "ppc");
  EXPECT_EQ(Child(*p.Root, "filetype")->Value, "DYLIB");
}

TEST(MachO, FatAndDetection) {
  TempDir t;
  std::vector<uint8_t> thin = Thin().Done();
  Buf fat;
  fat.be32(0xCAFEBABE).be32(3);
  // Fat headers are big-endian even around a little-endian image. The 8-byte head and three
  // 20-byte records end at 68, so the image can start at 80.
  fat.be32(0x01000007).be32(3).be32(80).be32(uint32_t(thin.size())).be32(0);
  fat.be32(0x0100000C).be32(0).be32(0).be32(0).be32(0);     // offset 0: no image
  fat.be32(12).be32(0).be32(128).be32(8).be32(0);            // points at a fat magic: not followed
  fat.pad(80);
  fat.b.insert(fat.b.end(), thin.begin(), thin.end());
  // Puts a second fat header at 128, where the third record points. Following it would let fat
  // files nest without limit.
  fat.pad(128).be32(0xCAFEBABE).be32(1);
  ParseResult r = ParseMachO(*DocOf(t, fat.b));
  ASSERT_TRUE(r.Ok());
  auto arches = ChildrenOfType(*r.Root, "fat_arch");
  // A record without a usable image is still listed; it merely has no child.
  ASSERT_EQ(arches.size(), 3u);
  EXPECT_EQ(arches[0]->Value, Sprintf("cpu=x86_64 sub=0x3 offset=80 size=%d", thin.size()));
  EXPECT_EQ(arches[0]->Children.size(), 1u);
  EXPECT_TRUE(arches[1]->Children.empty());
  EXPECT_TRUE(arches[2]->Children.empty());

  // Detection: CA FE BA BE needs 1 to 63 architectures and room for them.
  auto fatHead = [](uint32_t n, size_t size) {
    Buf b;
    b.be32(0xCAFEBABE).be32(n);
    // The size is the total length including the 8 bytes of magic and count.
    b.pad(size);
    return b.b;
  };
  EXPECT_EQ(DetectAndParse(*DocOf(t, fatHead(0, 100))).Format, "");
  // 5000 bytes have ample room for 64 records (8 + 64 * 20 = 1288), so the count alone causes the
  // rejection.
  EXPECT_EQ(DetectAndParse(*DocOf(t, fatHead(64, 5000))).Format, "");
  // Two records need 8 + 2 * 20 = 48 bytes, so 47 and 48 lie on either side of the limit.
  EXPECT_EQ(DetectAndParse(*DocOf(t, fatHead(2, 47))).Format, "");
  EXPECT_EQ(DetectAndParse(*DocOf(t, fatHead(2, 48))).Format, "macho");
  // A Java class given to the parser by hand is read as a fat file.
  Buf java;
  // The two 16-bit version numbers read as one 32-bit count, 0 and 61 giving 61. In 30 bytes just
  // one 20-byte record fits after the head, hence one child below.
  java.be32(0xCAFEBABE).be16(0).be16(61).pad(30);
  ParseResult j = ParseMachO(*DocOf(t, java.b));
  ASSERT_TRUE(j.Ok());
  EXPECT_EQ(Child(*j.Root, "nfat_arch")->Value, "61");
  EXPECT_EQ(ChildrenOfType(*j.Root, "fat_arch").size(), 1u);
}

}  // namespace
}  // namespace tq::keelmaw::parsers
