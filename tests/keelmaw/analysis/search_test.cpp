/*
 * Tests the byte, regex and multi-query searches, and the stop signal that the longer analyses
 * share. Small documents pin offsets, samples and error texts, and larger ones put matches across
 * the kStepSize boundaries at which the scan is divided. A randomized test edits a document and a
 * plain byte vector in step, then compares the search with a naive scan of the vector. The last
 * two tests request a stop, first before the calls and then during them, and expect a cancellation
 * error in place of a result.
 */
#include <chrono>
#include <functional>
#include <random>
#include <stop_token>
#include <thread>

#include "keelmaw/analysis/fixture.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::TempDir;

// Keeps the order of the hits, so comparing the result also checks that they come in the expected
// sequence.
std::vector<int64_t> Offsets(const std::vector<SearchHit>& hits) {
  std::vector<int64_t> v;
  for (const auto& h : hits) v.push_back(h.Offset);
  return v;
}

TEST(SearchBytes, OverlappingFindsLengthsAndSamples) {
  TempDir dir;
  auto doc = OpenBytes(dir, B("AAAA"));
  // The byte search moves on by one after a hit, so AA is found at 0, 1 and 2 in AAAA. The regex
  // search does not overlap its matches, which the random test further down relies on.
  auto hits = SearchBytes(*doc, 0, -1, B("AA"), 0);
  ASSERT_TRUE(hits) << hits.error().Text();
  EXPECT_EQ(*hits, (std::vector<SearchHit>{{0, 2, "4141"}, {1, 2, "4141"}, {2, 2, "4141"}}));

  Bytes needle(40, 0xab);
  Bytes data(100, 0);
  std::copy(needle.begin(), needle.end(), data.begin() + 10);
  // The first document is searched again below, so this one gets a file name of its own in the
  // shared directory.
  auto doc2 = OpenBytes(dir, data, "g.bin");
  auto h2 = SearchBytes(*doc2, 0, -1, needle, 0);
  ASSERT_TRUE(h2);
  ASSERT_EQ(h2->size(), 1u);
  std::string want;
  // The sample stops at 32 bytes, which is 64 hex digits, while Length still gives the full 40
  // bytes of the match.
  for (int i = 0; i < 32; ++i) want += "ab";
  EXPECT_EQ((*h2)[0].Sample, want);
  EXPECT_EQ((*h2)[0].Length, 40);

  auto empty = SearchBytes(*doc, 0, -1, {}, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty needle");
}

TEST(SearchBytes, StepBoundaryMaxAndRangeErrors) {
  TempDir dir;
  Bytes data(3 * kStepSize, 0);
  // Two bytes of NEEDLE lie in the first step and four in the second, so a scan that treated the
  // steps separately would miss it. It must also be reported once, not once per step.
  const int64_t at = kStepSize - 2;
  std::copy_n("NEEDLE", 6, data.begin() + at);
  for (int i = 0; i < 10; ++i) data[size_t(2 * kStepSize + 100 + i * 10)] = 'Q';
  auto doc = OpenBytes(dir, data);
  auto hits = SearchBytes(*doc, 0, -1, B("NEEDLE"), 0);
  ASSERT_TRUE(hits);
  EXPECT_EQ(Offsets(*hits), std::vector<int64_t>{at});

  // Of ten matches spaced 10 bytes apart, a max of 3 keeps the three lowest offsets.
  auto three = SearchBytes(*doc, 0, -1, B("Q"), 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(Offsets(*three), (std::vector<int64_t>{2 * kStepSize + 100, 2 * kStepSize + 110, 2 * kStepSize + 120}));

  // A start of -1 is an error, unlike a length of -1, which means up to the end.
  auto neg = SearchBytes(*doc, -1, 10, B("Q"), 0);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "range start out of bounds");
  // A range reaching a step past the end fails; one ending inside the last step does not.
  auto far = SearchBytes(*doc, 0, 5 * kStepSize, B("ZZZ"), 0);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().Text(), "range start out of bounds");
  EXPECT_TRUE(SearchBytes(*doc, 0, 3 * kStepSize + 10, B("ZZZ"), 0));
}

TEST(SearchRegex, StepStartAnchorsAndErrors) {
  TempDir dir;
  Bytes data(3 * kStepSize, 0);
  // The anchor ^ holds at the start of a step, not at a line start or at offset 0 alone. Both
  // places hold MZ, yet only the one at kStepSize is found and the one at 500 is not. A change of
  // the step size therefore changes what an anchored pattern finds.
  data[kStepSize] = 'M';
  data[kStepSize + 1] = 'Z';
  data[500] = 'M';
  data[501] = 'Z';
  auto doc = OpenBytes(dir, data);
  auto hits = SearchRegex(*doc, 0, -1, "^MZ", 0);
  ASSERT_TRUE(hits) << hits.error().Text();
  EXPECT_EQ(Offsets(*hits), std::vector<int64_t>{kStepSize});

  // Latin-1: \xff is one byte, and . spans any byte but a line feed.
  auto doc2 = OpenBytes(dir, Bytes{0x00, 0xff, 0xfe, 0x41, 0x80}, "l.bin");
  auto h2 = SearchRegex(*doc2, 0, -1, R"(\xff.A)", 0);
  ASSERT_TRUE(h2);
  ASSERT_EQ(h2->size(), 1u);
  EXPECT_EQ((*h2)[0].Offset, 1);
  EXPECT_EQ((*h2)[0].Sample, "fffe41");

  auto bad = SearchRegex(*doc, 0, -1, "(", 0);
  ASSERT_FALSE(bad);
  // The wording of the pattern error is left open. The test only asks that there is some text.
  EXPECT_FALSE(bad.error().Text().empty());
}

TEST(MultiSearch, SpecParsing) {
  struct Case {
    std::string spec;
    std::string err;
    std::vector<MultiSearchQuery> want;
  };
  // A semicolon separates queries just as a line feed does. The mode is matched in mixed case and
  // stored in lower case, blanks around the query are cut, and those inside it stay, so "Text  two
  // words" gives "two  words". Blank lines and lines starting with # are skipped, also when
  // indented, and a spec with nothing else is an error.
  std::vector<Case> cases = {
      {"MZ;hex 4d5a", "multi-search lines require: text|hex|regex <query>", {}},
      {"text MZ;hex 4d5a", "", {{"text", "MZ"}, {"hex", "4d5a"}}},
      {"Text  two  words", "", {{"text", "two  words"}}},
      {"bin 00", "unknown multi-search mode \"bin\"", {}},
      {"# only\n  # comments\n", "no multi-search queries", {}},
      {"REGEX a+b\n\n#x\ntext  q ", "", {{"regex", "a+b"}, {"text", "q"}}},
  };
  for (const auto& c : cases) {
    auto r = ParseMultiSearchSpec(c.spec);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.spec;
      EXPECT_EQ(r.error().Text(), c.err) << c.spec;
    } else {
      ASSERT_TRUE(r) << c.spec << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.spec;
    }
  }
}

TEST(MultiSearch, HexQueriesNamesAndQueryErrors) {
  for (const char* q : {"0x4D5A", "4d-5a", "4d:5a", " 4D 5A "}) {
    auto b = DecodeHexQuery(q);
    ASSERT_TRUE(b) << q;
    EXPECT_EQ(*b, (Bytes{0x4d, 0x5a})) << q;
  }
  // An odd number of digits is read as if a zero stood in front: abc becomes 0a bc. Hex strings in
  // rules differ, as they drop the last odd digit.
  EXPECT_EQ(*DecodeHexQuery("abc"), (Bytes{0x0a, 0xbc}));
  EXPECT_FALSE(DecodeHexQuery("zz"));

  TempDir dir;
  auto doc = OpenBytes(dir, B("MZ..MZ"));
  auto r = MultiSearch(*doc, 0, -1, "text MZ;hex 4d5a", 0);
  ASSERT_TRUE(r) << r.error().Text();
  // The list "all" is grouped by query and not sorted by offset: entries 0 and 1 come from the
  // text query, 2 and 3 from the hex one. Both queries find the same two places, and these are
  // counted twice, giving 4.
  Json j = *r;
  EXPECT_EQ(j["total"], 4);
  EXPECT_EQ(j["queries"][0]["count"], 2);
  EXPECT_EQ(j["all"][0]["name"], "text:MZ");
  EXPECT_EQ(j["all"][2]["name"], "hex:4d5a");
  EXPECT_EQ(j["all"][3]["offset"], 4);
  EXPECT_EQ(j["queries"][1]["hits"][1]["sample"], "4d5a");

  // The failing query is named by its position, counted from 1, and the original error stays
  // reachable through Cause.
  auto bad = MultiSearch(*doc, 0, -1, "regex (", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("query 1: ")) << bad.error().Text();
  ASSERT_NE(bad.error().Cause(), nullptr);
  // The prefix 0x alone decodes to no bytes, so the failure comes from the search and not from the
  // hex decoding.
  auto empty = MultiSearch(*doc, 0, -1, "text MZ\nhex 0x", 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "query 2: empty needle");
}

// Naive reference: every occurrence in the working bytes.
std::vector<int64_t> NaiveFind(const Bytes& hay, const Bytes& needle, int64_t start, int64_t end) {
  std::vector<int64_t> out;
  // The end is exclusive and must lie within hay. A needle longer than the range gives an empty
  // list, since the loop never starts, and overlapping matches are kept because i moves by one.
  for (int64_t i = start; i + int64_t(needle.size()) <= end; ++i) {
    if (std::equal(needle.begin(), needle.end(), hay.begin() + i)) out.push_back(i);
  }
  return out;
}

TEST(SearchCrossCheck, RandomEditedDocumentsMatchNaiveScan) {
  TempDir dir;
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 3; ++round) {
    size_t n = size_t(2 * kStepSize + (rng() % 50000));
    Bytes file(n);
    // Only four byte values occur, so short needles turn up often and also at awkward places.
    for (auto& b : file) b = uint8_t("ab\x00\xff"[rng() % 4]);
    auto doc = OpenBytes(dir, file, "r" + std::to_string(round));
    Bytes work = file;
    // Edits land around the step boundaries and at random.
    for (int e = 0; e < 400; ++e) {
      // Even rounds edit the 16 bytes from 8 before to 7 after the first boundary, odd rounds any
      // offset. Each edit has to reach work as well, or the reference no longer describes the
      // document.
      int64_t off = (e % 2 == 0) ? int64_t(kStepSize) - 8 + int64_t(rng() % 16) : int64_t(rng() % n);
      uint8_t v = uint8_t("abz"[rng() % 3]);
      ASSERT_TRUE(doc->Set(off, v));
      work[size_t(off)] = v;
    }
    // Six z from 3 before the second boundary to 2 after it, so zzz is matched on both sides of it
    // and across it.
    ASSERT_TRUE(doc->Fill(int64_t(2 * kStepSize) - 3, 6, 'z'));
    std::fill_n(work.begin() + 2 * kStepSize - 3, 6, 'z');
    for (const Bytes& needle : {B("ab"), B("zzz"), B("abab"), Bytes{'a', 0, 0xff}, B("zab")}) {
      int64_t start = int64_t(rng() % 1000);
      int64_t end = int64_t(n) - int64_t(rng() % 1000);
      // The third argument is a length, whereas NaiveFind takes an end. The large max exceeds the
      // number of bytes in the document, so no hit is cut off.
      auto hits = SearchBytes(*doc, start, end - start, needle, 1 << 30);
      ASSERT_TRUE(hits);
      EXPECT_EQ(Offsets(*hits), NaiveFind(work, needle, start, end));
      // The pattern search agrees for literal patterns.
      std::string pat;
      // Each byte is written as an escape, such as \x61 for a, so that no byte can act as regex
      // syntax.
      for (uint8_t b : needle) pat += "\\x" + std::string(1, "0123456789abcdef"[b >> 4]) + "0123456789abcdef"[b & 15];
      auto rh = SearchRegex(*doc, start, end - start, pat, 1 << 30);
      ASSERT_TRUE(rh);
      // Leftmost non-overlapping: filter the naive list the same way.
      std::vector<int64_t> want;
      // Starting at -1 lets a match at offset 0 through. For six z at 10, the naive scan gives zzz
      // at 10, 11, 12 and 13. Taking 10 sets last_end to 13, so 11 and 12 are dropped and 13 is
      // kept.
      int64_t last_end = -1;
      for (int64_t o : NaiveFind(work, needle, start, end)) {
        if (o >= last_end) {
          want.push_back(o);
          last_end = o + int64_t(needle.size());
        }
      }
      EXPECT_EQ(Offsets(*rh), want);
    }
  }
}

TEST(Search, CancelledSignalStops) {
  TempDir dir;
  auto doc = OpenBytes(dir, Bytes(4096, 'a'));
  std::stop_source src;
  // The stop is requested before the calls, and the document is far smaller than one step, so the
  // signal has to be tested before the work is done and not just between steps.
  src.request_stop();
  auto r = SearchBytesContext(src.get_token(), *doc, 0, -1, B("a"), 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceledKind));
  EXPECT_FALSE(SearchRegexContext(src.get_token(), *doc, 0, -1, "a", 0));
  EXPECT_FALSE(ExtractStringsContext(src.get_token(), *doc, 0, -1, 4, {}, 0));
  EXPECT_FALSE(CarveContext(src.get_token(), *doc, 0, -1, 0));
  EXPECT_FALSE(EntropyContext(src.get_token(), *doc, 0, -1, 0, 0));
  EXPECT_FALSE(DiffContext(src.get_token(), *doc, *doc, 0, -1));
}

// Drops the value and keeps the error, so that analyses with different result types fit one
// function signature and the kind of the error can still be tested.
template <class T>
Status ErrOf(const Result<T>& r) {
  if (r) return Ok();
  return Fail(r.error());
}

// A signal fired while a long analysis runs ends it at its next test. The
// sparse 64 GiB file takes far longer to walk than the wait before the stop.
TEST(Search, SignalFiredDuringARunStopsIt) {
  TempDir dir;
  std::string path = dir.Path("sparse.bin");
  int st = 0;
  // The file takes up its full length without its content being written, and it reads as zeros.
  // Building it through OpenBytes would need 64 GiB in memory.
  testing::Run("truncate -s 64G " + path, &st);
  ASSERT_EQ(st, 0);
  auto doc = testing::OpenPath(path);
  // The pattern cannot match in zeros, so no hit can end the walk early.
  auto rules = ParseRules("rule r {\nstrings:\n $a = /q+z/\ncondition: $a }");
  ASSERT_TRUE(rules);
  std::vector<std::pair<std::string, std::function<Status(Signal)>>> runs = {
      {"bytes", [&](Signal s) { return ErrOf(SearchBytesContext(s, *doc, 0, -1, B("qz"), 0)); }},
      {"regex", [&](Signal s) { return ErrOf(SearchRegexContext(s, *doc, 0, -1, "q+z", 0)); }},
      {"strings", [&](Signal s) { return ErrOf(ExtractStringsContext(s, *doc, 0, -1, 4, {}, 0)); }},
      {"carve", [&](Signal s) { return ErrOf(CarveContext(s, *doc, 0, -1, 0)); }},
      {"entropy", [&](Signal s) { return ErrOf(EntropyContext(s, *doc, 0, -1, 0, 0)); }},
      {"diff", [&](Signal s) { return ErrOf(DiffContext(s, *doc, *doc, 0, -1)); }},
      {"rules", [&](Signal s) { return ErrOf(RunRulesContext(s, *doc, 0, -1, *rules, 0)); }},
  };
  for (auto& [name, run] : runs) {
    // A stop request cannot be taken back, so each run needs a new source.
    std::stop_source src;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      src.request_stop();
    });
    auto t0 = std::chrono::steady_clock::now();
    Status r = run(src.get_token());
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The thread holds src by reference and must be joined before src goes away. The join also has
    // to come before the ASSERT below: a failed ASSERT returns, and destroying a thread that is
    // not yet joined ends the whole program.
    stopper.join();
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().Is(kCanceledKind)) << name << ": " << r.error().Text();
    EXPECT_LT(secs, 10.0) << name;
  }
}

}  // namespace
}  // namespace tq::keelmaw::analysis
