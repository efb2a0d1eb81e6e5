// RIFF, SQLite, TIFF, PCAP, PCAPNG and CFB: files made at test time by sox,
// sqlite3, PIL and tiffcp, tcpdump and msibuild, checked against the tools'
// own view (sqlite3's pragmas, tiffdump, tcpdump -r, olefile), and hand-made
// edge cases.
#include <gtest/gtest.h>

#include <regex>

#include "core/strings.hpp"
#include "keelmaw/parsers/internal.hpp"
#include "support.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

// Real files come from outside tools, and a test whose tool is absent is skipped, not failed. The
// parsed tree is then held against the tool's own listing of the same file, mostly by bringing
// both sides to the same text or offsets. The hand-made cases build a file byte by byte with Buf,
// patch sizes in afterwards where needed, and pin error texts, limits and the rendering of unknown
// codes. Some tests go through DetectAndParse instead of one parser, so that recognising the
// format is covered as well.
TEST(RIFFReal, SoxWave) {
  if (!HaveTool("sox")) GTEST_SKIP() << "sox is not installed";
  TempDir t;
  ASSERT_TRUE(Shell("sox -n -r 22050 -c 2 -b 16 " + t.Path("a.wav") + " synth 0.01 sine 440"));
  auto doc = OpenDoc(t.Path("a.wav"));
  Detection d = DetectAndParse(*doc);
  EXPECT_EQ(d.Format, "riff");
  ASSERT_TRUE(d.Root && !d.Err);
  EXPECT_EQ(d.Root->Value, "form=WAVE (audio/wav)");
  EXPECT_EQ(d.Root->Length, doc->Size());
  const Field* fmt = Child(*d.Root, "fmt");
  ASSERT_NE(fmt, nullptr);
  EXPECT_EQ(Child(*fmt, "audio_format")->Value, "1 (PCM)");
  EXPECT_EQ(Child(*fmt, "channels")->Value, "2");
  EXPECT_EQ(Child(*fmt, "sample_rate")->Value, "22050 Hz");
  EXPECT_EQ(Child(*fmt, "byte_rate")->Value, "88200");
  EXPECT_EQ(Child(*fmt, "bits_per_sample")->Value, "16");
  const Field* data = Child(*d.Root, "data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Offset + data->Length, doc->Size());
}

TEST(RIFF, Chunks) {
  TempDir t;
  // A RIFF header takes 12 bytes: the tag, the size and the form type. This input is one byte
  // short.
  EXPECT_EQ(ErrText(ParseRIFF(*DocOf(t, std::vector<uint8_t>(11, 'R')))), "too short");
  Buf b;
  b.str("RIFF").le32(0).str("AVI ");
  b.str("odd ").le32(3).str("abc").u8(0);                  // padded to even
  b.str("LIST").le32(2).str("xy");                        // too short for a list
  // The size counts what follows it: 4 bytes of list type, the 8-byte header of the inner chunk
  // and its 16 bytes of data.
  b.str("LIST").le32(4 + 8 + 16).str("hdrl");             // a list holding a 16-byte avih
  b.str("avih").le32(16).zeros(16);
  b.str("tail").le32(0);
  // A RIFF size normally leaves out the first 8 bytes of the file. Taking off another 8 makes the
  // form end right where the tail chunk begins.
  b.put32le(4, uint32_t(b.size() - 8 - 8));               // the last chunk lies past R + 8
  b.str("more").le32(0);
  ParseResult r = ParseRIFF(*DocOf(t, b.b));
  ASSERT_TRUE(r.Ok());
  // Both tail and more are absent, so the walk is bounded by the size in the header and not by the
  // end of the file.
  EXPECT_EQ(Names(*r.Root), (std::vector<std::string>{"odd", "LIST", "LIST"}));
  // Two bytes cannot hold the 4-byte list type, so this LIST is shown as an ordinary chunk.
  EXPECT_EQ(r.Root->Children[1].Type, "chunk");
  // 12 for the file header, 8 for the header of the first chunk, 3 data bytes and 1 byte of
  // padding: 12 + 8 + 3 + 1 = 24. Without the padding step the next chunk would be read one byte
  // early.
  EXPECT_EQ(r.Root->Children[1].Offset, 24);
  const Field& list = r.Root->Children[2];
  EXPECT_EQ(list.Type, "list");
  EXPECT_EQ(list.Value, "type=hdrl (header list)");
  ASSERT_EQ(list.Children.size(), 1u);
  EXPECT_TRUE(list.Children[0].Children.empty());  // avih needs 20 bytes

  // Nesting: lists at depth 15 are shown without children.
  Buf deep;
  deep.str("RIFF").le32(0).str("WAVE");
  const int levels = 20;
  // A list header with its type is 12 bytes, and its size is 4 for the type plus 12 for each list
  // inside: 4 + 12 * 19 = 232 for the outermost, 4 for the innermost.
  for (int i = 0; i < levels; ++i) deep.str("LIST").le32(uint32_t(4 + 12 * (levels - 1 - i))).str("INFO");
  deep.put32le(4, uint32_t(deep.size() - 8));
  ParseResult dr = ParseRIFF(*DocOf(t, deep.b));
  const Field* f = &*dr.Root;
  int depth = 0;
  while (!f->Children.empty()) {
    f = &f->Children[0];
    ++depth;
  }
  // Of the 20 nested lists 16 appear, at depths 0 to 15; the loop counts steps from the root,
  // which is not a list.
  EXPECT_EQ(depth, 16);
  // A known format code is shown with its name, an unknown one as the bare number.
  EXPECT_EQ(detail::wavFormat(0xFFFE), "65534 (extensible)");
  EXPECT_EQ(detail::wavFormat(80), "80");
}

TEST(SQLiteReal, HeaderAgainstPragmas) {
  if (!HaveTool("sqlite3")) GTEST_SKIP() << "sqlite3 is not installed";
  TempDir t;
  std::string db = t.Path("a.db");
  // The page size has to be set before the first table is created, since it is fixed once the
  // database has content. 305419896 is 0x12345678, the form expected below.
  ASSERT_TRUE(Shell("sqlite3 " + db +
                    " 'PRAGMA page_size=8192; PRAGMA user_version=77; PRAGMA application_id=305419896;"
                    " CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2);'"));
  // One line comes back per query, in this order, and the indexes into v below depend on it.
  auto pragmas = Shell("sqlite3 " + db + " 'PRAGMA page_size; PRAGMA page_count; PRAGMA user_version;"
                       " PRAGMA schema_version; PRAGMA encoding; PRAGMA freelist_count;' 'SELECT sqlite_version();'");
  ASSERT_TRUE(pragmas);
  auto v = Lines(*pragmas);
  ASSERT_EQ(v.size(), 7u);
  ParseResult r = ParseSQLite(*OpenDoc(db));
  ASSERT_TRUE(r.Ok()) << ErrText(r);
  const Field& root = *r.Root;
  EXPECT_EQ(root.Value, Sprintf("page=%s pages=%s UTF-8", v[0], v[1]));
  EXPECT_EQ(v[4], "UTF-8");
  EXPECT_EQ(Child(root, "page_size")->Value, v[0]);
  EXPECT_EQ(Child(root, "user_version")->Value, v[2]);
  EXPECT_EQ(Child(root, "schema_cookie")->Value, v[3]);
  EXPECT_EQ(Child(root, "freelist_pages")->Value, v[5]);
  EXPECT_EQ(Child(root, "application_id")->Value, "0x12345678");
  EXPECT_EQ(Child(root, "write_version")->Value, "1 (legacy/rollback)");
  // The header stores the version of the library that last wrote the file, and the same sqlite3
  // program made the file and answers here.
  auto parts = Split(v[6], ".");
  std::string ver = Child(root, "sqlite_version")->Value;
  EXPECT_TRUE(ver.ends_with(Sprintf("(%s.%s.%s)", parts[0], parts[1], parts[2]))) << ver;
  // Pins the full number of fields, so one that is added or lost is noticed even if it is not
  // looked up by name.
  EXPECT_EQ(root.Children.size(), 17u);
}

TEST(SQLite, HeaderEdges) {
  TempDir t;
  // The header is 100 bytes long: 99 fail on size, while 100 zero bytes get past that and fail on
  // the signature.
  EXPECT_EQ(ErrText(ParseSQLite(*DocOf(t, std::vector<uint8_t>(99, 0)))), "sqlite header too short");
  EXPECT_EQ(ErrText(ParseSQLite(*DocOf(t, std::vector<uint8_t>(100, 0)))), "not a SQLite database");
  Buf h;
  // The length 16 is given because the signature includes its closing NUL, which a plain literal
  // would lose. A stored page size of 1 stands for 65536, which does not fit in 16 bits. The
  // version number sits at offset 96, and the zeros before it leave the text encoding unknown.
  h.str(std::string_view("SQLite format 3\0", 16)).be16(1).u8(2).u8(7).pad(96).be32(3045001);
  ParseResult r = ParseSQLite(*DocOf(t, h.b));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Child(*r.Root, "page_size")->Value, "65536");
  EXPECT_EQ(Child(*r.Root, "write_version")->Value, "2 (WAL)");
  EXPECT_EQ(Child(*r.Root, "read_version")->Value, "7");
  EXPECT_EQ(Child(*r.Root, "text_encoding")->Value, "unknown");
  // The number is major * 1000000 + minor * 1000 + patch: 3045001 is 3, 45 and 1.
  EXPECT_EQ(Child(*r.Root, "sqlite_version")->Value, "3045001 (3.45.1)");
}

TEST(TIFFReal, AgainstTiffdump) {
  if (!HaveTool("tiffdump") || !HaveTool("tiffcp")) GTEST_SKIP() << "libtiff-tools is not installed";
  TempDir t;
  // Naming the input twice gives a file with two directories, and -B writes it big-endian, so the
  // pair of files covers both byte orders and a chain.
  ASSERT_TRUE(Shell("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (5, 4)).save('" + t.Path("a.tif") +
                    "')\" && tiffcp -B -c none " + t.Path("a.tif") + " " + t.Path("a.tif") + " " + t.Path("two.tif")));
  for (const char* name : {"a.tif", "two.tif"}) {
    SCOPED_TRACE(name);
    auto dump = Shell("tiffdump " + t.Path(name));
    ASSERT_TRUE(dump);
    // "ImageWidth (256) LONG (4) 1<5>"; directories "Directory 0: offset 8 (0x8) next 0 (0)".
    std::regex dir(R"(^Directory (\d+): offset (\d+) )"), entry(R"(^.* \((\d+)\) (\w+) \((\d+)\) (\d+)<)");
    std::vector<int64_t> dirOffsets;
    std::vector<std::vector<std::string>> entries;
    for (const std::string& l : Lines(*dump)) {
      std::smatch m;
      // A directory line opens a new list and the entry lines after it go into that list.
      // Entry-like lines before the first directory are dropped, as there is no list to take them.
      if (std::regex_search(l, m, dir)) {
        dirOffsets.push_back(std::stoll(m[2]));
        entries.emplace_back();
      } else if (!entries.empty() && std::regex_search(l, m, entry)) {
        // Writes the entry the way the parser does, for example "0x0100 type=LONG count=1" for
        // ImageWidth.
        entries.back().push_back(Sprintf("0x%04x type=%s count=%s", std::stoi(m[1]), m[2].str(), m[4].str()));
      }
    }
    ParseResult r = ParseTIFF(*OpenDoc(t.Path(name)));
    ASSERT_TRUE(r.Ok());
    // The root also holds header fields such as byte_order, so the directories are picked out by
    // type.
    auto ifds = ChildrenOfType(*r.Root, "directory");
    ASSERT_EQ(ifds.size(), dirOffsets.size());
    for (size_t i = 0; i < ifds.size(); ++i) {
      EXPECT_EQ(ifds[i]->Offset, dirOffsets[i]);
      ASSERT_EQ(ifds[i]->Children.size(), entries[i].size());
      for (size_t j = 0; j < entries[i].size(); ++j) {
        const Field& e = ifds[i]->Children[j];
        // Skips "tag " and takes the six characters of the hex number, then the value up to "
        // value=". The tag's name and the value itself are not compared.
        std::string mine = e.Name.substr(4, 6) + " " + e.Value.substr(0, e.Value.find(" value="));
        EXPECT_EQ(mine, entries[i][j]);
      }
    }
    EXPECT_EQ(Child(*r.Root, "byte_order")->Value, std::string(name) == "a.tif" ? "little-endian" : "big-endian");
  }
}

TEST(TIFF, ChainEdges) {
  TempDir t;
  EXPECT_EQ(ErrText(ParseTIFF(*DocOf(t, {'I', 'I', 42, 0}))), "tiff too short");
  EXPECT_EQ(ErrText(ParseTIFF(*DocOf(t, {'I', 'M', 42, 0, 8, 0, 0, 0}))), "not TIFF");
  // The byte order mark is good here; the number after it has to be 42.
  EXPECT_EQ(ErrText(ParseTIFF(*DocOf(t, {'I', 'I', 43, 0, 8, 0, 0, 0}))), "bad TIFF magic");
  Buf b;  // one IFD at 8 pointing at itself, with a DateTime and an unknown tag
  b.str("MM").be16(42).be32(8).be16(2);
  // After two 12-byte entries comes the offset of the next directory, 8, which is this one again.
  // The chain has no natural end.
  b.be16(0x0132).be16(2).be32(20).be32(0x1234).be16(0x9000).be16(99).be32(1).be32(7).be32(8);
  ParseResult r = ParseTIFF(*DocOf(t, b.b));
  ASSERT_TRUE(r.Ok());
  auto ifds = ChildrenOfType(*r.Root, "directory");
  // The walk stops after 64 directories, numbered 0 to 63, which is what keeps a looping chain
  // finite.
  EXPECT_EQ(ifds.size(), 64u);
  EXPECT_EQ(ifds[0]->Children[0].Name, "tag 0x0132 DateTime");
  // Twenty characters do not fit in the 4-byte value field, so it holds an offset. The number is
  // shown as stored: 0x1234 is 4660.
  EXPECT_EQ(ifds[0]->Children[0].Value, "type=ASCII count=20 value=4660");
  // An unknown tag has an empty name, but the space before the name remains.
  EXPECT_EQ(ifds[0]->Children[1].Name, "tag 0x9000 ");
  EXPECT_EQ(ifds[0]->Children[1].Value, "type=type99 count=1 value=7");
  EXPECT_EQ(ifds[63]->Name, "IFD[63]");
}

// A capture of UDP datagrams on loopback by tcpdump; skipped where capturing
// is not allowed.
TEST(PCAPReal, TcpdumpCapture) {
  if (!HaveTool("tcpdump")) GTEST_SKIP() << "tcpdump is not installed";
  TempDir t;
  std::string pcap = t.Path("lo.pcap");
  // tcpdump stops after six packets; the sender keeps sending until it has,
  // within a deadline, so the start-up race of the capture does not matter.
  std::string script = R"PY(
import os, socket, subprocess, sys, time
out = sys.argv[1]
# Datagrams to a port of our own, so no other capture's traffic matches.
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
p = subprocess.Popen(["tcpdump", "-i", "lo", "-c", "6", "-U", "-w", out, "udp and dst port %d" % port],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# The tests' one deadline: a loaded machine may take long to start the capture.
scale = float(os.environ.get("TQ_TEST_TIME_SCALE") or 1)
deadline = time.monotonic() + 60 * (scale if scale > 0 else 1)
while p.poll() is None and time.monotonic() < deadline:
    s.sendto(b"x" * 37, ("127.0.0.1", port))
    time.sleep(0.02)
if p.poll() is None:
    p.kill()
    sys.exit(1)
sys.exit(p.returncode)
)PY";
  // The script exits with a nonzero status when the capture does not finish or tcpdump fails, for
  // instance for lack of rights, and the test is then skipped.
  if (!Shell("/usr/bin/python3 " + t.WriteText("cap.py", script) + " " + pcap)) GTEST_SKIP() << "cannot capture here";
  // -tt prints times as seconds since the epoch with a fraction, the form the parser uses, and -nn
  // turns off name lookups.
  auto listing = Shell("tcpdump -r " + pcap + " -tt -nn");
  ASSERT_TRUE(listing);
  std::vector<std::string> times;
  for (const std::string& l : Lines(*listing))
    if (!l.empty()) times.push_back(l.substr(0, l.find(' ')));
  ParseResult r = ParsePCAP(*OpenDoc(pcap));
  ASSERT_TRUE(r.Ok());
  auto recs = ChildrenOfType(*r.Root, "record");
  ASSERT_EQ(recs.size(), times.size());
  ASSERT_EQ(recs.size(), 6u);
  for (size_t i = 0; i < recs.size(); ++i) {
    // The space after the time makes the comparison cover the whole number and not just its
    // beginning.
    EXPECT_TRUE(recs[i]->Value.starts_with("ts=" + times[i] + " ")) << recs[i]->Value << " vs " << times[i];
    EXPECT_NE(recs[i]->Value.find(" incl=79 orig=79"), std::string::npos) << recs[i]->Value;  // 14 + 20 + 8 + 37
  }
  EXPECT_EQ(r.Root->Value, "microsecond, ETHERNET");
  // A second opinion where capinfos is installed; the test does not depend on it.
  if (auto info = Shell("capinfos -M -c " + pcap)) {
    EXPECT_NE(info->find("Number of packets:   6"), std::string::npos) << *info;
  }
}

// The same with dumpcap's pcapng, checked against capinfos.
TEST(PCAPNGReal, DumpcapCapture) {
  if (!HaveTool("dumpcap") || !HaveTool("capinfos")) GTEST_SKIP() << "tshark is not installed";
  TempDir t;
  std::string out = t.Path("lo.pcapng");
  std::string script = R"PY(
import os, socket, subprocess, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
p = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-c", "5", "-f", "udp and dst port %d" % port, "-w", sys.argv[1]],
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
# The tests' one deadline: a loaded machine may take long to start the capture.
scale = float(os.environ.get("TQ_TEST_TIME_SCALE") or 1)
deadline = time.monotonic() + 60 * (scale if scale > 0 else 1)
while p.poll() is None and time.monotonic() < deadline:
    s.sendto(b"y" * 21, ("127.0.0.1", port))
    time.sleep(0.02)
if p.poll() is None:
    p.kill()
    sys.exit(1)
sys.exit(p.returncode)
)PY";
  if (!Shell("/usr/bin/python3 " + t.WriteText("cap.py", script) + " " + out)) GTEST_SKIP() << "cannot capture here";
  auto info = Shell("capinfos -M " + out);
  ASSERT_TRUE(info);
  std::smatch m;
  // The counts printed by capinfos are the reference below, not the 5 packets asked for.
  ASSERT_TRUE(std::regex_search(*info, m, std::regex(R"(Number of packets:\s+(\d+))")));
  const size_t packets = std::stoul(m[1]);
  ASSERT_TRUE(std::regex_search(*info, m, std::regex(R"(Number of interfaces in file:\s+(\d+))")));
  const size_t interfaces = std::stoul(m[1]);
  auto doc = OpenDoc(out);
  Detection d = DetectAndParse(*doc);
  EXPECT_EQ(d.Format, "pcapng");
  ASSERT_TRUE(d.Root && !d.Err);
  size_t epb = 0, idb = 0;
  int64_t end = 0;
  for (const Field& b : d.Root->Children) {
    // The comparison yields 0 or 1. The names begin with the block's index, so the kind is matched
    // at the end.
    epb += b.Name.ends_with(" EnhancedPacket");
    idb += b.Name.ends_with(" InterfaceDescription");
    // Blocks must follow each other without gap or overlap. With the check after the loop that the
    // last one ends at the file size, this shows that no byte was passed over.
    EXPECT_EQ(b.Offset, end);
    end = b.Offset + b.Length;
  }
  EXPECT_EQ(epb, packets);
  EXPECT_EQ(idb, interfaces);
  EXPECT_EQ(end, doc->Size());
  EXPECT_EQ(d.Root->Children[0].Name, "block[0] SectionHeader");
}

TEST(PCAP, Headers) {
  TempDir t;
  EXPECT_EQ(ErrText(ParsePCAP(*DocOf(t, std::vector<uint8_t>(23, 0xD4)))), "pcap too short");
  EXPECT_EQ(ErrText(ParsePCAP(*DocOf(t, std::vector<uint8_t>(24, 0)))), "not pcap");
  // The time zone offset is signed and has to come back as -3600, not as a large positive number.
  Buf b;  // big-endian nanosecond, one record past the end
  b.be32(0xA1B23C4D).be16(2).be16(4).be32(uint32_t(-3600)).be32(0).be32(65535).be32(276);
  // The record claims 1000 bytes and 10 are there; it is still listed, with the lengths from its
  // header.
  b.be32(100).be32(5000).be32(1000).be32(1000).zeros(10);
  ParseResult r = ParsePCAP(*DocOf(t, b.b));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Root->Value, "nanosecond, LINUX_SLL2");
  // The magic is shown as the first four bytes read in little-endian order, whatever order the
  // file itself uses.
  EXPECT_EQ(Child(*r.Root, "magic")->Value, "0x4d3cb2a1 (nanosecond)");
  EXPECT_EQ(Child(*r.Root, "version")->Value, "2.4");
  EXPECT_EQ(Child(*r.Root, "thiszone")->Value, "-3600");
  ASSERT_EQ(ChildrenOfType(*r.Root, "record").size(), 1u);
  EXPECT_EQ(ChildrenOfType(*r.Root, "record")[0]->Value, "ts=100.005000 incl=1000 orig=1000");
  EXPECT_EQ(detail::pcapLinkType(147), "linktype147");
}

TEST(PCAPNG, Blocks) {
  TempDir t;
  EXPECT_EQ(ErrText(ParsePCAPNG(*DocOf(t, std::vector<uint8_t>(11, 0x0A)))), "pcapng too short");
  EXPECT_EQ(ErrText(ParsePCAPNG(*DocOf(t, std::vector<uint8_t>(12, 0)))), "not pcapng");
  Buf bad;
  // The block type reads the same in both byte orders, so the order comes from the next magic
  // number, and this one fits neither.
  bad.be32(0x0A0D0D0A).le32(28).le32(0x11223344);
  EXPECT_EQ(ErrText(ParsePCAPNG(*DocOf(t, bad.b))), "bad pcapng byte-order magic");
  Buf b;
  // A block length counts everything from the type to the repeated length at the end: 4 + 4 + 4 +
  // 12 + 4 = 28. The next two add up likewise, to 20 and 32.
  b.be32(0x0A0D0D0A).le32(28).le32(0x1A2B3C4D).zeros(12).le32(28);
  b.le32(1).le32(20).zeros(8).le32(20);
  b.le32(6).le32(32).zeros(20).le32(32);
  b.le32(99).le32(8).zeros(4);  // a length below 12 ends the walk
  ParseResult r = ParsePCAPNG(*DocOf(t, b.b));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(Names(*r.Root), (std::vector<std::string>{"block[0] SectionHeader", "block[1] InterfaceDescription",
                                                      "block[2] EnhancedPacket"}));
  EXPECT_EQ(r.Root->Children[2].Value, "type=0x00000006 length=32");
  EXPECT_EQ(DetectAndParse(*DocOf(t, b.b)).Format, "pcapng");
}

TEST(CFBReal, MsiAgainstOlefile) {
  if (!HaveTool("msibuild")) GTEST_SKIP() << "msitools is not installed";
  TempDir t;
  std::string msi = t.Path("a.msi");
  ASSERT_TRUE(Shell("msibuild " + msi + " -s Demo Acme 'Intel;1033' '{12345678-1234-1234-1234-123456789012}'"));
  // A directory entry is 128 bytes, so the slice takes the entries of one sector, 4 for 512 bytes
  // or 32 for 4096. The parser's list is expected to cover the same range. An empty slot prints as
  // a dash.
  auto ole = Shell("/usr/bin/python3 -c \"import olefile, sys\no = olefile.OleFileIO(sys.argv[1])\n"
                   "print(o.sector_size)\nfor e in o.direntries[:o.sector_size // 128]:\n"
                   "  print('-' if e is None else '%d %d %s' % (e.entry_type, e.size, e.name.encode('unicode_escape').decode()))\" " +
                   msi);
  if (!ole) GTEST_SKIP() << "python3-olefile is not installed";
  auto lines = Lines(*ole);
  ASSERT_GE(lines.size(), 2u);
  Detection d = DetectAndParse(*OpenDoc(msi));
  EXPECT_EQ(d.Format, "cfb");
  ASSERT_TRUE(d.Root && !d.Err);
  EXPECT_EQ(d.Root->Value, "v3.62 sector=" + lines[0]);
  const Field* dir = Child(*d.Root, "directory");
  ASSERT_NE(dir, nullptr);
  size_t k = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    // The parser leaves out unused slots and numbers the entries it shows, so k moves on only for
    // used ones.
    if (lines[i] == "-") continue;
    ASSERT_LT(k, dir->Children.size());
    const Field& e = dir->Children[k];
    std::istringstream in(lines[i]);
    int type;
    int64_t size;
    in >> type >> size;
    // Indexed by the entry type in the file: 1 is a storage, 2 a stream and 5 the root.
    const char* kinds[] = {"", "storage", "stream", "", "", "root"};
    EXPECT_EQ(e.Value, Sprintf("%s size=%d", kinds[type], size));
    // The script prints control characters as escapes, so the text to look for is a literal
    // backslash followed by x05. The parser's label leaves that character out.
    if (lines[i].find("\\x05SummaryInformation") != std::string::npos) {
      EXPECT_EQ(e.Name, Sprintf("entry[%d] SummaryInformation", k));
    }
    ++k;
  }
  EXPECT_EQ(k, dir->Children.size());
  EXPECT_EQ(dir->Value, Sprintf("%d entries", k));
}

TEST(CFB, DirectoryEdges) {
  TempDir t;
  EXPECT_EQ(ErrText(ParseCFB(*DocOf(t, std::vector<uint8_t>(75, 0xD0)))), "cfb too short");
  EXPECT_EQ(ErrText(ParseCFB(*DocOf(t, std::vector<uint8_t>(512, 0)))), "not a compound file");
  // Builds the 512-byte header of version 3.62. The 9 is the sector size as a power of two, and
  // the first directory sector goes at offset 48, the one field the cases vary.
  auto header = [](uint32_t firstDir) {
    Buf b;
    b.u8(0xD0).u8(0xCF).u8(0x11).u8(0xE0).u8(0xA1).u8(0xB1).u8(0x1A).u8(0xE1).pad(24);
    b.le16(0x3E).le16(3).le16(0xFFFE).le16(9).le16(6).pad(48).le32(firstDir).pad(512);
    return b;
  };
  // These two values mark a free sector and the end of a chain, not a position, so there is no
  // directory to read and just the 14 header fields remain.
  for (uint32_t sec : {0xFFFFFFFFu, 0xFFFFFFFEu}) {
    Buf b = header(sec);
    b.pad(2048);
    ParseResult r = ParseCFB(*DocOf(t, b.b));
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.Root->Children.size(), 14u);
    EXPECT_EQ(Child(*r.Root, "sector_shift")->Value, "9 (512 bytes)");
  }
  // Sector 0 starts right behind the header, at 512, and its 512 zero bytes make four entries of
  // type 0.
  Buf u = header(0);
  u.pad(1024);
  EXPECT_EQ(ParseCFB(*DocOf(t, u.b)).Root->Children.size(), 14u);  // four unused entries
  // An unnamed second entry and a name of only control characters.
  Buf n = header(0);
  n.pad(1024);
  // In a 128-byte entry the name comes first, its length in bytes is at 64 and the type at 66.
  // Slot 1 becomes a stream with a name length of 0. Slot 2 becomes a storage whose name is the
  // one character 1 plus the terminator, 4 bytes in UTF-16.
  n.b[512 + 128 + 66] = 2;
  n.put16le(512 + 256, 1).put16le(512 + 256 + 64, 4);
  n.b[512 + 256 + 66] = 1;
  ParseResult r = ParseCFB(*DocOf(t, n.b));
  const Field* dir = Child(*r.Root, "directory");
  ASSERT_NE(dir, nullptr);
  // Slot 0 is unused, so slots 1 and 2 are shown as entries 0 and 1. A name made of control
  // characters alone is kept, whereas the last check shows a leading one dropped when text
  // follows.
  EXPECT_EQ(Names(*dir), (std::vector<std::string>{"entry[0]", "entry[1] \x01"}));
  EXPECT_EQ(dir->Children[1].Value, "storage size=0");
  EXPECT_EQ(detail::cfbEntryLabel(std::string("\x05SummaryInformation"), 1), "entry[1] SummaryInformation");
}

}  // namespace
}  // namespace tq::keelmaw::parsers
