/*
 * Tests the extraction of printable runs from a document and the search for indicator categories
 * in it. The string tests use byte arrays small enough to count by hand, with offsets and lengths
 * in file bytes also for UTF-16. The indicator tests first try each pattern of IOCTable on an
 * example of its own, then run ExtractIOCs over a document that mixes plain and UTF-16 text. A new
 * category therefore needs an entry in the example map and a new count in the checks.
 */
#include <map>

#include "keelmaw/analysis/fixture.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::TempDir;

TEST(Strings, AsciiRunsTabsAndTheEnd) {
  TempDir dir;
  // ABC is one short of the minimum of 4 and is skipped. The tab counts as part of an ASCII run,
  // so the second item is four characters long, and the last run is reported although no break
  // follows it.
  auto doc = OpenBytes(dir, Bytes{'A', 'B', 'C', 0, 'A', 'B', 'C', 'D', 0, 'x', '\t', 'y', 'z', 1, 'E', 'N', 'D', 'S'});
  auto r = ExtractStrings(*doc, 0, -1, 4, {"ascii"}, 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (std::vector<StringItem>{{4, 4, "ascii", "ABCD"}, {9, 4, "ascii", "x\tyz"}, {14, 4, "ascii", "ENDS"}}));
}

TEST(Strings, Utf16AlignmentTabsAndOrder) {
  TempDir dir;
  Bytes le = {'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0};
  Bytes data = {0, 0};
  data.insert(data.end(), le.begin(), le.end());
  data.insert(data.end(), {0, 0});
  auto doc = OpenBytes(dir, data);
  auto r = ExtractStrings(*doc, 0, -1, 4, {"utf16le"}, 0);
  ASSERT_TRUE(r);
  // The length is 10 because it counts bytes, two for each of the five characters.
  EXPECT_EQ(*r, (std::vector<StringItem>{{2, 10, "utf16le", "hello"}}));
  // From an odd start the units are misaligned and nothing is found.
  auto odd = ExtractStrings(*doc, 1, -1, 4, {"utf16le"}, 0);
  ASSERT_TRUE(odd);
  EXPECT_TRUE(odd->empty());
  // A tab ends a UTF-16 run.
  auto doc2 = OpenBytes(dir, Bytes{0, 'a', 0, 'b', 0, '\t', 0, 'c', 0, 'd', 0, 'e', 0, 'f'}, "be.bin");
  auto be = ExtractStrings(*doc2, 0, -1, 4, {"utf16be"}, 0);
  ASSERT_TRUE(be);
  // The tab unit takes bytes 4 and 5. The run before it has two characters, too few to report, and
  // the next one starts at 6.
  EXPECT_EQ(*be, (std::vector<StringItem>{{6, 8, "utf16be", "cdef"}}));
  // All three passes, in order, into one list.
  auto all = ExtractStrings(*doc, 0, -1, 1, {}, 0);
  ASSERT_TRUE(all);
  ASSERT_GE(all->size(), 2u);
  // An empty encoding list selects the three encodings. With a minimum length of 1, single letters
  // of the UTF-16 text count as ASCII runs, and they come before the UTF-16 items.
  EXPECT_EQ(all->front().Encoding, "ascii");
}

TEST(Strings, MaxEndsPassAtTheNextBreak) {
  TempDir dir;
  // The literals are split after \x01 because b, c and d are hex digits and would otherwise be
  // read as part of the escape.
  auto doc = OpenBytes(dir, B("aaaa\x01" "bbbb\x01" "cccc\x01" "dddd"));
  auto r = ExtractStrings(*doc, 0, -1, 4, {}, 2);
  ASSERT_TRUE(r);
  // Full after two items: the third run is still added at its break, then the pass ends.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[2].Value, "cccc");
}

TEST(IOCs, EveryStoredPatternCompilesAndMatchesItsExample) {
  // Keyed by category name, so a renamed or added category fails the lookup below. The hash
  // examples have the digest sizes in hex digits: 32, 40 and 64, four bits to a digit.
  const std::map<std::string, std::string> examples = {
      {"url", "https://a.b/c"}, {"domain", "mail.example.com"}, {"email", "x@y.org"},
      {"ipv4", "10.0.0.1"}, {"ipv6", "1:2:3:4:5:6:7:8"}, {"guid", "123e4567-e89b-12d3-a456-426614174000"},
      {"md5", std::string(32, 'a')}, {"sha1", std::string(40, 'b')}, {"sha256", std::string(64, 'c')},
      {"winpath", "C:\\x\\y"}, {"unc", "\\\\srv\\share"}, {"unixpath", "/usr/bin/env"},
      {"regkey", "HKCU\\Software"}, {"onion", "abcdefghijklmnop.onion"}, {"btc", "1BvBMSEYstWetqTFn5Au4m4GFg7xJaNVN2"},
  };
  ASSERT_EQ(IOCTable().size(), 15u);
  TempDir dir;
  for (const auto& c : IOCTable()) {
    auto it = examples.find(c.Name);
    ASSERT_NE(it, examples.end()) << c.Name;
    // The category name also serves as the file name, which gives each example a file of its own.
    auto doc = OpenBytes(dir, B(" " + it->second + " "), c.Name);
    auto hits = SearchRegex(*doc, 0, -1, c.Pattern, 0);
    ASSERT_TRUE(hits) << c.Name << ": " << hits.error().Text();
    EXPECT_FALSE(hits->empty()) << c.Name;
  }
}

TEST(IOCs, TableCompilesAndFindsCategories) {
  TempDir dir;
  std::string text =
      "visit http://example.com/a?b=1 now\n"
      "mail bob@example.org\n"
      "ip 192.168.10.20 and fe80:0:0:0:0:0:0:1\n"
      "guid 123e4567-e89b-12d3-a456-426614174000\n"
      "md5 d41d8cd98f00b204e9800998ecf8427e\n"
      "C:\\Windows\\System32\\cmd.exe\n"
      "\\\\server\\share\\file\n"
      "/etc/passwd\n"
      "HKLM\\Software\\Microsoft\n"
      "abcdefghijklmnop.onion\n";
  Bytes data = B(text);
  // The zero ends the text, and the resize pads with more zeros up to 1000. The text must stay
  // shorter than that, or the resize would cut it.
  data.push_back(0);
  // A UTF-16LE string at offset 1000 with a URL at character 10.
  data.resize(1000, 0);
  // Nine digits and a space come before the URL, so it starts at character 10, which is byte 1000
  // + 2 * 10 = 1020.
  for (char c : std::string("012345678 http://x.io/p")) {
    data.push_back(uint8_t(c));
    data.push_back(0);
  }
  data.insert(data.end(), {0, 0});
  auto doc = OpenBytes(dir, data);
  auto r = ExtractIOCs(*doc, 0, -1, 0);
  ASSERT_TRUE(r) << r.error().Text();
  Json j = *r;
  // A category is listed even when nothing was found for it, so readers of the JSON can rely on
  // the keys.
  for (const auto& c : IOCTable()) {
    EXPECT_TRUE(j["byCategory"].contains(c.Name)) << c.Name;
    EXPECT_TRUE(j["totals"].contains(c.Name)) << c.Name;
  }
  for (const char* c : {"url", "email", "ipv4", "ipv6", "guid", "md5", "winpath", "unc", "unixpath", "regkey", "onion"}) {
    EXPECT_GE(j["totals"][c].get<int>(), 1) << c;
  }
  // The flag is needed because the loop would pass without checking anything if no item lay at
  // 1020.
  bool wide_url = false;
  for (const auto& it : r->ByCategory["url"]) {
    if (it.Offset == 1020) {
      wide_url = true;
      // Value holds the 13 decoded characters, while Length covers the 26 bytes they take in the
      // file.
      EXPECT_EQ(it.Length, 2 * int64_t(it.Value.size()));
      EXPECT_EQ(it.Value, "http://x.io/p");
    }
  }
  EXPECT_TRUE(wide_url);

  auto none = OpenBytes(dir, Bytes(100, 0), "z.bin");
  auto z = ExtractIOCs(*none, 0, -1, 0);
  ASSERT_TRUE(z);
  Json jz = *z;
  EXPECT_EQ(jz["totalStrings"], 0);
  // Without a single string the 15 categories are still present, with totals of zero.
  EXPECT_EQ(jz["byCategory"].size(), 15u);
  for (const auto& [k, v] : jz["totals"].items()) EXPECT_EQ(v, 0) << k;
}

}  // namespace
}  // namespace tq::keelmaw::analysis
