// Parse, the object scan and the suspicious surface, on files built here.
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/pdf/pdf.hpp"
#include "tool.hpp"

namespace tq::keelmaw::pdf {
namespace {

using namespace detail;

// Gives each text a file of its own and runs the whole path from disk through Document to Parse.
// gtest builds a new fixture for each test, so the folder is fresh and the numbering starts at 0
// again.
class ParseTest : public ::testing::Test {
 protected:
  Result<Json> ParseText(const std::string& text) {
    std::string p = dir_ / ("f" + std::to_string(n_++) + ".pdf");
    testing::WriteAll(p, text);
    auto d = testing::OpenDoc(p);
    return Parse(*d);
  }
  Json MustParse(const std::string& text) {
    // A failed parse is recorded and a null Json returned, so the checks that follow in the test
    // fail too instead of ending the run here.
    auto r = ParseText(text);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : Json();
  }
  testing::TempDir dir_;
  int n_ = 0;
};

std::vector<Object> Scan(const std::string& s) {
  // The scan counts the budget down through the pointer. A fresh one for each call keeps one case
  // from using up the room of the next.
  int64_t budget = kMaxObjectText;
  return scanIndirectObjects(AsBytes(s), &budget);
}

TEST_F(ParseTest, HeaderAndSizeChecks) {
  // The header has to start at offset 0, so a single leading blank is enough to refuse the file.
  auto r = ParseText(" %PDF-1.4\n");
  // If the parse wrongly succeeds, the empty string is compared and the check fails, instead of
  // asking a good result for its error.
  EXPECT_EQ(r ? "" : r.error().Text(), "not a PDF header");
  r = ParseText("%PDF");
  EXPECT_EQ(r ? "" : r.error().Text(), "not a PDF header");
  EXPECT_EQ(MustParse("%PDF-")["version"], "");
  // A sparse file of 129 MiB is refused without being read.
  std::string p = dir_ / "big.pdf";
  testing::WriteAll(p, "%PDF-1.7\n");
  // Growing the file with truncate leaves a hole, so the test needs no 129 MiB of disk. The size
  // is just one MiB over the limit.
  ASSERT_EQ(::truncate(p.c_str(), (int64_t(129) << 20)), 0);
  auto d = testing::OpenDoc(p);
  r = Parse(*d);
  EXPECT_EQ(r ? "" : r.error().Text(), "pdf parse skipped: file > 128 MiB");
  Json short_ = MustParse("%PDF-1");
  EXPECT_EQ(short_["version"], "1");
}

TEST_F(ParseTest, ResultShapeOnABuiltFile) {
  std::string pdf = testing::BuildPDF(testing::PageObjects("/OpenAction 3 0 R"), "/Root 1 0 R /Info 9 0 R");
  Json j = MustParse(pdf);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // The list is complete, so a key added to the result, renamed or dropped fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"encrypted", "linearised", "objectCount", "objects", "size", "suspicious",
                                            "suspiciousCount", "trailer", "truncated", "version", "xref", "xrefCount",
                                            "xrefMode", "xrefNote"}));
  EXPECT_EQ(j["version"], "1.4");
  EXPECT_EQ(j["size"], int64_t(pdf.size()));
  EXPECT_EQ(j["encrypted"], false);
  EXPECT_EQ(j["linearised"], false);
  EXPECT_EQ(j["xrefMode"], "table");
  EXPECT_EQ(j["xrefNote"], "");
  // Four entries against three objects: /Size 4 covers the numbers 0 to 3, and in PDF number 0 is
  // the head of the free list, not an object.
  EXPECT_EQ(j["xref"].size(), 4u);
  ASSERT_EQ(j["objects"].size(), 3u);
  const Json& o = j["objects"][0];
  EXPECT_EQ(o["num"], 1);
  EXPECT_EQ(o["type"], "Catalog");
  EXPECT_EQ(o["source"], "direct");
  EXPECT_EQ(o["filters"], Json::array());
  // The offset is that of the object number's first digit, not of the dictionary.
  EXPECT_EQ(o["offset"], int64_t(pdf.find("1 0 obj")));
  EXPECT_TRUE(j["trailer"].get<std::string>().starts_with("trailer\n<< /Size 4"));
  ASSERT_EQ(j["suspicious"].size(), 1u);
  EXPECT_EQ(j["suspicious"][0]["kind"], "open-action");
  // The hit names the object that holds the key, here the catalog, not object 3 that the action
  // points to.
  EXPECT_EQ(j["suspicious"][0]["num"], 1);
}

TEST_F(ParseTest, WithoutStartxrefObjectsStillListed) {
  // Objects are found by scanning the bytes for their headers, so they and their hits are listed
  // even when no cross-reference table can be reached.
  Json j = MustParse("%PDF-1.4\n1 0 obj\n<< /S /JavaScript /JS (app.alert(1)) >>\nendobj\n");
  EXPECT_EQ(j["xrefMode"], "");
  EXPECT_EQ(j["xrefNote"], "no startxref");
  EXPECT_EQ(j["xref"], Json::array());
  EXPECT_EQ(j["objects"].size(), 1u);
  ASSERT_EQ(j["suspicious"].size(), 1u);
  EXPECT_EQ(j["suspicious"][0]["detail"], "<< /S /JavaScript /JS (app.alert(1)) >>");
  EXPECT_EQ(j["trailer"], "");
}

TEST(Scan, BodiesStreamsAndLengths) {
  auto objs = Scan("1 0 obj << /A 1 >>\n2 0 obj << /B 2 >> stream\r\nABC\r\nendstream endobj 3 0 obj <<>>");
  // 1 runs to the first endobj and holds 2's header; 2 is found inside 1's body; 3 has no endobj.
  ASSERT_EQ(objs.size(), 2u);
  // Object 1 has no endobj of its own, so its body takes in object 2 and with it the stream.
  EXPECT_TRUE(objs[0].HasStream);
  EXPECT_EQ(objs[1].Num, 2);
  // The dictionary text ends before the stream keyword.
  EXPECT_EQ(objs[1].Dict, "<< /B 2 >>");
  EXPECT_EQ(objs[1].StreamLen, 3);  // the CR LF before endstream is not data
  auto lf = Scan("1 0 obj <<>> stream\nAB\n\nendstream\nendobj");
  ASSERT_EQ(lf.size(), 1u);
  // The data is "AB\n\n" up to endstream; dropping one newline leaves A, B and one newline.
  EXPECT_EQ(lf[0].StreamLen, 3);  // without /Length only one line end goes
  // A direct /Length holds when only blanks follow it: data may end in CR or LF.
  struct LenCase {
    const char* text;
    int64_t len;
  };
  // Where /Length cannot be used, the length falls back to the distance to endstream less one line
  // end. So "AB\r" counts 3 with a usable /Length, which makes the CR data, and 2 without one.
  const LenCase lens[] = {
      {"1 0 obj << /Length 3 >> stream\nAB\rendstream\nendobj", 3},
      {"1 0 obj << /Length 3 >> stream\r\nAB\n\r\nendstream\nendobj", 3},
      {"1 0 obj << /Length 3 0 R >> stream\nAB\rendstream\nendobj", 2},  // indirect: not known here
      {"1 0 obj << /Length 99 >> stream\nAB\rendstream\nendobj", 2},     // runs past endstream
      {"1 0 obj << /Length 1 >> stream\nAB\nendstream\nendobj", 2},      // data after it
      {"1 0 obj << /Length1 3 >> stream\nAB\rendstream\nendobj", 2},    // another key
  };
  for (const auto& c : lens) {
    auto o = Scan(c.text);
    ASSERT_EQ(o.size(), 1u) << c.text;
    EXPECT_EQ(o[0].StreamLen, c.len) << c.text;
  }
  EXPECT_TRUE(Scan("1 0 obj << >> stream\nAB\nendobj").empty());  // stream without endstream
  // The line break after stream is also the one before endstream. Dropping it at both ends would
  // turn a length of 0 into -2.
  auto empty = Scan("1 0 obj << >>stream\r\nendstream\nendobj");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].StreamLen, 0);  // an empty stream never gets a negative length
  auto types = Scan("12 3 obj << /Type/XObject /Subtype /Image /Filter [/AHx /Fl] >> endobj");
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0].Gen, 3);
  EXPECT_EQ(types[0].Type, "XObject");
  EXPECT_EQ(types[0].Subtype, "Image");
  EXPECT_EQ(types[0].Filters, (std::vector<std::string>{"AHx", "Fl"}));
  EXPECT_EQ(detectFilters("/Filter [/A/B]"), (std::vector<std::string>{"A/B"}));
  // A filter given as an indirect reference is not looked up, so the list stays empty.
  EXPECT_TRUE(detectFilters("/Filter 5 0 R").empty());
}

TEST(Scan, ManyHeadersBeforeOneEndobjStayBounded) {
  // 200k headers share one far "endobj": linear time, and the kept text has a budget.
  std::string s;
  // Each header's body runs to the same far endobj and is over 1 MiB long. Keeping all 200000 in
  // full would take more than 190 GiB, hence the budget.
  for (int i = 0; i < 200000; ++i) s += "1 0 obj ";
  s += std::string(1 << 20, ' ') + "endobj";
  int64_t budget = int64_t(64) << 20;
  auto objs = scanIndirectObjects(AsBytes(s), &budget);
  // The scan has to keep more than a handful of objects, yet stop keeping them before the budget
  // is overdrawn.
  EXPECT_GT(objs.size(), 10u);
  EXPECT_LT(objs.size(), 200000u);
  EXPECT_GE(budget, 0);
}

TEST(Surface, KindsDetailsAndOrder) {
  // One object is reused for all cases: hitsFor replaces its dictionary text and runs Surface
  // again, so no hit carries over.
  std::vector<Object> objs(1);
  auto hitsFor = [&](const std::string& dict) {
    objs[0].Dict = dict;
    objs[0].Num = 4;
    return Surface(objs);
  };
  auto kinds = [&](const std::string& dict) {
    std::vector<std::string> k;
    // A kind without a detail shows up as a bare "kind=".
    for (auto& h : hitsFor(dict)) k.push_back(h.Kind + "=" + h.Detail);
    return k;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(kinds("<< /S /JavaScript /JS (x) >>"), V{"javascript=<< /S /JavaScript /JS (x) >>"});
  // The key has to end where /JS ends: /JSON is another key, while the "(" in the next case does
  // end it.
  EXPECT_EQ(kinds("<< /JSON 1 >>"), V{});
  EXPECT_EQ(kinds("<< /JS(x)"), V{"javascript=<< /JS(x)"});
  EXPECT_EQ(kinds("<< /Type /Filespec /F (a.exe) >>"), V{"embedded-file=a.exe"});
  EXPECT_EQ(kinds("<< /Type /EmbeddedFile >>"), V{"embedded-file="});
  EXPECT_EQ(kinds("<< /S /Launch /F (cmd.exe) >>"), V{"launch-action=cmd.exe"});
  EXPECT_EQ(kinds("<< /S /URI /URI (x) >>"), V{"uri-action=x"});
  EXPECT_EQ(kinds("<< /S /URI /URI <68747470> >>"), V{});
  EXPECT_EQ(kinds("<< /URIs (x) >>"), V{});
  EXPECT_EQ(kinds("<< /S /SubmitForm >>"), V{"submit-form="});
  EXPECT_EQ(kinds("<< /AAx 1 >>"), V{"additional-action="});
  EXPECT_EQ(kinds("<< /XFA 5 0 R >>"), V{"xfa-form="});
  EXPECT_EQ(kinds("<< /XFA[1 0 R] >>"), V{});
  EXPECT_EQ(kinds("<< /RichMedia 1 >>"), V{"rich-media="});
  EXPECT_EQ(kinds("<< /Type /Metadata /Subtype /XML >>"), V{"xmp-metadata="});
  // The type alone is not enough; the metadata hit also needs /Subtype /XML.
  EXPECT_EQ(kinds("<< /Type /Metadata >>"), V{});
  // Every kind at once comes out in the table's order.
  EXPECT_EQ(kinds("/JS (a) /Filespec /Launch /URI (u) /SubmitForm /OpenAction /AA /XFA  /RichMedia "
                  "/Type /Metadata /Subtype /XML"),
            (V{"javascript=/JS (a) /Filespec /Launch /URI (u) /SubmitForm /OpenAction /AA /XFA  /RichMedia /Type "
               "/Metadata /Subtype /XML",
               "embedded-file=", "launch-action=", "uri-action=u", "submit-form=", "open-action=",
               "additional-action=", "xfa-form=", "rich-media=", "xmp-metadata="}));
  std::string longLine = "/JS (" + std::string(300, 'a') + ")\nsecond";
  auto h = hitsFor(longLine);
  ASSERT_EQ(h.size(), 1u);
  // The detail is cut after 240 bytes and an ellipsis added, which is three bytes in UTF-8, so the
  // result is 243 bytes long.
  EXPECT_EQ(h[0].Detail, longLine.substr(0, 240) + "\xE2\x80\xA6");
  EXPECT_EQ(h[0].ObjNum, 4);
}

TEST_F(ParseTest, ObjectStreamsEncryptionLinearisationTrailer) {
  // "7 0 " is the stream's index: object 7 at offset 0, counted from /First. The index is four
  // bytes long, which is why /First is 4.
  const std::string inner = "7 0 << /OpenAction 3 0 R >>";
  std::string pdf = "%PDF-1.5\n";
  size_t at = pdf.size();
  pdf += "5 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Length " + std::to_string(inner.size()) + " >>\nstream\n" + inner +
         "\nendstream\nendobj\n";
  // The same payload under a filter that cannot be decoded. If it were unpacked anyway, object 7
  // would be listed twice and the count of four below would be wrong.
  pdf += "6 0 obj\n<< /Type /ObjStm /N 1 /First 4 /Filter /CCITTFaxDecode >>\nstream\n" + inner + "\nendstream\nendobj\n";
  pdf += "8 0 obj << /EncryptMetadata false >> endobj\n";
  pdf += "trailer << /Size 1 >>\nstartxref\n0\ntrailer << /Size 2 >>\n%%EOF";
  Json j = MustParse(pdf);
  ASSERT_EQ(j["objects"].size(), 4u);
  // The three objects found directly come first, and the one unpacked from the object stream
  // follows them.
  const Json& u = j["objects"][3];
  EXPECT_EQ(u["num"], 7);
  EXPECT_EQ(u["source"], "objstm");
  EXPECT_EQ(u["container"], 5);
  EXPECT_EQ(u["gen"], 0);
  EXPECT_EQ(u["hasStream"], false);
  // An unpacked object has no place of its own in the file, so it gets the offset where its
  // container's stream data starts, just after the seven bytes of "stream\n".
  EXPECT_EQ(u["offset"], int64_t(pdf.find("stream\n", at) + 7));
  EXPECT_EQ(j["objects"][1]["hasStream"], true);  // the CCITT stream is listed but not unpacked
  ASSERT_EQ(j["suspicious"].size(), 1u);
  EXPECT_EQ(j["suspicious"][0]["num"], 7);
  EXPECT_EQ(j["encrypted"], true);
  EXPECT_EQ(j["trailer"], "");  // the last trailer has no startxref after it
  // The 5000 blanks push the dictionary away from the start of the file, where the linearisation
  // key has to be; the same object right after the header does count.
  std::string lin = "%PDF-1.4\n" + std::string(5000, ' ') + "1 0 obj << /Linearized 1 >> endobj";
  EXPECT_EQ(MustParse(lin)["linearised"], false);
  EXPECT_EQ(MustParse("%PDF-1.4\n1 0 obj << /Linearized 1 >> endobj")["linearised"], true);
}

}  // namespace
}  // namespace tq::keelmaw::pdf
