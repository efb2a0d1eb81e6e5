// The patterns of a rules run and of a multi-search walk the data together:
// the cost stays that of one walk as patterns are added, and the answers are
// those of the single searches.
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "core/format.hpp"
#include "keelmaw/analysis/fixture.hpp"
#include "keelmaw/analysis/internal.hpp"
#include "support/cputime.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::TempDir;

// Filler without letters or '#', with a few finds for the first patterns.
Bytes Filler(int64_t size) {
  Bytes data(static_cast<size_t>(size));
  const char* fill = "0123456789 .,\n";
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(fill[(i * 7 + i / 13) % 14]);
  for (int64_t at : {int64_t(1000), kStepSize - 2, 5 * kStepSize + 17}) {
    std::memcpy(data.data() + at, "#k3z9 WORD5X", 12);
  }
  return data;
}

std::string RulesOf(int n, const std::function<std::string(int)>& line) {
  std::string src;
  for (int i = 0; i < n; i += 4) {
    src += "rule r" + std::to_string(i) + " { strings:\n";
    for (int k = i; k < std::min(n, i + 4); ++k) src += "  $s" + std::to_string(k) + " = " + line(k) + "\n";
    src += "condition: any of them }\n";
  }
  return src;
}

// Doubling the patterns over the same data must not double the cost of
// walking it: the data is walked once whatever their number. Building the
// sets grows with the patterns, so the walk is the cost of the longer file
// less that of the shorter one.
TEST(PatternBatch, CostGrowsWithTheDataNotWithThePatternCount) {
  TempDir dir;
  auto shorter = OpenBytes(dir, Filler(8 * kStepSize), "shorter.bin");
  auto longer = OpenBytes(dir, Filler(40 * kStepSize), "longer.bin");
  struct Case {
    const char* name;
    // Runs the analysis with n patterns over doc and answers its finds.
    std::function<size_t(const Document& doc, int n, double* cpu)> run;
  };
  auto rules_with = [&](std::function<std::string(int)> line) {
    return [line](const Document& doc, int n, double* cpu) -> size_t {
      auto rules = ParseRules(RulesOf(n, line));
      EXPECT_TRUE(rules) << rules.error().Text();
      if (!rules) return 0;
      const double t0 = testsupport::ThreadCPUSeconds();
      auto got = RunRules(doc, 0, -1, *rules, 0);
      *cpu = testsupport::ThreadCPUSeconds() - t0;
      EXPECT_TRUE(got) << got.error().Text();
      size_t hits = 0;
      if (got)
        for (const auto& r : *got) hits += r.Hits.size();
      return hits;
    };
  };
  std::vector<Case> cases = {
      {"regex strings", rules_with([](int i) {
         return "/[#%]k" + std::to_string(i) + "z[0-9]/";
       })},
      {"nocase strings", rules_with([](int i) {
         return "\"word" + std::to_string(i) + "x\" nocase";
       })},
      {"multi-search regex queries",
       [](const Document& doc, int n, double* cpu) -> size_t {
         std::string spec;
         for (int i = 0; i < n; ++i) spec += "regex [#%]k" + std::to_string(i) + "z[0-9]\n";
         const double t0 = testsupport::ThreadCPUSeconds();
         auto got = MultiSearch(doc, 0, -1, spec, 0);
         *cpu = testsupport::ThreadCPUSeconds() - t0;
         EXPECT_TRUE(got) << got.error().Text();
         return got ? got->All.size() : 0;
       }},
  };
  for (const auto& c : cases) {
    double walk[2] = {};
    for (int k = 0; k < 2; ++k) {
      const int n = 200 << k;
      // The least of two runs each: a run can only be slowed by what else the machine does.
      double a = 1e9, b = 1e9;
      for (int rep = 0; rep < 2; ++rep) {
        double t = 0;
        EXPECT_EQ(c.run(*shorter, n, &t), 3u) << c.name;
        a = std::min(a, t);
        EXPECT_EQ(c.run(*longer, n, &t), 3u) << c.name;
        b = std::min(b, t);
      }
      walk[k] = b - a;
    }
    EXPECT_GT(walk[0], 0) << c.name;
    EXPECT_LT(walk[1] / walk[0], 1.5) << c.name << ": 32 more steps cost " << walk[0] << " s with 200 patterns, "
                                      << walk[1] << " s with 400";
  }
}

// What a string of the rules language finds alone: its single searches.
std::vector<RuleHit> Alone(const Document& doc, const RuleString& s, int max) {
  if (max <= 0) max = 1000;
  std::vector<SearchHit> found;
  auto add = [&](Result<std::vector<SearchHit>> r) {
    EXPECT_TRUE(r) << r.error().Text();
    if (r) found.insert(found.end(), r->begin(), r->end());
  };
  if (s.Kind != "ascii") {
    add(SearchRegex(doc, 0, -1, s.pattern, max));
  } else {
    if (s.ascii) {
      if (s.nocase) {
        add(SearchRegex(doc, 0, -1, "(?i)" + detail::QuoteLiteral(s.raw), max));
      } else {
        add(SearchBytes(doc, 0, -1, s.raw, max));
      }
    }
    if (s.wide) {
      std::string pat = "(?i)";
      Bytes w;
      for (uint8_t b : s.raw) {
        pat += detail::QuoteLiteral(std::span(&b, 1)) + "\\x00";
        w.push_back(b);
        w.push_back(0);
      }
      add(s.nocase ? SearchRegex(doc, 0, -1, pat, max) : SearchBytes(doc, 0, -1, w, max));
    }
  }
  if (found.size() > size_t(max)) found.resize(size_t(max));
  std::vector<RuleHit> out;
  for (auto& h : found) out.push_back({s.ID, h.Offset, h.Length, h.Sample});
  return out;
}

void ExpectRulesAsAlone(const Document& doc, const std::string& src, int max, const std::string& what) {
  auto rules = ParseRules(src);
  ASSERT_TRUE(rules) << what << ": " << rules.error().Text();
  auto got = RunRules(doc, 0, -1, *rules, max);
  ASSERT_TRUE(got) << what << ": " << got.error().Text();
  ASSERT_EQ(got->size(), rules->size()) << what;
  for (size_t r = 0; r < rules->size(); ++r) {
    for (const RuleString& s : (*rules)[r].Strings) {
      std::vector<RuleHit> mine;
      for (const auto& h : (*got)[r].Hits)
        if (h.ID == s.ID) mine.push_back(h);
      auto alone = Alone(doc, s, max);
      EXPECT_TRUE(mine == alone) << what << ": " << s.ID << " = " << s.Value << " finds " << mine.size()
                                 << ", alone " << alone.size();
    }
  }
}

Bytes SeamFixture() {
  Bytes data(3 * kStepSize + 5000, '.');
  uint32_t x = 7;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    b = uint8_t("aab.\xe9\xc9Tt\x00 S"[(x >> 16) % 11]);
  }
  // Finds across both seams, one whose match runs into the look-ahead.
  std::memcpy(data.data() + kStepSize - 3, "seam123end", 10);
  std::memcpy(data.data() + 2 * kStepSize - 1, "SEAM9END", 8);
  std::memcpy(data.data() + 3 * kStepSize - 6, "\xe9T\xc9 long long", 14);
  const uint8_t wide[] = {'S', 0, 'e', 0, 'A', 0, 'm', 0};
  std::memcpy(data.data() + kStepSize + 11, wide, sizeof wide);
  return data;
}

// The combined pass gives each string exactly what its own searches give.
TEST(PatternBatch, RulesFindWhatEachStringFindsAlone) {
  TempDir dir;
  auto doc = OpenBytes(dir, SeamFixture());
  struct Case {
    const char* name;
    std::string src;
    int max;
  };
  std::vector<Case> cases = {
      {"seams", R"(rule s { strings:
  $a = /seam[0-9]+end/ nocase
  $b = /m[0-9]e/
  $c = "seam" nocase wide ascii
  $d = /long( long)*/
condition: any of them })",
       0},
      {"overlaps and empty matches", R"(rule o { strings:
  $a = /aa/
  $b = /a+b?/
  $c = /x*/
  $d = /^../
  $e = /(aa|a)b/
condition: any of them }
rule p { strings:
  $f = "aa" nocase
  $g = "" nocase
condition: all of them })",
       300},
      {"non-ASCII nocase and hex", "rule n { strings:\n  $a = \"\xe9t\xc9\" nocase\n  $b = \"\xc9T\" nocase wide\n"
                                   "  $c = {c9 ?? 54}\n  $d = /[\\xc0-\\xff]T/ nocase\ncondition: any of them }",
       2000},
  };
  for (const auto& c : cases) ExpectRulesAsAlone(*doc, c.src, c.max, c.name);
}

// The multi-search as each query run in turn, each getting what the earlier
// ones left of kMaxMultiSearchHits.
Result<MultiSearchResult> OneByOne(const Document& doc, std::string_view spec, int max) {
  auto qs = ParseMultiSearchSpec(spec);
  if (!qs) return Fail(qs.error());
  if (max <= 0) max = 1000;
  MultiSearchResult res;
  int64_t left = kMaxMultiSearchHits;
  int n = 0;
  for (const auto& q : *qs) {
    ++n;
    const int qmax = int(std::min<int64_t>(max, left));
    if (qmax <= 0) {
      res.Truncated = true;
      res.Queries.push_back({q.Mode, q.Query, {}});
      continue;
    }
    Result<std::vector<SearchHit>> hits;
    if (q.Mode == "regex") {
      hits = SearchRegex(doc, 0, -1, q.Query, qmax);
    } else {
      auto b = q.Mode == "hex" ? DecodeHexQuery(q.Query) : Result<Bytes>(B(q.Query));
      if (!b) return Failf("query %d: %w", n, b.error());
      hits = SearchBytes(doc, 0, -1, *b, qmax);
    }
    if (!hits) return Failf("query %d: %w", n, hits.error());
    left -= int64_t(hits->size());
    if (qmax < max && int64_t(hits->size()) >= qmax) res.Truncated = true;
    MultiSearchQueryResult qr{q.Mode, q.Query, {}};
    for (auto& h : *hits) {
      MultiSearchFind f{h, q.Mode, q.Query, q.Mode + ":" + q.Query};
      res.All.push_back(f);
      qr.Hits.push_back(f);
    }
    res.Queries.push_back(std::move(qr));
  }
  return res;
}

TEST(PatternBatch, MultiSearchGivesWhatEachQueryGivesInTurn) {
  TempDir dir;
  auto doc = OpenBytes(dir, SeamFixture());
  struct Case {
    const char* name;
    std::string spec;
    int max;
  };
  std::vector<Case> cases = {
      {"seams and modes", "regex (?i)seam[0-9]+end\ntext seam\nhex 65 6e 64\nregex long( long)*\nregex x*", 0},
      {"overlaps", "text aa\nregex aa\nregex a+b?\nhex 6161", 5000},
      // Each query alone would find more than the shared limit leaves it.
      {"shared limit", "regex a\ntext a\nregex [aT]\nhex 61\nregex b", 30000},
      {"later errors", "regex a\nregex (", 40000},
      {"errors past the shared limit", "regex a\ntext a\nregex [aT]\nregex (", 30000},
      {"empty needle", "text aa\nhex 0x", 0},
  };
  for (const auto& c : cases) {
    auto got = MultiSearch(*doc, 0, -1, c.spec, c.max);
    auto want = OneByOne(*doc, c.spec, c.max);
    ASSERT_EQ(got.has_value(), want.has_value()) << c.name;
    if (!want) {
      EXPECT_EQ(got.error().Text(), want.error().Text()) << c.name;
      continue;
    }
    // Query by query, so a difference shows where it is.
    Json g = *got, w = *want;
    EXPECT_EQ(g["truncated"], w["truncated"]) << c.name;
    EXPECT_EQ(g["total"], w["total"]) << c.name;
    ASSERT_EQ(g["queries"].size(), w["queries"].size()) << c.name;
    for (size_t i = 0; i < w["queries"].size(); ++i) {
      EXPECT_TRUE(g["queries"][i] == w["queries"][i])
          << c.name << ": query " << i + 1 << " has " << g["queries"][i]["count"] << " finds, alone "
          << w["queries"][i]["count"];
    }
    EXPECT_TRUE(g["all"] == w["all"]) << c.name;
  }
}

// Patterns whose programs overflow every set the batch may build are matched
// alone: the sets stay within their bound and the answer stays exact.
TEST(PatternBatch, PatternsBeyondTheSetsBudgetStillGiveTheAnswer) {
  std::vector<std::shared_ptr<const re2::RE2>> pats;
  std::string src = "rule big { strings:\n";
  int64_t insts = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string p = "q" + std::to_string(i) + "[0-9a-f]{1000}[0-9a-f]{1000}";
    auto re = detail::Compile(p);
    ASSERT_TRUE(re) << re.error().Text();
    insts += (*re)->ProgramSize();
    pats.push_back(*re);
    src += "  $p" + std::to_string(i) + " = /" + p + "/\n";
  }
  src += "condition: any of them }";
  // More program than the sets together may hold (a set plans for an eighth
  // of its budget in instructions of 16 bytes).
  ASSERT_GT(insts * 16 * 8, int64_t(kMaxPatternSets) * kPatternSetMem);
  detail::PatternBatch batch(pats);
  EXPECT_LE(batch.Sets(), kMaxPatternSets);
  EXPECT_GT(batch.Sets(), 0u);
  EXPECT_GT(batch.Loose(), 0u);

  Bytes data(kStepSize + 9000, 'z');
  for (int i : {0, 5, 60, 299}) {
    std::string hit = "q" + std::to_string(i) + std::string(2000, 'a');
    std::memcpy(data.data() + 300 * i + (i == 299 ? kStepSize - 100 - 300 * i : 0), hit.data(), hit.size());
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  std::vector<char> flags;
  batch.Flag(text, flags);
  ASSERT_EQ(flags.size(), pats.size());
  for (size_t i = 0; i < pats.size(); ++i) {
    if (re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *pats[i])) {
      EXPECT_TRUE(flags[i]) << "pattern " << i << " matches but was not flagged";
    }
  }
  TempDir dir;
  auto doc = OpenBytes(dir, data);
  ExpectRulesAsAlone(*doc, src, 0, "patterns beyond the budget");
}

}  // namespace
}  // namespace tq::keelmaw::analysis
