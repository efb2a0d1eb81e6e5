// ZIP, GZIP and TAR on archives that zip, gzip, tar and Python's zipfile
// write at test time, checked against zipinfo -v, gzip -lv and tar tvf, and
// on hand-made edge cases.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "keelmaw/parsers/internal.hpp"
#include "support.hpp"

namespace tq::keelmaw::parsers {
namespace {
using namespace testing;

// Checks the ZIP, GZIP and TAR parsers by comparing their field trees with what the archive tools
// themselves report. This fixture builds the archives once for the suite with a single shell
// command, and its tests share them through static members, skipping if that command failed. The
// expected values come from helpers that turn the zipinfo and tar listings into structs, so no
// test depends on sizes or checksums fixed in the source. The plain TEST cases build their bytes
// by hand, for layouts and limits the tools would not readily produce.
class RealArchives : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string d = dir_->Dir().string();
    // deep/ plus 60 and 70 characters is a 136-character path that ustar can split at a slash into
    // prefix and name. The 130-character name under g has no slash to split at, so gnu and pax
    // must give it a record of its own.
    std::string long1(60, 'a'), long2(70, 'b');
    // The modes the members are checked for do not follow the caller's umask.
    std::string cmd = "cd " + d + " && umask 022 && echo hello > a.txt && seq 1 3000 > b.txt && mkdir -p deep/" + long1 +
                      " && echo x > deep/" + long1 + "/" + long2 + " && mkdir -p g && echo y > g/" +
                      std::string(130, 'n') +
                      " && zip -q plain.zip a.txt b.txt && zip -q -fd desc.zip a.txt b.txt"
                      " && zip -q -fz z64.zip a.txt b.txt"
                      " && TZ=UTC tar --format=gnu -cf gnu.tar a.txt g"
                      " && TZ=UTC tar --format=ustar -cf ustar.tar a.txt deep"
                      " && TZ=UTC tar --format=posix -cf pax.tar b.txt g"
                      " && gzip -c b.txt > b.gz && gzip -n -c a.txt > a.gz";
    // The steps are joined with &&, so one missing tool fails the whole command and every test of
    // the fixture is skipped.
    made_ = Shell(cmd).has_value();
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!made_) GTEST_SKIP() << "zip, tar or gzip is not installed";
  }
  static std::string P(const std::string& n) { return dir_->Path(n); }
  static TempDir* dir_;
  static bool made_;
};
TempDir* RealArchives::dir_ = nullptr;
bool RealArchives::made_ = false;

struct InfoEntry {
  std::string name;
  // -1 marks a number zipinfo did not print, so a line that was missed cannot pass for a real 0.
  int64_t lfh = -1, comp = -1, uncomp = -1;
  std::string crc, method;
  bool descriptor = false;
};

// The central directory as zipinfo -v reports it.
std::vector<InfoEntry> ZipInfo(const std::string& path) {
  auto out = Shell("zipinfo -v " + path);
  // The order matches the indexes used in the branches below. The ^\s+ before "compressed size"
  // matters because regex_search would otherwise also find it inside "uncompressed size".
  static const std::regex kRe[] = {
      std::regex(R"(offset of local header from start of archive:\s+(\d+))"),
      std::regex(R"(^\s+compressed size:\s+(\d+) bytes)"),
      std::regex(R"(^\s+uncompressed size:\s+(\d+) bytes)"),
      std::regex(R"(32-bit CRC value \(hex\):\s+([0-9a-f]+))"),
      std::regex(R"(compression method:\s+(.*)$)"),
      std::regex(R"(extended local header:\s+(\w+))"),
  };
  std::vector<InfoEntry> list;
  // An empty list makes the caller's size check fail with a clear message.
  if (!out) return list;
  auto lines = Lines(*out);
  std::smatch m;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.starts_with("Central directory entry #")) {
      // Opens a new entry; the lines that follow fill list.back() until the next heading.
      list.emplace_back();
      // The name is the first indented line after the dashes that is not a note.
      for (size_t j = i + 2; j < lines.size(); ++j) {
        if (lines[j].empty() || lines[j].find("There are an extra") != std::string::npos) continue;
        list.back().name = lines[j].substr(2);
        break;
      }
    } else if (list.empty()) {
      // Lines before the first heading describe the archive as a whole. Skipping them also keeps
      // back() from being called on an empty vector.
      continue;
    } else if (std::regex_search(l, m, kRe[0])) {
      list.back().lfh = std::stoll(m[1]);
    } else if (std::regex_search(l, m, kRe[1])) {
      list.back().comp = std::stoll(m[1]);
    } else if (std::regex_search(l, m, kRe[2])) {
      list.back().uncomp = std::stoll(m[1]);
    } else if (std::regex_search(l, m, kRe[3])) {
      list.back().crc = m[1];
    } else if (std::regex_search(l, m, kRe[4])) {
      list.back().method = m[1];
    } else if (std::regex_search(l, m, kRe[5])) {
      list.back().descriptor = m[1] == "yes";
    }
  }
  return list;
}

// Turns zipinfo's wording into the parser's. "?" matches nothing the parser is expected to print,
// so any other method shows up as a failure.
std::string MethodOf(const std::string& zipinfoMethod) {
  return zipinfoMethod == "deflated" ? "8 (deflate)" : zipinfoMethod == "none (stored)" ? "0 (store)" : "?";
}

void CheckAgainstZipInfo(const std::string& path, bool expectZip64) {
  SCOPED_TRACE(path);
  auto doc = OpenDoc(path);
  ParseResult r = ParseZIP(*doc);
  ASSERT_TRUE(r.Ok());
  const Field& root = *r.Root;
  std::vector<InfoEntry> info = ZipInfo(path);
  // Both files went into each archive, so a failed or misread zipinfo run stops here instead of
  // comparing nothing.
  ASSERT_EQ(info.size(), 2u);
  const Field* cd = Child(root, "central_directory");
  ASSERT_NE(cd, nullptr);
  ASSERT_EQ(cd->Children.size(), info.size());
  for (size_t i = 0; i < info.size(); ++i) {
    const Field& e = cd->Children[i];
    EXPECT_EQ(e.Name, info[i].name);
    EXPECT_TRUE(e.Value.starts_with(MethodOf(info[i].method) + " crc=")) << e.Value;
    EXPECT_NE(e.Value.find(Sprintf("crc=0x%s", info[i].crc)), std::string::npos) << e.Value;
    EXPECT_NE(e.Value.find(Sprintf("lfh@0x%x", info[i].lfh)), std::string::npos) << e.Value;
  }
  EXPECT_EQ(root.Children.back().Name, "end_of_central_directory");
  EXPECT_EQ(root.Children.back().Value.substr(0, 9), "2 entries");
  if (expectZip64) {
    ASSERT_GE(root.Children.size(), 3u);
    // Counted from the end, so the entries ahead do not matter: the end record is last and the
    // ZIP64 end record third from last. The locator is not a sibling of theirs but the fifth child
    // of the end record.
    const Field& z = root.Children[root.Children.size() - 3];
    EXPECT_EQ(z.Name, "zip64_eocd");
    EXPECT_EQ(z.Value, Sprintf("entries=2 cd@0x%x", cd->Offset));
    const Field& eocd = root.Children.back();
    ASSERT_EQ(eocd.Children.size(), 5u);
    EXPECT_EQ(eocd.Children[4].Name, "zip64_locator");
    EXPECT_EQ(eocd.Children[4].Value, Sprintf("zip64 EOCD @0x%x", z.Offset));
  }
}

TEST_F(RealArchives, ZipLocalEntriesAndDirectory) {
  CheckAgainstZipInfo(P("plain.zip"), false);
  // The document is a temporary that is gone after this statement, so the checks below read the
  // result without it.
  ParseResult r = ParseZIP(*OpenDoc(P("plain.zip")));
  std::vector<InfoEntry> info = ZipInfo(P("plain.zip"));
  auto locals = ChildrenOfType(*r.Root, "entry");
  ASSERT_EQ(locals.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Field& e = *locals[i];
    EXPECT_EQ(e.Name, info[i].name);
    // Local headers and directory entries are paired by index; the offset check proves that both
    // describe the same member.
    EXPECT_EQ(e.Offset, info[i].lfh);
    EXPECT_EQ(e.Value, Sprintf("%s comp=%d uncomp=%d", MethodOf(info[i].method), info[i].comp, info[i].uncomp));
    EXPECT_EQ(Child(e, "signature")->Value, "PK\\x03\\x04");
    EXPECT_EQ(Child(e, "crc32")->Value, "0x" + info[i].crc);
    EXPECT_EQ(Child(e, "data")->Length, info[i].comp);
    // The files are made at test time, so the stamp differs from run to run and its shape alone is
    // checked.
    EXPECT_TRUE(std::regex_match(Child(e, "mod_time")->Value, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  }
}

TEST_F(RealArchives, ZipDataDescriptorsShowOnlyTheFirstLocalEntry) {
  CheckAgainstZipInfo(P("desc.zip"), false);
  ASSERT_TRUE(ZipInfo(P("desc.zip"))[0].descriptor);
  ParseResult r = ParseZIP(*OpenDoc(P("desc.zip")));
  auto locals = ChildrenOfType(*r.Root, "entry");
  // With a data descriptor the local header gives the compressed size as 0, so the walk cannot
  // tell where the next header starts. The directory still lists both members, as the call above
  // checks.
  ASSERT_EQ(locals.size(), 1u);
  EXPECT_EQ(Child(*locals[0], "flags")->Value, "0x0008 (data-descriptor)");
  EXPECT_EQ(Child(*locals[0], "compressed_size")->Value, "0");
}

TEST_F(RealArchives, Zip64EndRecords) { CheckAgainstZipInfo(P("z64.zip"), true); }

TEST_F(RealArchives, Zip64ByEntryCount) {
  // 65536 entries: Python's zipfile writes 0xFFFF as the count and the real
  // count in the ZIP64 end record; the walks stop at their caps of 5000.
  std::string path = P("many.zip");
  // The \n are real newlines inside the shell's double quotes. Python needs them because a for
  // statement cannot follow a semicolon.
  auto ok = Shell("/usr/bin/python3 -c \"import zipfile\nz=zipfile.ZipFile('" + path +
                "','w')\nfor i in range(65536): z.writestr('%d' % i, b'')\nz.close()\"");
  ASSERT_TRUE(ok);
  ParseResult r = ParseZIP(*OpenDoc(path));
  ASSERT_TRUE(r.Ok());
  const Field& root = *r.Root;
  EXPECT_EQ(ChildrenOfType(root, "entry").size(), 5000u);
  const Field* z = Child(root, "zip64_eocd");
  ASSERT_NE(z, nullptr);
  // The 14 characters take in the space after the number, so a longer count such as 655360 would
  // not match.
  EXPECT_EQ(z->Value.substr(0, 14), "entries=65536 ");
  EXPECT_EQ(Child(root, "central_directory")->Children.size(), 5000u);
  EXPECT_EQ(Child(root, "end_of_central_directory")->Children[0].Value, "65535");
}

TEST(ZIP, EdgeCases) {
  TempDir t;
  ParseResult empty = ParseZIP(*DocOf(t, {}));
  ASSERT_TRUE(empty.Ok());
  EXPECT_EQ(empty.Root->Length, 0);
  EXPECT_TRUE(empty.Root->Children.empty());

  // The end record is looked for in the last 65557 bytes only.
  Buf eocd;
  // 4 bytes of signature, four 16-bit fields, two 32-bit ones and the comment length make 22
  // bytes. With the longest comment, 65535, the record is 65557 bytes long and just fits the
  // search window.
  eocd.le32(0x06054b50).le16(0).le16(0).le16(0).le16(0).le32(0).le32(0).le16(65535);
  std::vector<uint8_t> withComment = eocd.b;
  withComment.resize(withComment.size() + 65535, 'c');
  ParseResult found = ParseZIP(*DocOf(t, withComment));
  // The record's directory offset 0 lies in the document: an empty directory node comes first.
  ASSERT_EQ(Names(*found.Root), (std::vector<std::string>{"central_directory", "end_of_central_directory"}));
  EXPECT_EQ(found.Root->Children[1].Length, 65557);
  EXPECT_TRUE(found.Root->Children[0].Children.empty());
  // One more byte puts the signature 65558 bytes from the end, outside the window. The parse still
  // gives a root, but with no children.
  withComment.push_back('c');
  EXPECT_TRUE(ParseZIP(*DocOf(t, withComment)).Root->Children.empty());

  using detail::zipDOSDateTime;
  EXPECT_EQ(zipDOSDateTime(0, 0), "0");
  // The date packs years since 1980, month and day: 44, 1 and 31 give 2024-01-31. The time packs
  // 13 hours and 45 minutes above a 5-bit field of two-second units.
  EXPECT_EQ(zipDOSDateTime((44 << 9) | (1 << 5) | 31, (13 << 11) | (45 << 5) | 0), "2024-01-31 13:45:00");
  // Fields are printed as stored, without a calendar check, so month 15 and day 0 come through.
  EXPECT_EQ(zipDOSDateTime(15 << 5, 0), "1980-15-00 00:00:00");
  EXPECT_EQ(detail::zipMethod(8), "8 (deflate)");
  EXPECT_EQ(detail::zipMethod(93), "93");
  // 0x0809 is 0x0800, 0x0008 and 0x0001 together, named from the lowest bit up. A bit without a
  // name, as in 0x0002 below, shows in the hex alone.
  EXPECT_EQ(detail::zipFlags(0x0809), "0x0809 (encrypted|data-descriptor|utf8)");
  EXPECT_EQ(detail::zipFlags(0x0002), "0x0002");
}

TEST_F(RealArchives, GzipAgainstGzipList) {
  for (const char* name : {"b.gz", "a.gz"}) {
    SCOPED_TRACE(name);
    auto doc = OpenDoc(P(name));
    ParseResult r = ParseGZIP(*doc);
    ASSERT_TRUE(r.Ok()) << ErrText(r);
    const Field& root = *r.Root;
    auto list = Shell("gzip -lv " + P(name));
    ASSERT_TRUE(list);
    std::smatch m;
    // The leading \n skips the heading row. Group 1 is the CRC, group 2 the compressed size and
    // group 3 the uncompressed size, which the isize field must equal.
    ASSERT_TRUE(std::regex_search(*list, m, std::regex(R"(\n\S+\s+([0-9a-f]{8})\s.*\s(\d+)\s+(\d+)\s+[-0-9.]+%)")));
    EXPECT_EQ(Child(root, "crc32")->Value, "0x" + m[1].str());
    EXPECT_EQ(Child(root, "isize")->Value, m[3].str() + " bytes (mod 2^32)");
    EXPECT_EQ(Child(root, "method")->Value, "deflate");
    EXPECT_EQ(Child(root, "os")->Value, "3 (Unix)");
    if (std::string(name) == "b.gz") {
      EXPECT_EQ(Child(root, "flags")->Value, "0x08 (NAME)");
      EXPECT_EQ(Child(root, "name")->Value, "b.txt");
      // Five characters and the closing NUL. After the 10 fixed header bytes that puts the data at
      // 10 + 6 = 16.
      EXPECT_EQ(Child(root, "name")->Length, 6);
      EXPECT_EQ(Child(root, "compressed_data")->Offset, 16);
    } else {
      EXPECT_EQ(Child(root, "flags")->Value, "0x00");
      EXPECT_EQ(Child(root, "mtime")->Value, "0 (no timestamp)");
      // Written with -n, so there is no name or time: 10 header bytes and 8 trailer bytes, 18 in
      // all, surround the data.
      EXPECT_EQ(Child(root, "compressed_data")->Length, doc->Size() - 18);
    }
  }
}

TEST(GZIP, OptionalFields) {
  TempDir t;
  // The magic is right here but the length is not; the next case is long enough but has no magic.
  EXPECT_EQ(ErrText(ParseGZIP(*DocOf(t, {0x1f, 0x8b, 8}))), "gzip too short");
  EXPECT_EQ(ErrText(ParseGZIP(*DocOf(t, std::vector<uint8_t>(12, 0)))), "not gzip");

  // Every flag, with a FEXTRA of 3 bytes, a name, a comment and a header CRC.
  Buf all;
  all.u8(0x1f).u8(0x8b).u8(9).u8(0x1f).le32(1706708700).u8(2).u8(11);
  // Offsets after the 10 fixed bytes: extra at 10 (2 length bytes and 3 of data), name at 15,
  // comment at 18, header CRC at 22, data at 24 and trailer at 28.
  all.le16(3).str("xyz").str("nm").u8(0).str("cmt").u8(0).le16(0xbeef).str("DATA").le32(0x01020304).le32(77);
  ParseResult r = ParseGZIP(*DocOf(t, all.b));
  ASSERT_TRUE(r.Ok());
  const Field& root = *r.Root;
  EXPECT_EQ(Names(root), (std::vector<std::string>{"id", "method", "flags", "mtime", "extra_flags", "os", "extra", "name",
                                                   "comment", "header_crc16", "compressed_data", "crc32", "isize"}));
  EXPECT_EQ(Child(root, "id")->Value, "\\x1f\\x8b");
  // An unknown method does not stop the parse; the fields after it are still expected.
  EXPECT_EQ(Child(root, "method")->Value, "unknown(9)");
  EXPECT_EQ(Child(root, "flags")->Value, "0x1f (TEXT|HCRC|EXTRA|NAME|COMMENT)");
  EXPECT_EQ(Child(root, "mtime")->Value, "1706708700 (2024-01-31 13:45:00 UTC)");
  EXPECT_EQ(Child(root, "os")->Value, "11 (NTFS)");
  EXPECT_EQ(Child(root, "extra")->Length, 5);
  EXPECT_EQ(Child(root, "comment")->Offset, 18);
  EXPECT_EQ(Child(root, "header_crc16")->Value, "0xbeef");
  EXPECT_EQ(Child(root, "compressed_data")->Value, "4 bytes");
  EXPECT_EQ(Child(root, "crc32")->Value, "0x01020304");

  // Ten bytes with FNAME: an empty name of length 0 and no trailer.
  ParseResult ten = ParseGZIP(*DocOf(t, {0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3}));
  ASSERT_TRUE(ten.Ok());
  // Six fixed fields and the name; there is no data, crc32 or isize node.
  ASSERT_EQ(ten.Root->Children.size(), 7u);
  EXPECT_EQ(ten.Root->Children[6].Length, 0);
  EXPECT_EQ(ten.Root->Children[6].Value, "");

  // FEXTRA with only 11 bytes: no extra node, the name starts at 10.
  ParseResult eleven = ParseGZIP(*DocOf(t, {0x1f, 0x8b, 8, 0x0c, 0, 0, 0, 0, 0, 3, 'q'}));
  ASSERT_TRUE(eleven.Ok());
  EXPECT_EQ(Child(*eleven.Root, "extra"), nullptr);
  EXPECT_EQ(Child(*eleven.Root, "name")->Value, "q");
  // No NUL follows, so the name runs to the end of the input and its length counts the letter
  // alone.
  EXPECT_EQ(Child(*eleven.Root, "name")->Length, 1);

  EXPECT_EQ(detail::gzipOS(42), "42");
  EXPECT_EQ(detail::gzipOS(255), "255 (unknown)");
}

struct TarLine {
  std::string mode, owner, date, name;
  int64_t size = 0;
};

std::vector<TarLine> TarList(const std::string& path) {
  std::vector<TarLine> out;
  // UTC here and in the tar commands makes the listed dates comparable with the parser's UTC
  // times.
  auto text = Shell("TZ=UTC tar tvf " + path);
  if (!text) return out;
  std::regex re(R"(^(\S+) (\S+)\s+(\d+) (\d{4}-\d\d-\d\d \d\d:\d\d) (.*)$)");
  for (const std::string& l : Lines(*text)) {
    std::smatch m;
    // Size is the third column but the last member of TarLine, hence the order in the braces.
    if (std::regex_match(l, m, re)) out.push_back({m[1], m[2], m[4], m[5], std::stoll(m[3])});
  }
  return out;
}

// Entries that name a file: long-name and PAX records are shown as entries
// of their own, and are not applied to what follows.
std::vector<const Field*> Members(const Field& root) {
  std::vector<const Field*> out;
  for (const Field* e : ChildrenOfType(root, "entry")) {
    const std::string& v = e->Value;
    // tar's listing folds these records into the member they describe, so leaving them out makes
    // the two lists line up by index.
    if (v.starts_with("gnu-") || v.starts_with("pax-")) continue;
    out.push_back(e);
  }
  return out;
}

TEST_F(RealArchives, TarAgainstTarList) {
  for (const char* name : {"gnu.tar", "ustar.tar", "pax.tar"}) {
    SCOPED_TRACE(name);
    auto doc = OpenDoc(P(name));
    ParseResult r = ParseTAR(*doc);
    ASSERT_TRUE(r.Ok()) << ErrText(r);
    std::vector<TarLine> list = TarList(P(name));
    std::vector<const Field*> members = Members(*r.Root);
    ASSERT_EQ(members.size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      const Field& e = *members[i];
      // A header's name field holds 100 bytes. In ustar.tar a longer path is joined from prefix
      // and name, so the full path is expected there whatever its length.
      if (list[i].name.size() <= 100 || std::string(name) == "ustar.tar") {
        EXPECT_EQ(e.Name, list[i].name);
      } else {
        EXPECT_EQ(e.Name, list[i].name.substr(0, 100));  // the long name lives in its own record
      }
      EXPECT_EQ(Child(e, "size")->Value, std::to_string(list[i].size));
      EXPECT_EQ(list[i].owner, Child(e, "uname")->Value + "/" + Child(e, "gname")->Value);
      // tar lists minutes while the parser prints seconds too, so the date is matched between the
      // opening bracket and the colon before the seconds.
      EXPECT_NE(Child(e, "mtime")->Value.find("(" + list[i].date + ":"), std::string::npos) << Child(e, "mtime")->Value;
      EXPECT_EQ(Child(e, "typeflag")->Value, list[i].mode[0] == 'd' ? "directory" : "file");
    }
    EXPECT_EQ(r.Root->Children.back().Name, "end_of_archive");
    // The tree ends after one 512-byte end block, whatever padding tar wrote behind it.
    EXPECT_EQ(r.Root->Length, r.Root->Children.back().Offset + 512);
  }
  ParseResult g = ParseTAR(*OpenDoc(P("gnu.tar")));
  EXPECT_EQ(g.Root->Children[0].Children[1].Value, "0644");
  EXPECT_EQ(Child(g.Root->Children[0], "magic")->Value, "ustar");
  bool longName = false;
  for (const Field* e : ChildrenOfType(*g.Root, "entry")) longName |= e->Value.starts_with("gnu-longname size=");
  EXPECT_TRUE(longName);
  ParseResult u = ParseTAR(*OpenDoc(P("ustar.tar")));
  // Magic and version are shown as 8 raw bytes with a NUL between them. The literal is split so
  // that \0 and 00 are not read as one octal escape, and the length is given because of the NUL.
  EXPECT_EQ(Child(u.Root->Children[0], "magic")->Value, std::string("ustar\0" "00", 8));
  bool prefixed = false;
  for (const Field* e : Members(*u.Root)) prefixed |= Child(*e, "prefix") != nullptr;
  EXPECT_TRUE(prefixed);
  ParseResult p = ParseTAR(*OpenDoc(P("pax.tar")));
  // The first member, b.txt, has a short name, yet a PAX record comes before it too.
  EXPECT_EQ(ChildrenOfType(*p.Root, "entry")[0]->Value.substr(0, 11), "pax-header ");
}

// Fills in the name at 0, the octal size at 124 and the type flag at 156. Magic and checksum stay
// zero, so the tests using this rely on the parser accepting such headers.
std::vector<uint8_t> TarHeader(const std::string& name, const std::string& size, uint8_t flag) {
  std::vector<uint8_t> b(512, 0);
  std::copy(name.begin(), name.end(), b.begin());
  std::copy(size.begin(), size.end(), b.begin() + 124);
  b[156] = flag;
  return b;
}

TEST(TAR, StepsAndNames) {
  TempDir t;
  EXPECT_EQ(ErrText(ParseTAR(*DocOf(t, std::vector<uint8_t>(511, 1)))), "no tar entries");
  ParseResult zero = ParseTAR(*DocOf(t, std::vector<uint8_t>(2048, 0)));
  ASSERT_TRUE(zero.Ok());
  EXPECT_EQ(Names(*zero.Root), std::vector<std::string>{"end_of_archive"});
  // The walk stops at the first zero block of the four.
  EXPECT_EQ(zero.Root->Length, 512);

  // Sizes are octal and data is padded to 512-byte blocks. "1000" is 512 bytes, one block, so the
  // next header is at 1024; "1001" is 513 bytes, two blocks, so it is at 1536.
  for (auto [size, next] : {std::pair<const char*, int64_t>{"1", 1024}, {"1000", 1024}, {"1001", 1536}, {" 0 ", 512}}) {
    std::vector<uint8_t> bytes = TarHeader("f", size, '0');
    bytes.resize(4096, 0);
    // One nonzero byte is enough to make this block a header named "g". A wrong step would land on
    // a zero block and end the archive instead.
    bytes[next] = 'g';
    ParseResult r = ParseTAR(*DocOf(t, bytes));
    ASSERT_TRUE(r.Ok());
    ASSERT_GE(r.Root->Children.size(), 2u) << size;
    EXPECT_EQ(r.Root->Children[1].Offset, next) << size;
    EXPECT_EQ(r.Root->Children[1].Name, "g");
  }
  // Twelve sevens fill the size field: 2^36 - 1 = 68719476735. The data it claims is far beyond
  // the 512 bytes present, yet the entry is still listed.
  ParseResult odd = ParseTAR(*DocOf(t, TarHeader("x", "777777777777", 0x01)));
  ASSERT_TRUE(odd.Ok());
  EXPECT_EQ(odd.Root->Children[0].Value, "type-'\\x01' size=68719476735");

  using detail::octal;
  auto oct = [](std::string s) { return octal(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
  // NULs and spaces around the digits are ignored. The length 9 is passed because the literal
  // starts with a NUL.
  EXPECT_EQ(oct(std::string("\0 0644 \0\0", 9)), 0644);
  // A sign is accepted: octal 17 is 15.
  EXPECT_EQ(oct("-17"), -15);
  EXPECT_EQ(oct("89"), 0);
  EXPECT_EQ(oct("\x80\x00\x00\x01"), 0);  // base-256
  EXPECT_EQ(oct("1000000000000000000000"), 0);  // above 64 bits
  // Twenty-one sevens are 63 one-bits, exactly INT64_MAX. The larger value above gives 0 and is
  // not clamped to this.
  EXPECT_EQ(oct("777777777777777777777"), INT64_MAX);

  EXPECT_EQ(detail::tarType('A'), "type-'A'");
  EXPECT_EQ(detail::tarType('\''), "type-'\\''");
  EXPECT_EQ(detail::tarType('\\'), "type-'\\\\'");
  EXPECT_EQ(detail::tarType('\n'), "type-'\\n'");
  EXPECT_EQ(detail::tarType(0x7F), "type-'\\x7f'");
  EXPECT_EQ(detail::tarType(0x85), "type-'\\u0085'");
  EXPECT_EQ(detail::tarType(0xA0), "type-'\\u00a0'");
  EXPECT_EQ(detail::tarType(0xAD), "type-'\\u00ad'");
  // Code point 0xE9 is printable, so it appears as itself, as the two UTF-8 bytes C3 A9.
  EXPECT_EQ(detail::tarType(0xE9), "type-'\xC3\xA9'");
  EXPECT_EQ(detail::tarTime(0), "0");
  // Times before 1970 are formatted as well; 0 is the value shown without a date.
  EXPECT_EQ(detail::tarTime(-1), "-1 (1969-12-31 23:59:59 UTC)");
}

}  // namespace
}  // namespace tq::keelmaw::parsers
