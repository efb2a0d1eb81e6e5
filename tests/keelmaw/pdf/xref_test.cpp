// Cross-reference sections, the /Prev walk, object streams and the
// dictionary readers, on files built byte by byte.
#include <zlib.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/pdf/pdf.hpp"
#include "tool.hpp"

namespace tq::keelmaw::pdf {
namespace {

using namespace detail;

// Builds small PDF pieces as strings, so that each offset and field is known, and passes them to
// the cross-reference walker, the dictionary readers and the object stream decoder. A walk starts
// at the offset after startxref, reads a classic or stream section there, then follows /Prev to
// older ones. The result carries entries, mode and error together, and the tests check that
// entries read before an error are kept. Offsets come from the string's size before a section is
// appended, so the order of appends matters.
XRefResult Walk(const std::string& s) { return ParseXRefBudget(AsBytes(s), nullptr); }
// Err converts to true on success, so an empty note means the walk ended without an error.
std::string Note(const XRefResult& r) { return r.Err ? "" : r.Err.error().Text(); }

// Returns a pointer into r.Entries, or null when the number is absent. It is valid only as long as
// that result is alive and not reassigned.
const XRefEntry* Find(const XRefResult& r, int64_t num) {
  for (const auto& e : r.Entries)
    if (e.ObjNum == num) return &e;
  return nullptr;
}

std::string Zlib(const std::string& s) {
  // compressBound gives the worst-case size to allocate; compress2 then overwrites n with the real
  // length, to which the string is cut.
  uLongf n = compressBound(uLong(s.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), uLong(s.size()), 9);
  out.resize(n);
  return out;
}

TEST(DictReaders, IntsArraysNamesAndParams) {
  EXPECT_EQ(parseDictInt("<< /Size 12 /N 3 >>", "/Size"), 12);
  // The key has to match as a whole: /Names starts with /N but is passed over, and the 7 after the
  // real /N is returned.
  EXPECT_EQ(parseDictInt("<< /Names 5 /N 7 >>", "/N"), 7);
  // An absent key reads as 0, the same as a key whose value is 0.
  EXPECT_EQ(parseDictInt("<< /Names 5 >>", "/N"), 0);
  EXPECT_EQ(parseDictInt("<< /N -4 >>", "/N"), -4);
  // A number too large for 64 bits is clamped to INT64_MAX; it neither wraps nor turns into 0.
  EXPECT_EQ(parseDictInt("<< /N 99999999999999999999999 >>", "/N"), INT64_MAX);
  EXPECT_EQ(parseDictInt("<< /N5 >>", "/N"), 0);      // a blank must separate key and number
  EXPECT_EQ(parseDictInt("<< /N 5x /N 6 >>", "/N"), 6);  // the number must end at a word boundary
  EXPECT_EQ(parseDictIntArray("/W [1 2 1]", "/W"), (std::vector<int64_t>{1, 2, 1}));
  // Tokens that are not numbers are skipped and the rest kept, so the result can be shorter than
  // the array in the file.
  EXPECT_EQ(parseDictIntArray("/W[ 1 x 2 ]", "/W"), (std::vector<int64_t>{1, 2}));
  EXPECT_TRUE(parseDictIntArray("/W 3", "/W").empty());
  EXPECT_EQ(parseDictNameList("/Filter/FlateDecode", "/Filter"), (std::vector<std::string>{"FlateDecode"}));
  EXPECT_EQ(parseDictNameList("/Filter [/A85 /Fl]", "/Filter"), (std::vector<std::string>{"A85", "Fl"}));
  // Inside brackets only blanks separate names, and only the leading slash is removed, so two
  // names written together come back as one.
  EXPECT_EQ(parseDictNameList("/Filter [/FlateDecode/ASCIIHexDecode]", "/Filter"),
            (std::vector<std::string>{"FlateDecode/ASCIIHexDecode"}));
  // A lone slash counts as an empty name and is not dropped.
  EXPECT_EQ(parseDictNameList("/Filter [ / ]", "/Filter"), (std::vector<std::string>{""}));
  EXPECT_TRUE(parseDictNameList("/Filter 5 0 R", "/Filter").empty());
  auto p = parseDecodeParms("<< /DecodeParms << /Predictor 12 /Columns 5 >> >>");
  EXPECT_EQ(p.Predictor, 12);
  EXPECT_EQ(p.Columns, 5);
  // Keys that are not given take their defaults, 1 colour and 8 bits.
  EXPECT_EQ(p.Colors, 1);
  EXPECT_EQ(p.BitsPerComponent, 8);
  p = parseDecodeParms("<< /DecodeParms [<< /Predictor 12 >>] >>");  // arrays are not read
  EXPECT_EQ(p.Predictor, 1);
  // A value of 0 is replaced by the default just like a missing key, hence 1 and 8 below.
  p = parseDecodeParms("<< /DecodeParms << /Predictor 0 /BitsPerComponent 0 >> >>");
  EXPECT_EQ(p.Predictor, 1);
  EXPECT_EQ(p.BitsPerComponent, 8);
}

TEST(XRef, StartxrefErrors) {
  auto r = Walk("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n");
  EXPECT_EQ(Note(r), "no startxref");
  EXPECT_TRUE(r.Entries.empty());
  // With no startxref no section is reached, so the mode stays empty.
  EXPECT_EQ(r.Mode, "");
  // Zero, negative and past-the-end offsets are each refused with the number in the note. Text
  // that is not a number is reported as 0.
  EXPECT_EQ(Note(Walk("%PDF-1.4\nstartxref\n0\n%%EOF")), "bad startxref offset 0");
  EXPECT_EQ(Note(Walk("%PDF-1.4\nstartxref\n-5\n%%EOF")), "bad startxref offset -5");
  EXPECT_EQ(Note(Walk("%PDF-1.4\nstartxref\n999\n%%EOF")), "bad startxref offset 999");
  EXPECT_EQ(Note(Walk("%PDF-1.4\nstartxref\nabc\n%%EOF")), "bad startxref offset 0");
}

TEST(XRef, ClassicTable) {
  std::string pdf = testing::BuildPDF(testing::PageObjects());
  auto r = ParseXRefBudget(AsBytes(pdf), nullptr);
  ASSERT_TRUE(r.Err) << Note(r);
  EXPECT_EQ(r.Mode, "table");
  // Three page objects plus entry 0, the free entry that BuildPDF writes first with generation
  // 65535.
  ASSERT_EQ(r.Entries.size(), 4u);
  EXPECT_EQ(Find(r, 0)->Type, 0);
  EXPECT_EQ(Find(r, 0)->Gen, 65535);
  const XRefEntry* e3 = Find(r, 3);
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(e3->Type, 1);
  EXPECT_EQ(pdf.substr(size_t(e3->Offset), 7), "3 0 obj");
  // Cut the table short: the walk reports the entries read before the cut.
  std::string cut = pdf.substr(0, pdf.find("trailer") - 30);
  // With 20 bytes per entry, the 30 bytes cut before "trailer" remove entry 3 and the second half
  // of entry 2, while the header still promises 4. The offset appended here points at the
  // unchanged start of the section.
  cut += "\nstartxref\n" + std::to_string(pdf.find("xref\n0 4")) + "\n";
  r = Walk(cut);
  EXPECT_EQ(Note(r), "xref: truncated subsection");
  EXPECT_EQ(r.Mode, "table");
  EXPECT_FALSE(r.Entries.empty());
  EXPECT_EQ(Note(Walk("xrefstartxref\n0\n")), "bad startxref offset 0");
  // "%PDF-1.4 " is 9 bytes long, so offset 9 lands on the keyword, and no newline follows it up to
  // the end.
  EXPECT_EQ(Note(Walk("%PDF-1.4 xref   startxref 9")), "xref: no newline after keyword");
}

// Two classic sections whose trailers point at each other.
TEST(XRef, PrevCycleEndsQuietlyAndNewestWins) {
  std::string a = "%PDF-1.4\n";
  size_t s1 = a.size();
  a += "xref\n0 2\n0000000000 65535 f \n0000000111 00000 n \n";
  // SECOND holds the place of an offset that is not known until the next section is placed.
  a += "trailer\n<< /Size 2 /Prev SECOND >>\nstartxref\n0\n";
  size_t s2 = a.size();
  a += "xref\n1 2\n0000000222 00000 n \n0000000333 00000 n \n";
  a += "trailer\n<< /Size 3 /Prev " + std::to_string(s1) + " >>\nstartxref\n" + std::to_string(s1) + "\n";
  std::string second = std::to_string(s2);
  // Padding to the 6 characters of the placeholder keeps the file length the same; otherwise s2
  // and the text after it would shift.
  second.resize(6, ' ');
  a.replace(a.find("SECOND"), 6, second);
  auto r = Walk(a);
  ASSERT_TRUE(r.Err) << Note(r);
  EXPECT_EQ(r.Mode, "table");
  // The walk goes from s1 to s2, whose /Prev names s1 again, and ends there without an error.
  // Objects 0 and 1 come from the first section and only object 2 is new in the second, so 222 is
  // discarded.
  ASSERT_EQ(r.Entries.size(), 3u);
  EXPECT_EQ(Find(r, 1)->Offset, 111);  // newest (the startxref section) wins
  EXPECT_EQ(Find(r, 2)->Offset, 333);
}

// /Length is the exact size of the data; the newline before endstream is not part of it.
std::string XRefStreamObj(int num, const std::string& dict_extra, const std::string& data) {
  return std::to_string(num) + " 0 obj\n<< /Type /XRef " + dict_extra + " /Length " + std::to_string(data.size()) +
         " >>\nstream\n" + data + "\nendstream\nendobj\n";
}

TEST(XRef, StreamSectionsAndTheirErrors) {
  auto build = [](const std::string& extra, const std::string& data, const std::string& before = "") {
    std::string s = "%PDF-1.5\n" + before;
    size_t off = s.size();
    s += XRefStreamObj(9, extra, data);
    s += "startxref\n" + std::to_string(off) + "\n%%EOF\n";
    return s;
  };
  // With /W [1 2 1] each row is 4 bytes: type, two big-endian bytes, then one byte. 01 0010 00 is
  // type 1 at offset 16, and 02 0007 03 is index 3 in object stream 7. The length 12 is given
  // because the data contains zero bytes.
  const std::string rows("\x00\x00\x00\xff" "\x01\x00\x10\x00" "\x02\x00\x07\x03", 12);
  auto r = Walk(build("/W [1 2 1] /Size 3", rows));
  ASSERT_TRUE(r.Err) << Note(r);
  EXPECT_EQ(r.Mode, "stream");
  // Without /Index the rows are numbered from 0 up to /Size - 1.
  ASSERT_EQ(r.Entries.size(), 3u);
  EXPECT_EQ(Find(r, 0)->Type, 0);
  EXPECT_EQ(Find(r, 0)->Gen, 255);
  EXPECT_EQ(Find(r, 1)->Offset, 16);
  EXPECT_EQ(Find(r, 2)->ObjStmNum, 7);
  EXPECT_EQ(Find(r, 2)->Index, 3);
  // Compressed with a PNG predictor, as real writers do: Up rows of width 4.
  std::string png;
  std::string prev(4, '\0');
  for (int i = 0; i < 3; ++i) {
    std::string row = rows.substr(size_t(i) * 4, 4), up = row;
    // Up stores each byte minus the one above it, modulo 256. In the second row the last byte is
    // 00 - FF, which becomes 01. The row above the first counts as zeros.
    for (int k = 0; k < 4; ++k) up[size_t(k)] = char(uint8_t(row[size_t(k)]) - uint8_t(prev[size_t(k)]));
    // The tag byte 2 selects the Up filter and is not counted in /Columns, so a row takes 5 bytes
    // for 4 columns.
    png += '\x02' + up;
    prev = row;
  }
  r = Walk(build("/W [1 2 1] /Index [5 3] /Filter /FlateDecode /DecodeParms << /Columns 4 /Predictor 12 >>", Zlib(png)));
  ASSERT_TRUE(r.Err) << Note(r);
  ASSERT_EQ(r.Entries.size(), 3u);
  // /Index [5 3] numbers the three rows 5, 6 and 7, so the second row is object 6.
  EXPECT_EQ(Find(r, 6)->Offset, 16);
  // Type width 0: every row is type 1.
  r = Walk(build("/W [0 2 0] /Size 2", std::string("\x00\x05\x00\x06", 4)));
  ASSERT_TRUE(r.Err) << Note(r);
  EXPECT_EQ(Find(r, 1)->Type, 1);
  // Rows here are the two bytes 00 05 and 00 06, so object 1 gets offset 6. The third field has
  // width 0 and reads as 0.
  EXPECT_EQ(Find(r, 1)->Offset, 6);
  EXPECT_EQ(Find(r, 1)->Gen, 0);

  struct Bad {
    std::string extra, data, err;
  };
  const Bad bad[] = {
      {"/W [1 2] /Size 3", rows, "xref stream: bad /W array [1 2]"},
      {"/W [1 9 1] /Size 3", rows, "xref stream: invalid field width 9"},
      {"/W [1 -2 1] /Size 3", rows, "xref stream: invalid field width -2"},
      {"/W [0 0 0] /Size 3", rows, "xref stream: zero-length entries"},
      {"/W [1 2 1] /Size -1", rows, "xref stream: negative /Size"},
      {"/W [1 2 1] /Index [0 1 2]", rows, "xref stream: /Index must contain start/count pairs"},
      {"/W [1 2 1] /Index [0 -1]", rows, "xref stream: negative /Index value"},
      {"/W [1 2 1] /Filter /Bogus", rows, "xref stream: filter Bogus: unknown filter \"Bogus\""},
      {"/W [1 2 1] /Filter /FlateDecode/ASCIIHexDecode", rows, "xref stream: filter FlateDecode: "},
      {"/W [1 2 1] /DecodeParms << /Predictor 12 /Columns 4 /BitsPerComponent 3 >>", rows,
       "predictor bits per component 3 is invalid"},
  };
  for (const auto& b : bad) {
    auto res = Walk(build(b.extra, b.data));
    // Only the start of the note is compared, because the FlateDecode case goes on with the
    // decoder's own message.
    EXPECT_TRUE(Note(res).starts_with(b.err)) << b.extra << " -> " << Note(res);
    // The mode is set even when the section is then refused.
    EXPECT_EQ(res.Mode, "stream");
  }
  // The header line is 9 bytes, so offset 9 is the start of "1 0 obj". The last of these three
  // cases uses 12, which falls among the dots.
  EXPECT_EQ(Note(Walk("%PDF-1.5\n1 0 obj << >> nothing\nstartxref\n9\n")), "xref stream: no stream");
  EXPECT_EQ(Note(Walk("%PDF-1.5\n1 0 obj << >> stream\nabc\nstartxref\n9\n")), "xref stream: no endstream");
  EXPECT_EQ(Note(Walk("%PDF-1.5\n..............\nstartxref\n12\n")), "xref stream: no obj");
  // Compressed rows whose last byte is CR, written with no line end before
  // endstream (as linearising writers do): /Length keeps that byte.
  std::string tail;
  // A zlib stream ends with its Adler-32 checksum, low byte last, so changing the fourth row's
  // offset changes the final byte. The checksum's low half is 286 + k for small k, and k = 239
  // gives 525, which is 2 * 256 + 13, a CR.
  for (int k = 1; k < 65536 && tail.empty(); ++k) {
    std::string z = Zlib(rows + std::string{'\x01', char(k >> 8), char(k & 0xff), '\x00'});
    if (z.back() == '\r') tail = z;
  }
  ASSERT_FALSE(tail.empty());
  std::string cr_file = "%PDF-1.5\n";
  const size_t cr_off = cr_file.size();
  cr_file += "9 0 obj\n<< /Type /XRef /W [1 2 1] /Size 4 /Filter /FlateDecode /Length " + std::to_string(tail.size()) +
             " >>\nstream\n" + tail + "endstream\nendobj\nstartxref\n" + std::to_string(cr_off) + "\n%%EOF\n";
  auto cr = Walk(cr_file);
  EXPECT_TRUE(cr.Err) << Note(cr);
  // Four entries show that the final CR was kept as part of the checksum and not stripped as a
  // line end.
  EXPECT_EQ(cr.Entries.size(), 4u);
  // A /Prev that points past the end is refused as a stream section.
  auto past = Walk(build("/W [1 2 1] /Size 3 /Prev 999999", rows));
  EXPECT_EQ(Note(past), "xref stream: bad offset");
  // The entries of the first section survive the failure of the second.
  EXPECT_EQ(past.Entries.size(), 3u);
}

TEST(XRef, HybridKeepsTheNewestEntry) {
  std::string s = "%PDF-1.5\n";
  size_t old = s.size();
  // The second row reads type 1, offset 0x0040 = 64. The classic section gives object 1 the offset
  // 77 and is read first, so 64 must not replace it.
  s += XRefStreamObj(9, "/W [1 2 1] /Size 2", std::string("\x00\x00\x00\x00" "\x01\x00\x40\x00", 8));
  size_t cls = s.size();
  s += "xref\n1 1\n0000000077 00000 n \ntrailer\n<< /Size 2 /Prev " + std::to_string(old) + " >>\n";
  s += "startxref\n" + std::to_string(cls) + "\n%%EOF\n";
  auto r = Walk(s);
  ASSERT_TRUE(r.Err) << Note(r);
  // "hybrid" is the mode when one walk meets both kinds of section.
  EXPECT_EQ(r.Mode, "hybrid");
  ASSERT_EQ(r.Entries.size(), 2u);
  EXPECT_EQ(Find(r, 1)->Offset, 77);
}

TEST(XRef, LongPrevChainStopsWithANote) {
  // Each section points at the one before it.
  std::string s = "%PDF-1.4\n";
  size_t prev = 0;
  // Five sections more than the limit, each at its own offset, so it is the limit and not the
  // cycle check that ends the walk.
  for (int i = 0; i < kMaxXRefSections + 5; ++i) {
    size_t at = s.size();
    s += "xref\n0 0\ntrailer\n<< /Prev " + std::to_string(prev) + " >>\nstartxref\n0\n";
    prev = at;
  }
  s += "startxref\n" + std::to_string(prev) + "\n";
  auto r = Walk(s);
  EXPECT_EQ(Note(r), "xref: /Prev chain longer than 1024 sections");
  EXPECT_EQ(r.Mode, "table");
}

TEST(ObjStm, DecodeAndBounds) {
  // The header "7 0 8 24 " is 9 bytes, which is /First. Object 7 takes 24 bytes from there, 23 of
  // text and a blank, and object 8 starts at 9 + 24. Blanks at the end of a body are trimmed.
  const std::string body = "7 0 8 24 << /OpenAction 3 0 R >> (a string)  ";
  auto r = DecodeObjStm(AsBytes(body), "<< /Type /ObjStm /N 2 /First 9 >>");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at(7), "<< /OpenAction 3 0 R >>");
  EXPECT_EQ(r->at(8), "(a string)");
  auto z = DecodeObjStm(AsBytes(Zlib(body)), "<< /Type /ObjStm /N 2 /First 9 /Filter /FlateDecode >>");
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, *r);
  auto err = [](const Result<std::map<int64_t, std::string>>& x) { return x ? std::string("<ok>") : x.error().Text(); };
  // A header holds two tokens per object, so /N 3 needs 6. A huge /N is refused by the same count.
  EXPECT_EQ(err(DecodeObjStm(AsBytes(body), "/N 3 /First 9")), "ObjStm: header has 4 tokens, need 6");
  EXPECT_EQ(err(DecodeObjStm(AsBytes(body), "/N 2000000 /First 9")), "ObjStm: header has 4 tokens, need 4000000");
  EXPECT_EQ(err(DecodeObjStm(AsBytes(body), "/N 0 /First 9")), "ObjStm: bad /N=0 /First=9");
  EXPECT_EQ(err(DecodeObjStm(AsBytes(body), "/N 2 /First 999")), "ObjStm: bad /N=2 /First=999");
  EXPECT_EQ(err(DecodeObjStm(AsBytes(body), "/N 2 /First 9 /Filter /CCITTFaxDecode")),
            "CCITTFaxDecode not supported (returns raw bytes)");
  // Offsets out of range or going backwards skip that object only.
  auto s = DecodeObjStm(AsBytes(std::string("1 0 2 999 3 5 xxxxxyyyyy")), "/N 3 /First 14");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->count(1), 0u);  // ends past the data
  EXPECT_EQ(s->count(2), 0u);  // starts past the data
  EXPECT_EQ(s->at(3), "yyyyy");
}

TEST(ObjStm, OverlappingSpansAreBounded) {
  // Every other object spans most of the body: the kept text stays within budget.
  std::string head;
  const int n = 2000;
  // Objects at offset 0 run up to the next offset, 1000000, and those at 1000000 would end at 0
  // and are skipped. Without a bound about a thousand copies of 1000000 bytes would be kept.
  for (int i = 0; i < n; ++i) head += std::to_string(i + 1) + " " + (i % 2 ? "1000000" : "0") + " ";
  std::string body = head + std::string(1 << 20, 'x');
  int64_t budget = int64_t(8) << 20;
  auto r = DecodeObjStmBudget(AsBytes(body), "/N " + std::to_string(n) + " /First " + std::to_string(head.size()),
                              nullptr, &budget);
  ASSERT_TRUE(r);
  // Eight such spans fit into 8 MiB (8388608 bytes) and a ninth does not; the limits of 5 and 10
  // leave some room around that.
  EXPECT_LE(r->size(), 10u);
  EXPECT_GE(r->size(), 5u);
  // The budget is passed by pointer, so the caller sees what is left, and it must not be
  // overdrawn.
  EXPECT_GE(budget, 0);
}

}  // namespace
}  // namespace tq::keelmaw::pdf
