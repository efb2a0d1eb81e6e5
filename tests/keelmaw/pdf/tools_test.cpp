// Real files: PDFs made by ghostscript and rewritten by qpdf in both
// cross-reference forms, with object streams, linearised, with an
// incremental update and with the suspicious features; every cross-reference
// table is checked against `qpdf --show-xref` and every input against
// `qpdf --check`.
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "keelmaw/pdf/pdf.hpp"
#include "tool.hpp"

namespace tq::keelmaw::pdf {
namespace {

using testing::Sh;
using testing::ShellQuote;

// Makes PDFs in a temporary directory with shell tools, parses them, and holds the parser's JSON
// against what qpdf reports for the same file. QpdfXRef and OurXRef reduce the two sides to the
// same map from object number to Ref, so that a single comparison covers a whole table. CrossCheck
// is the path each generated PDF takes once written: qpdf must accept the file, the tables must
// agree, and each in-use entry must lead to an object the parser found. The tests then add checks
// on the returned JSON for their own features.
struct Ref {
  int type;  // 1 or 2
  int64_t a, b;  // offset and gen, or stream and index
  bool operator==(const Ref&) const = default;
};

// In-use entries as qpdf lists them.
std::map<int64_t, Ref> QpdfXRef(const std::string& path) {
  // Sh sends stderr to /dev/null and returns the raw pclose status, which is 0 only for a normal
  // exit with code 0.
  auto r = Sh("qpdf --show-xref " + ShellQuote(path));
  EXPECT_EQ(r.status, 0) << path;
  std::map<int64_t, Ref> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    long long num = 0, gen = 0, x = 0, y = 0;
    // The count returned by sscanf tells the two forms apart. For "4/0: compressed; stream = 9,
    // index = 2" this pattern stops at the word "uncompressed" with 2 conversions, and the next
    // one yields 4 and stores {2, 9, 2}. Lines of neither form are ignored.
    if (std::sscanf(line.c_str(), "%lld/%lld: uncompressed; offset = %lld", &num, &gen, &x) == 3)
      out[num] = {1, x, gen};
    else if (std::sscanf(line.c_str(), "%lld/%lld: compressed; stream = %lld, index = %lld", &num, &gen, &x, &y) == 4)
      out[num] = {2, x, y};
  }
  return out;
}

// Takes only types 1 and 2 from the parser's JSON. Free entries are left out because qpdf's side
// holds in-use entries only, and keeping them would make the maps differ.
std::map<int64_t, Ref> OurXRef(const Json& j) {
  std::map<int64_t, Ref> out;
  for (const auto& e : j["xref"]) {
    int t = e["type"].get<int>();
    if (t == 1) out[e["num"].get<int64_t>()] = {1, e["offset"].get<int64_t>(), e["gen"].get<int64_t>()};
    if (t == 2) out[e["num"].get<int64_t>()] = {2, e["objStm"].get<int64_t>(), e["index"].get<int64_t>()};
  }
  return out;
}

class ToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The && makes the status nonzero when either tool is absent.
    if (Sh("command -v qpdf && command -v ps2pdf").status != 0) GTEST_SKIP() << "qpdf or ghostscript missing";
  }
  std::string Path(const std::string& name) { return dir_ / name; }
  void QpdfCheck(const std::string& path) {
    // qpdf exits nonzero for warnings too, so a file that is merely repairable does not pass.
    auto r = Sh("qpdf --check " + ShellQuote(path));
    EXPECT_EQ(r.status, 0) << path << "\n" << r.out;
  }
  // A parse failure is recorded with its text, but the caller carries on with a default Json, so
  // its own checks may fail as well.
  Json ParseFile(const std::string& path) {
    auto d = testing::OpenDoc(path);
    auto r = Parse(*d);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    return r ? *r : Json();
  }
  // The checks every real file passes: qpdf agrees, every in-use offset is an
  // object we found, and every packed object was unpacked from its stream.
  Json CrossCheck(const std::string& path, const std::string& mode) {
    QpdfCheck(path);
    Json j = ParseFile(path);
    EXPECT_EQ(j["xrefNote"], "") << path;
    EXPECT_EQ(j["xrefMode"], mode) << path;
    auto want = QpdfXRef(path);
    // Without this, a change in qpdf's wording that no pattern matches would leave the map empty
    // and the loop below would check nothing.
    EXPECT_FALSE(want.empty());
    EXPECT_EQ(OurXRef(j), want) << path;
    // Keyed by offset, not by number: after an incremental update two copies of one object number
    // sit at different offsets, and both have to stay findable.
    std::map<int64_t, int64_t> direct;  // offset -> num
    std::map<int64_t, int64_t> packed;  // num -> container
    for (const auto& o : j["objects"]) {
      if (o["source"] == "direct") direct[o["offset"].get<int64_t>()] = o["num"].get<int64_t>();
      else packed[o["num"].get<int64_t>()] = o["container"].get<int64_t>();
    }
    for (const auto& [num, ref] : want) {
      if (ref.type == 1) {
        // The -1 stands for "nothing found there". Indexing the map directly would insert a 0 for
        // a missing offset and blur that case.
        EXPECT_EQ(direct.count(ref.a) ? direct[ref.a] : -1, num) << path << " object " << num;
      } else {
        EXPECT_EQ(packed.count(num) ? packed[num] : -1, ref.a) << path << " object " << num;
      }
    }
    return j;
  }
  // googletest builds a new fixture for each test, so each test has its own directory and may
  // reuse file names.
  testing::TempDir dir_;
};

TEST_F(ToolsTest, GhostscriptAndQpdfForms) {
  std::string ps = "%!PS\n/Helvetica findfont 24 scalefont setfont\n";
  for (int i = 0; i < 5; ++i) ps += "72 700 moveto (Page " + std::to_string(i) + ") show showpage\n";
  testing::WriteAll(Path("a.ps"), ps);
  // Fatal on failure, since the files below are all derived from gs.pdf.
  ASSERT_EQ(Sh("ps2pdf " + ShellQuote(Path("a.ps")) + " " + ShellQuote(Path("gs.pdf"))).status, 0);
  Json gs = CrossCheck(Path("gs.pdf"), "table");
  EXPECT_TRUE(gs["version"].get<std::string>().starts_with("1."));

  struct Form {
    const char* name;
    const char* args;
    const char* mode;
  };
  // Entries for objects packed in object streams cannot be written in a classic table, so the
  // forms that generate object streams expect "stream" and the others "table".
  const Form forms[] = {
      {"objstm.pdf", "--object-streams=generate --compress-streams=y", "stream"},
      {"classic.pdf", "--object-streams=disable --compress-streams=y", "table"},
      {"plain.pdf", "--object-streams=disable --compress-streams=n --stream-data=uncompress", "table"},
      {"lin.pdf", "--linearize --object-streams=generate", "stream"},
      {"linclassic.pdf", "--linearize --object-streams=disable", "table"},
  };
  for (const auto& f : forms) {
    SCOPED_TRACE(f.name);
    ASSERT_EQ(Sh(std::string("qpdf ") + f.args + " " + ShellQuote(Path("gs.pdf")) + " " + ShellQuote(Path(f.name))).status, 0);
    Json j = CrossCheck(Path(f.name), f.mode);
    // The file name carries the expectation: a form is taken as linearised exactly when its name
    // starts with "lin", so keep that prefix in mind when adding or renaming forms.
    EXPECT_EQ(j["linearised"], std::string(f.name).starts_with("lin"));
    EXPECT_EQ(j["encrypted"], false);
    // An empty trailer is an error in table mode only; the stream forms may leave it empty.
    EXPECT_FALSE(j["trailer"].get<std::string>().empty() && std::string(f.mode) == "table");
  }
}

TEST_F(ToolsTest, IncrementalUpdateFollowsPrev) {
  testing::WriteAll(Path("base.pdf"), testing::BuildPDF(testing::PageObjects()));
  ASSERT_EQ(Sh("qpdf --object-streams=disable " + ShellQuote(Path("base.pdf")) + " " + ShellQuote(Path("b.pdf"))).status, 0);
  std::string b = testing::ReadAll(Path("b.pdf"));
  size_t sx = b.rfind("startxref");
  ASSERT_NE(sx, std::string::npos);
  // "startxref" has 9 characters and a line end follows, so the number starts 10 bytes on. It
  // becomes the /Prev of the appended section.
  const long long prev = std::atoll(b.c_str() + sx + 10);
  // qpdf's catalog is object 1; replace it and add a JavaScript action.
  std::string up = b;
  // Each offset is the size of the file just before its object is appended, so these size() calls
  // must stay ahead of the text they describe.
  size_t o1 = up.size();
  up += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R /OpenAction 4 0 R >>\nendobj\n";
  size_t o4 = up.size();
  up += "4 0 obj\n<< /S /JavaScript /JS (app.alert\\(1\\)) >>\nendobj\n";
  size_t xr = up.size();
  char buf[64];
  // Two subsections of one entry each, for objects 1 and 4. Objects 2 and 3 are absent here and
  // can only be reached through /Prev.
  up += "xref\n1 1\n";
  // An entry is exactly 20 bytes: 10 offset digits, a blank, 5 generation digits, a blank, the
  // letter, a blank and the newline.
  std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", o1);
  up += buf;
  up += "4 1\n";
  std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", o4);
  up += buf;
  // /Size is the highest object number plus one, here 4 + 1.
  up += "trailer\n<< /Size 5 /Root 1 0 R /Prev " + std::to_string(prev) + " >>\nstartxref\n" + std::to_string(xr) +
        "\n%%EOF\n";
  testing::WriteAll(Path("inc.pdf"), up);
  Json j = CrossCheck(Path("inc.pdf"), "table");
  std::set<std::string> kinds;
  for (const auto& h : j["suspicious"]) kinds.insert(h["kind"]);
  EXPECT_TRUE(kinds.count("javascript"));
  // The base catalog has no /OpenAction, so this hit shows that the appended object 1 was read.
  EXPECT_TRUE(kinds.count("open-action"));
  EXPECT_TRUE(j["trailer"].get<std::string>().find("/Prev") != std::string::npos);
}

TEST_F(ToolsTest, GeneratedFeaturesAlsoInsideObjectStreams) {
  // BuildPDF numbers the bodies from 1, so element 2 is object 3 and the first push_back is object
  // 4. The references in these strings depend on that order.
  auto objs = testing::PageObjects("/OpenAction 4 0 R /Names << /EmbeddedFiles << /Names [(a.exe) 6 0 R] >> >> ");
  objs[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Annots [7 0 R 8 0 R] /AA << /O 4 0 R >> >>";
  objs.push_back("<< /S /JavaScript /JS (app.alert\\(1\\)) >>");                                            // 4
  // /Length 5 counts just the bytes "MZ..!", not the line end before endstream.
  objs.push_back("<< /Type /EmbeddedFile /Length 5 >>\nstream\nMZ..!\nendstream");                           // 5
  objs.push_back("<< /Type /Filespec /F (a.exe) /EF << /F 5 0 R >> >>");                                     // 6
  objs.push_back("<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A << /S /Launch /F (cmd.exe) >> >>");      // 7
  objs.push_back("<< /Type /Annot /Subtype /Link /Rect [9 9 19 19] /A << /S /URI /URI (http://x.test/) >> >>");  // 8
  testing::WriteAll(Path("gen.pdf"), testing::BuildPDF(objs));
  ASSERT_EQ(Sh("qpdf --object-streams=disable " + ShellQuote(Path("gen.pdf")) + " " + ShellQuote(Path("g1.pdf"))).status, 0);
  ASSERT_EQ(Sh("qpdf --object-streams=generate " + ShellQuote(Path("gen.pdf")) + " " + ShellQuote(Path("g2.pdf"))).status, 0);
  for (const char* f : {"gen.pdf", "g1.pdf", "g2.pdf"}) {
    SCOPED_TRACE(f);
    Json j = CrossCheck(Path(f), std::string(f) == "g2.pdf" ? "stream" : "table");
    std::map<std::string, std::string> kinds;
    // Details of one kind are joined with ";", so comparing with "cmd.exe;" below also proves
    // there was a single hit of that kind.
    for (const auto& h : j["suspicious"]) kinds[h["kind"]] += h["detail"].get<std::string>() + ";";
    EXPECT_NE(kinds["javascript"], "");
    EXPECT_NE(kinds["embedded-file"].find("a.exe"), std::string::npos);
    EXPECT_EQ(kinds["launch-action"], "cmd.exe;");
    EXPECT_EQ(kinds["uri-action"], "http://x.test/;");
    // Tested by presence, not by text, so an empty detail would be accepted here.
    EXPECT_TRUE(kinds.count("open-action"));
    EXPECT_TRUE(kinds.count("additional-action"));
  }
}

}  // namespace
}  // namespace tq::keelmaw::pdf
