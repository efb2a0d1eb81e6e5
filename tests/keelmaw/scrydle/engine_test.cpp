// The engine: structure reader, time text, identifiers, the automaton, the
// scan's skip bound and the post-processing rules, with stub rows.
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle {
namespace {

// Exercises the signature engine from its small helpers up to whole scans, mostly with made-up
// rows so that the outcome does not depend on real formats. A stub row's parser records the
// offsets it is called with and returns a find of preset size and confidence. The scan tests read
// those recorded calls to see which candidates were validated and which were skipped. Later tests
// feed finds straight into post-processing, and the last ones pin the built-in table, its order
// and its totals.
Bytes T(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Parse, WidthsOrderAndErrors) {
  Bytes b = {1, 2, 3};
  // Little-endian is 1 + 2 * 256 + 3 * 65536 = 197121, big-endian 65536 + 2 * 256 + 3 = 66051.
  EXPECT_EQ((*Parse(b, {{"v", "u24"}}, "little"))["v"], 197121);
  EXPECT_EQ((*Parse(b, {{"v", "u24"}}, "big"))["v"], 66051);
  // The order name is matched with its case: "BIG" is not "big" and falls back to little-endian
  // without an error.
  EXPECT_EQ((*Parse(b, {{"v", "u24"}}, "BIG"))["v"], 197121);
  Bytes ff(8, 0xFF);
  // Values are held as signed 64-bit numbers, so a u64 with all bits set reads as -1.
  EXPECT_EQ((*Parse(ff, {{"v", "u64"}}, "big"))["v"], -1);
  // One unknown type fails the whole parse, even after a good field, with the same text as input
  // that is too short.
  auto bad = Parse(ff, {{"a", "u8"}, {"v", "u12"}}, "big");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "structure parse error");
  EXPECT_EQ(Parse(b, {{"v", "u32"}}, "big").error().Text(), "structure parse error");
  // Fields are read one after another, and a repeated name keeps the last value.
  auto twice = *Parse(Bytes{7, 9}, {{"k", "u8"}, {"k", "u8"}}, "big");
  EXPECT_EQ(twice["k"], 9);
  EXPECT_TRUE(Parse(Bytes{}, {}, "big")->empty());
  // An unknown type counts as 0 here instead of failing: 1 + 2 + 0 + 8 = 11.
  EXPECT_EQ(StructSize({{"a", "u8"}, {"b", "u16"}, {"c", "bogus"}, {"d", "u64"}}), 11);
  EXPECT_EQ(typeSize("u12").error().Text(), "unknown type: u12");
  // Type names are case-sensitive, so "U8" has no size; the 'u' is the first letter of the error
  // text "unknown type".
  EXPECT_EQ(*typeSize("U8").error().Text().c_str(), 'u');
}

TEST(EpochToString, Limits) {
  EXPECT_EQ(EpochToString(0), "1970-01-01 00:00:00");
  // The largest 32-bit value; read as a signed number it would fall before 1970.
  EXPECT_EQ(EpochToString(4294967295u), "2106-02-07 06:28:15");
  EXPECT_EQ(EpochToString(1709312709u), "2024-03-01 17:05:09");
}

TEST(NewUUID, Version4Form) {
  for (int i = 0; i < 50; ++i) {
    auto id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout, index 14 opens the third group and holds the version. Index 19
    // opens the fourth and holds the variant, whose top bits 10 allow only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

TEST(AhoCorasick, OverlappingMatchesOrderedByEndThenLength) {
  auto ac = newAhoCorasick({T("he"), T("she"), T("his"), T("hers"), T("she")});
  // In "ushers" both copies of "she" and "he" end at 4 and "hers" ends at 6. Matches come by end,
  // then longer first, then by pattern index.
  auto m = ac->findOverlapping(T("ushers"), 0);
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].PatternIndex, 1);  // she at 1
  EXPECT_EQ(m[0].Start, 1);
  EXPECT_EQ(m[1].PatternIndex, 4);  // the identical pattern, by index
  EXPECT_EQ(m[2].PatternIndex, 0);  // he at 2, same end
  EXPECT_EQ(m[2].Start, 2);
  EXPECT_EQ(m[3].PatternIndex, 3);  // hers
  EXPECT_EQ(m[3].Start, 2);
  // A pattern that starts before the start position is never found.
  auto late = ac->findOverlapping(T("ushers"), 2);
  ASSERT_EQ(late.size(), 2u);
  EXPECT_EQ(late[0].PatternIndex, 0);
}

TEST(AhoCorasick, AgreesWithNaiveSearchOnRandomInput) {
  std::vector<Bytes> pats = {T("ab"), T("abab"), T("b"), T("bab"), T("aab"), T("abba")};
  auto ac = newAhoCorasick(pats);
  // A fixed seed gives the same buffer on each run, so a failure can be repeated. The two-letter
  // alphabet makes overlapping matches frequent.
  uint32_t x = 12345;
  Bytes buf(2000);
  for (auto& c : buf) c = (x = x * 1103515245 + 12345) >> 16 & 1 ? 'a' : 'b';
  auto got = ac->findOverlapping(buf, 0);
  size_t naive = 0;
  for (size_t i = 0; i < buf.size(); ++i)
    for (auto& p : pats)
      if (i + p.size() <= buf.size() && std::equal(p.begin(), p.end(), buf.begin() + i)) ++naive;
  // Only the number of matches is compared with the naive search; the loop below checks that their
  // end positions never go backwards.
  EXPECT_EQ(got.size(), naive);
  for (size_t i = 1; i < got.size(); ++i) {
    int64_t e0 = got[i - 1].Start + int64_t(pats[got[i - 1].PatternIndex].size());
    int64_t e1 = got[i].Start + int64_t(pats[got[i].PatternIndex].size());
    ASSERT_LE(e0, e1);
  }
}

// A stub row whose validator answers a fixed find at the match and counts calls.
struct Stub {
  std::vector<int64_t> calls;
  int64_t size = 0;
  uint8_t confidence = 0;
  int64_t shift = 0;
};

// The row shares ownership of the stub, so copies of the row held by a scanner all report to the
// object the test inspects after the scan.
Signature StubRow(std::string name, Bytes magic, std::shared_ptr<Stub> st, bool anchored = false, int64_t at = 0) {
  Signature s;
  s.Name = std::move(name);
  s.Magic = {std::move(magic)};
  s.Short = anchored;
  s.MagicOffset = at;
  s.Parser = [st](ByteView, int64_t off) -> Result<SignatureResult> {
    st->calls.push_back(off);
    SignatureResult r;
    r.Offset = off + st->shift;
    r.Size = st->size;
    r.Confidence = st->confidence;
    r.Description = "stub";
    return r;
  };
  return s;
}

Scanner StubScanner(std::vector<Signature> rows, bool full = false) {
  ScannerOptions o;
  // Including only the stub names keeps the built-in rows out of the scan. The names must be
  // collected before the rows are moved away on the next line.
  for (auto& r : rows) o.Include.push_back(r.Name);
  o.ExtraSignatures = std::move(rows);
  o.FullSearch = full;
  return *NewWithOptions(o);
}

TEST(Scan, ConfidentFindSkipsLaterCandidatesInsideIt) {
  auto a = std::make_shared<Stub>();
  a->size = 1000;
  a->confidence = 128;
  auto sc = StubScanner({StubRow("stub_a", T("QQ"), a)});
  Bytes buf(3000, 0);
  // 999 is the last offset the first find covers and 1000 the first one free. Together they leave
  // three Qs in a row, so both are candidates and the limit is tested to the byte.
  for (int64_t p : {0, 500, 999, 1000, 1500}) buf[p] = 'Q', buf[p + 1] = 'Q';
  auto finds = sc.Scan(buf);
  // 0 is validated and covers 0..999; 1000 is validated (starts at the bound)
  // and covers 1000..1999, so 1500 is skipped.
  EXPECT_EQ(a->calls, (std::vector<int64_t>{0, 1000}));
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[0].Name, "stub_a");
  EXPECT_EQ(finds[1].Offset, 1000);
}

// The confidence is high, but a find that covers no bytes must not hide the candidates after it.
TEST(Scan, ConfidentFindOfSizeZeroSkipsNothing) {
  auto a = std::make_shared<Stub>();
  a->confidence = 250;
  auto sc = StubScanner({StubRow("stub_a", T("QQ"), a)});
  Bytes buf(100, 0);
  for (int64_t p : {10, 20, 30}) buf[p] = 'Q', buf[p + 1] = 'Q';
  sc.Scan(buf);
  EXPECT_EQ(a->calls, (std::vector<int64_t>{10, 20, 30}));
}

TEST(Scan, AnchoredHighConfidenceMovesTheSearchStart) {
  // 250 is the lowest confidence at which an anchored find moves the start, and 249 is just below
  // it. The find covers 0 to 4095, so the ordinary magic at 100 is passed over only in the first
  // round, while 5000 is reached in both.
  for (uint8_t conf : {uint8_t(250), uint8_t(249)}) {
    auto anc = std::make_shared<Stub>();
    anc->size = 4096;
    anc->confidence = conf;
    auto ord = std::make_shared<Stub>();
    auto sc = StubScanner({StubRow("stub_anchor", T("AN"), anc, true), StubRow("stub_ord", T("ZZ"), ord)});
    Bytes buf(8192, 0);
    buf[0] = 'A', buf[1] = 'N';
    for (int64_t p : {100, 5000}) buf[p] = 'Z', buf[p + 1] = 'Z';
    sc.Scan(buf);
    EXPECT_EQ(anc->calls, (std::vector<int64_t>{0}));
    if (conf == 250)
      EXPECT_EQ(ord->calls, (std::vector<int64_t>{5000}));
    else
      EXPECT_EQ(ord->calls, (std::vector<int64_t>{100, 5000}));
  }
}

TEST(Scan, AnchoredRowOnlyAtItsOffsetUnlessFullSearch) {
  auto fat = std::make_shared<Stub>();
  Bytes buf(1024, 0);
  buf[510] = 0x55, buf[511] = 0xAA, buf[700] = 0x55, buf[701] = 0xAA;
  StubScanner({StubRow("stub_fat", {0x55, 0xAA}, fat, true, 510)}).Scan(buf);
  EXPECT_EQ(fat->calls, (std::vector<int64_t>{510}));
  fat->calls.clear();
  StubScanner({StubRow("stub_fat", {0x55, 0xAA}, fat, true, 510)}, true).Scan(buf);
  EXPECT_EQ(fat->calls, (std::vector<int64_t>{510, 700}));
  fat->calls.clear();
  // The buffer ends at 510, so the first magic byte matches there but the second would lie one
  // past the end.
  StubScanner({StubRow("stub_fat", {0x55, 0xAA}, fat, true, 510)}).Scan(Bytes(511, 0x55));
  EXPECT_TRUE(fat->calls.empty());
}

TEST(Scan, IdenticalMagicsRunEveryRowEarlierFirst) {
  auto order = std::make_shared<std::vector<std::string>>();
  auto row = [&](std::string name) {
    Signature s;
    s.Name = name;
    s.Magic = {T("MAG")};
    s.Parser = [order, name](ByteView, int64_t) -> Result<SignatureResult> {
      order->push_back(name);
      // Each parser refuses, so no find from the first row can keep the second from running.
      return Fail("no");
    };
    return s;
  };
  StubScanner({row("first"), row("second")}).Scan(T("xxMAGxx"));
  EXPECT_EQ(*order, (std::vector<std::string>{"first", "second"}));
}

TEST(Scan, FindPastTheEndIsDroppedAndEmptyInputGivesNothing) {
  auto a = std::make_shared<Stub>();
  a->size = 10;
  auto sc = StubScanner({StubRow("stub_a", T("QQ"), a)});
  // The match is at 5 and claims 10 bytes, ending at 15 in an input of 9.
  EXPECT_TRUE(sc.Scan(T("xxxxxQQxx")).empty());
  EXPECT_TRUE(sc.Scan(Bytes{}).empty());
  // One byte is shorter than the gzip magic that starts with it, so nothing matches.
  EXPECT_TRUE(New().Scan(Bytes{0x1F}).empty());
}

SignatureResult R(int64_t off, int64_t size, uint8_t conf, std::string d = "") {
  SignatureResult r;
  r.Offset = off;
  r.Size = size;
  r.Confidence = conf;
  r.Description = std::move(d);
  return r;
}

TEST(PostProcess, FillsUnknownSizesAndDropsMisfits) {
  auto sc = StubScanner({});
  Bytes buf(1000, 0);
  // The finds are sorted by offset before sizes are filled in. Size 0 means unknown and extends to
  // the next find or the end of the buffer: 0 gets 100, and 400 gets 1000 - 400 = 600. The known
  // size 50 stays.
  auto out = sc.postProcess(buf, {R(400, 0, 0), R(0, 0, 0), R(100, 50, 128)});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Size, 100);
  EXPECT_EQ(out[1].Size, 50);
  EXPECT_EQ(out[2].Size, 600);
  // 900 + 200 passes the end of the 1000 bytes, so the find is dropped, not shortened.
  EXPECT_TRUE(sc.postProcess(buf, {R(900, 200, 0)}).empty());
  EXPECT_TRUE(sc.postProcess(buf, {R(-5, 1, 250)}).empty());
  // Same offset: strictly higher confidence wins, whichever came first.
  for (bool swap : {false, true}) {
    std::vector<SignatureResult> in = {R(10, 5, 128, "m"), R(10, 5, 250, "h")};
    if (swap) std::swap(in[0], in[1]);
    auto o = sc.postProcess(buf, in);
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].Description, "h");
  }
  EXPECT_EQ(sc.postProcess(buf, {R(10, 5, 128, "a"), R(10, 5, 128, "b")}).size(), 1u);
  // A confident find bounds the finds after it.
  auto b = sc.postProcess(buf, {R(0, 500, 128), R(200, 10, 250), R(500, 10, 0)});
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].Offset, 500);
}

TEST(Construction, TableOptionsAndCounts) {
  auto names = ListSignatures();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "gzip");
  std::set<std::string> uniq(names.begin(), names.end());
  EXPECT_EQ(uniq.size(), names.size());
  ScannerOptions o;
  // Names are compared without regard to case, and the rows keep the table's order, not the order
  // of this list: the first pattern below is gzip's.
  o.Include = {"ZIP", "Gzip"};
  auto sc = *NewWithOptions(o);
  EXPECT_EQ(sc.SignatureCount(), 2);
  EXPECT_EQ(sc.PatternCount(), 2);
  ASSERT_EQ(sc.Patterns().size(), 2u);
  EXPECT_EQ(sc.Patterns()[0], (Bytes{0x1F, 0x8B, 0x08}));
  ScannerOptions none;
  none.Include = {"no_such_row"};
  auto empty = *NewWithOptions(none);
  // With no rows left no automaton is built, and Scan has to cope with the null pointer.
  EXPECT_EQ(empty.Automaton(), nullptr);
  EXPECT_TRUE(empty.Scan(Bytes(100, 0x1F)).empty());
  ScannerOptions ex;
  ex.Exclude = {"GZIP"};
  EXPECT_EQ(NewWithOptions(ex)->SignatureCount(), int64_t(names.size()) - 1);
  // Anchored rows are kept apart unless FullSearch is set.
  auto all = New();
  int64_t anchored = 0, magics = 0;
  for (auto& s : AllSignatures()) {
    anchored += s.Short;
    magics += int64_t(s.Magic.size());
  }
  EXPECT_EQ(int64_t(all.ShortSignatures().size()), anchored);
  // PatternCount includes the magics of anchored rows, which are kept apart from the automaton's
  // patterns. With FullSearch, Patterns() holds them all.
  EXPECT_EQ(all.PatternCount(), magics);
  ScannerOptions fs;
  fs.FullSearch = true;
  EXPECT_EQ(int64_t(NewWithOptions(fs)->Patterns().size()), magics);
  // The table is built anew on every call.
  auto t1 = AllSignatures();
  // Changes only this copy; the next call must still return the original byte.
  t1[0].Magic[0][0] = 0;
  EXPECT_EQ(AllSignatures()[0].Magic[0][0], 0x1F);
  EXPECT_EQ(ListSignatures(), names);
}

TEST(Construction, MagicListsAsTheFormatsDefineThem) {
  std::map<std::string, Signature> rows;
  for (auto& s : AllSignatures()) rows[s.Name] = s;
  // References into a std::map stay valid while later lookups add entries, so this one may be
  // held. A misspelled name would insert an empty row, which the size checks catch.
  auto& lzma = rows["lzma"].Magic;
  ASSERT_EQ(lzma.size(), 48u);
  EXPECT_EQ(lzma.front(), (Bytes{0x5D, 0, 0, 0, 0x10}));
  EXPECT_EQ(lzma.back(), (Bytes{0x6C, 0, 0, 1, 0}));
  auto& aes = rows["aes_acceleration_table"].Magic;
  ASSERT_EQ(aes.size(), 8u);
  EXPECT_EQ(aes[0], (Bytes{0xA5, 0x84, 0x99, 0x8D, 0x0D, 0xBD, 0xB1, 0x54, 0x50, 0x03, 0xA9, 0x7D, 0x19, 0x62, 0xE6, 0x9A}));
  EXPECT_EQ(aes[1], (Bytes{0xC6, 0xF8, 0xEE, 0xF6, 0xFF, 0xD6, 0xDE, 0x91, 0x60, 0x02, 0xCE, 0x56, 0xE7, 0xB5, 0x4D, 0xEC}));
  EXPECT_EQ(Bytes(aes[2].begin(), aes[2].begin() + 4), (Bytes{0, 2, 4, 6}));
  EXPECT_EQ(Bytes(aes[7].begin(), aes[7].begin() + 4), (Bytes{0, 0x0E, 0x1C, 0x12}));
  EXPECT_EQ(rows["pkcs_der_hash"].Magic.size(), 5u);
  EXPECT_EQ(rows["pem_private_key"].Magic.size(), 8u);
  EXPECT_EQ(std::string(rows["pem_certificate"].Magic[0].begin(), rows["pem_certificate"].Magic[0].end()),
            "-----BEGIN CERTIFICATE-----");
  EXPECT_EQ(rows["fat"].MagicOffset, 510);
  EXPECT_TRUE(rows["btrfs"].AlwaysDisplay);
  EXPECT_EQ(rows["tarball"].Extractor->Command, "tar");
  EXPECT_FALSE(rows["deb"].Extractor.has_value());
}

TEST(Construction, TheFullTableInItsOrder) {
  // The order is part of the behaviour, because rows with identical magics run in table order. A
  // new row has to be added here at its place, and the totals below adjusted.
  const std::vector<std::string> want = {
      "gzip", "deb", "7zip", "xz", "tarball", "zip", "cpio", "iso9660", "rar", "cab", "arj", "dahua_zip", "lzma",
      "bzip2", "zstd", "lz4", "lzop", "lzfse", "zlib", "compressd", "squashfs", "cramfs", "jffs2", "yaffs",
      "romfs", "ext", "fat", "ntfs", "apfs", "btrfs", "logfs", "ubi", "ubifs", "png", "jpeg", "bmp", "gif", "svg",
      "riff", "pdf", "elf", "pe", "uimage", "packimg", "uboot", "trx", "tplink", "tplink_rtos", "dlob", "arcadyan",
      "chk", "seama", "cfe", "jboot_arm", "jboot_stag", "jboot_sch2", "binhdr", "autel", "android_sparse", "dtb",
      "android_bootimg", "dlink_tlv", "dlke", "shrs", "dkbs", "dms", "encfw", "encrpted_img", "wince", "mh01",
      "csman", "dxbc", "matter_ota", "rtk", "dpapi", "qcow", "aes_sbox", "aes_forward_table", "aes_reverse_table",
      "aes_rcon", "aes_acceleration_table", "rsa", "openssl", "gpg_signed", "pem_certificate", "pem_public_key",
      "pem_private_key", "pkcs_der_hash", "luks", "crc32", "sha256", "md5", "copyright", "wind_kernel",
      "vxworks_symtab", "ecos", "linux_kernel", "linux_boot_image", "linux_arm_zimage", "linux_arm64_boot_image",
      "efigpt", "mbr", "uefi_pi_volume", "uefi_capsule", "pchrom", "pcapng", "pjl", "srecord", "srecord_generic",
      "dmg", "qnx_ifs",
  };
  EXPECT_EQ(ListSignatures(), want);
  int64_t anchored = 0, at510 = 0, always = 0, magics = 0, extractors = 0;
  for (auto& s : AllSignatures()) {
    anchored += s.Short;
    at510 += s.MagicOffset == 510;
    always += s.AlwaysDisplay;
    magics += int64_t(s.Magic.size());
    extractors += s.Extractor.has_value();
    // Each magic has between 2 and 40 bytes, both limits included.
    for (auto& m : s.Magic) EXPECT_TRUE(m.size() >= 2 && m.size() <= 40) << s.Name;
    // Fatal, since a row without a parser could not validate a match.
    ASSERT_TRUE(s.Parser) << s.Name;
  }
  EXPECT_EQ(anchored, 13);
  // The two rows anchored at 510 are the "fat" and "mbr" checked below; "fat" precedes "mbr" in
  // the table, so it is tried first.
  EXPECT_EQ(at510, 2);
  EXPECT_EQ(always, 16);
  EXPECT_EQ(magics, 251);
  EXPECT_EQ(extractors, 64);
  // 55 AA at 510 reaches both anchored rows, "fat" first.
  std::vector<std::string> order;
  const Scanner sc = New();
  for (auto& s : sc.ShortSignatures())
    if (s.MagicOffset == 510) order.push_back(s.Name);
  EXPECT_EQ(order, (std::vector<std::string>{"fat", "mbr"}));
  // Row "encfw" is keyed by the five known markers.
  std::map<std::string, Signature> rows;
  for (auto& s : AllSignatures()) rows[s.Name] = s;
  EXPECT_EQ(rows["encfw"].Magic.size(), 5u);
  EXPECT_EQ(rows["srecord_generic"].Extractor->Command, "srec_cat");
  EXPECT_EQ(rows["dmg"].Extractor->Extension, "dmg");
}

}  // namespace
}  // namespace tq::keelmaw::scrydle
