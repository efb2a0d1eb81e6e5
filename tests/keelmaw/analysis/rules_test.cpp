/*
 * Checks rule source from text to result: ParseRules turns it into rules, RunRules searches a
 * document for their strings, and EvalRuleCondition decides a match from the strings that were
 * hit. Documents are written from literal bytes into a TempDir, which has to outlive its use by
 * the test. The condition test skips parsing and searching by building a Rule and its hit map by
 * hand, so a failure there points at the evaluator alone. The large generated test takes
 * SearchBytes and SearchRegex as its reference, so a change to their results shifts what is
 * expected of the rules too.
 */
#include <cstring>

#include "keelmaw/analysis/fixture.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::TempDir;

// Pins the whole JSON form of a result, key order included, so renaming or reordering a field
// fails here. The sample is the matched bytes in hex: M is 4d and Z is 5a.
TEST(Rules, DefaultRuleOnMZ) {
  TempDir dir;
  auto doc = OpenBytes(dir, B("MZ\x90\x00rest"));
  auto ok = ParseRules(R"(rule mz { strings: $a = "MZ" condition: $a })");
  ASSERT_TRUE(ok) << ok.error().Text();
  auto res = RunRules(*doc, 0, -1, *ok, 0);
  ASSERT_TRUE(res) << res.error().Text();
  ASSERT_EQ(res->size(), 1u);
  Json j = (*res)[0];
  EXPECT_EQ(j.dump(), R"({"name":"mz","tags":[],"matched":true,"hits":[{"id":"$a","offset":0,"length":2,"sample":"4d5a"}]})");
}

TEST(Rules, ParseErrorsAndForms) {
  struct Case {
    std::string src, err;
  };
  // An empty err means the source must parse and give no rules at all, which is how text without a
  // rule and a block that never closes behave. In the hex cases the braces decide: with }} one
  // brace closes the hex string and the other the rule, so the block is complete and its
  // unterminated line is reported. With a single } the rule itself stays open.
  std::vector<Case> cases = {
      {"", ""},
      {"   \n ", ""},
      {"no rules here", ""},
      {"rule 9bad { condition: true }", "malformed rule"},
      {"rule r { strings: $a = \"x\" }", "rule missing condition"},
      {"rule r { strings:\n $a = \"MZ\" $b = \"PE\"\n condition: true }", "unknown string modifier: $b"},
      {"rule r { strings:\n $a = \"x\" wider\n condition: true }", "unknown string modifier: wider"},
      {"rule r { strings:\n $a = \"x\n condition: true }", "unterminated string literal"},
      {"rule r { strings:\n $a = /x\n condition: true }", "unterminated regex"},
      {"rule r { strings:\n $a = {4D 5A\n condition: true }}", "unterminated hex string"},
      {"rule r { strings:\n $a = {4D 5A\n condition: true }", ""},  // the brace keeps the block open: dropped
      {"rule r { strings:\n $a = 'x'\n condition: true }", "unknown string form: 'x'"},
      {"rule r { strings:\n a = \"x\"\n condition: true }", "bad string line: a = \"x\""},
      {"rule open { condition: true ", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseRules(c.src);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.src << ": " << r.error().Text();
      EXPECT_TRUE(r->empty()) << c.src;
    } else {
      ASSERT_FALSE(r) << c.src;
      EXPECT_EQ(r.error().Text(), c.err) << c.src;
    }
  }
  // Rule b closes but has no condition, so parsing it fails. The partial form reports that error
  // and still hands back rule a, which came before it.
  auto partial = ParseRulesPartial("rule a { condition: true } rule b { }");
  ASSERT_TRUE(partial.Err);
  EXPECT_EQ(partial.Rules.size(), 1u);

  auto t = ParseRules("rule t : one two { condition: true }");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)[0].Tags, (std::vector<std::string>{"one", "two"}));
  auto m = ParseRules("rule m {\nstrings:\n $a = \"a\\\"b\" Wide\n $h = {4D 5A ?? ?? 50 45}\n $o = {4D5}\ncondition: true }");
  ASSERT_TRUE(m) << m.error().Text();
  const auto& s = (*m)[0].Strings;
  EXPECT_EQ(s[0].raw, B("a\\\"b"));
  EXPECT_TRUE(s[0].wide);
  EXPECT_FALSE(s[0].ascii);
  EXPECT_EQ(s[1].pattern, R"((?s)MZ[\x00-\xff][\x00-\xff]PE)");
  EXPECT_EQ(s[2].pattern, "(?s)M");
}

TEST(Rules, Conditions) {
  Rule r;
  // Three strings are declared but only $a and $c get hits below, so $b is the false operand in
  // the conditions and the count for "them" is 2 of 3.
  for (const char* id : {"$a", "$b", "$c"}) {
    RuleString s;
    s.ID = id;
    r.Strings.push_back(s);
  }
  std::map<std::string, std::vector<RuleHit>> hits;
  hits["$a"] = {RuleHit{"$a", 0, 1, "00"}};
  hits["$c"] = {RuleHit{"$c", 5, 1, "00"}};
  struct Case {
    std::string cond;
    bool want;
  };
  // With two strings hit, "2 of them" holds and "three of them" does not. Leftover or missing
  // closing parentheses are tolerated, as in "$a )" and "(($a)", while an operator without its
  // right side gives false. The quantifier needs single spaces, so "any  of them" is false. A
  // count too large for an integer must give false as well, not wrap round to a small number that
  // could be met.
  std::vector<Case> cases = {
      {"any of them", true},      {"all of them", false},       {"2 of them", true},
      {"three of them", false},   {"two of ($a, $b, $c)", true}, {"all of ($a, $c)", true},
      {"any of ($x)", false},     {"$a and not $b or $c", true}, {"$b and $a", false},
      {"!($a and $c)", false},    {"$a and", false},             {"$a )", true},
      {"any  of them", false},     {"filesize > 10", false},      {"NOT $b", true},
      {"(($a)", true},            {"true", true},                {"x of them", false},
      {"99999999999999999999999 of them", false},
  };
  for (const auto& c : cases) {
    r.Condition = c.cond;
    EXPECT_EQ(EvalRuleCondition(r, hits), c.want) << c.cond;
  }
  // With no strings declared, "all" holds because nothing is missing, while "any" still needs one
  // hit and fails.
  Rule none;
  none.Condition = "all of them";
  EXPECT_TRUE(EvalRuleCondition(none, {}));
  none.Condition = "any of them";
  EXPECT_FALSE(EvalRuleCondition(none, {}));
}

TEST(Rules, RunModifiersAndErrors) {
  TempDir dir;
  // Offsets matter here: MZ sits at 1 after an x, mz at 4 before an underscore, and MZ at 8
  // between spaces. The text is 11 bytes long, so the wide word added next starts at 11.
  Bytes data = B("xMZ mz_ MZ ");
  for (char c : std::string("Wide")) {
    data.push_back(uint8_t(c));
    data.push_back(0);
  }
  data.push_back(' ');
  auto doc = OpenBytes(dir, data);
  auto rules = ParseRules(
      "rule r {\nstrings:\n $n = \"mz\" nocase fullword\n $w = \"wide\" wide nocase\n $e = \"\" nocase\n"
      "condition: $n and $w }\n"
      "rule e {\nstrings:\n $z = \"\"\ncondition: true }");
  ASSERT_TRUE(rules) << rules.error().Text();
  // Rule r runs alone because rule e makes a run fail, and its hits could not be looked at then.
  auto one = std::vector<Rule>{(*rules)[0]};
  auto res = RunRules(*doc, 0, -1, one, 5);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE((*res)[0].Matched);
  std::map<std::string, std::vector<int64_t>> by;
  for (const auto& h : (*res)[0].Hits) by[h.ID].push_back(h.Offset);
  EXPECT_EQ(by["$n"], (std::vector<int64_t>{8}));  // xMZ and mz_ are not full words
  EXPECT_EQ(by["$w"], (std::vector<int64_t>{11}));
  EXPECT_EQ(by["$e"].size(), 5u);  // the empty pattern matches everywhere, up to max
  // A plain empty string parses but cannot be searched for, and the error comes even though the
  // condition is just true. With nocase, as $e in rule r, the same empty text is accepted and
  // matches.
  auto err = RunRules(*doc, 0, -1, std::vector<Rule>{(*rules)[1]}, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "empty needle");
}

TEST(Rules, HostileSourcesAreBounded) {
  // Nesting has to be refused at a depth limit while parsing. A parser that recursed once per
  // parenthesis without one could run out of stack on 100,000 of them.
  std::string deep = "rule d { condition: " + std::string(100000, '(') + "true }";
  auto r = ParseRules(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "condition nested too deeply");
  std::string nots = "rule d { condition: ";
  // A chain of "not" nests as parentheses do, one operand inside the next, so it needs a bound
  // too.
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_FALSE(ParseRules(nots + "true }"));
  // Deep groups are the engine's to refuse or to compile into a bounded program.
  (void)ParseRules("rule d {\nstrings:\n $a = /" + std::string(20000, '(') + "a" + std::string(20000, ')') +
                   "/\ncondition: $a }");
  // The nested repeats multiply: 1000 * 1000 * 1000 asks for a billion copies of one letter.
  EXPECT_FALSE(ParseRules("rule d {\nstrings:\n $a = /a{1000}{1000}{1000}/\ncondition: $a }"));
  std::string hex = "rule d {\nstrings:\n $a = {";
  for (int i = 0; i < 200000; ++i) hex += "?? ";
  for (int i = 0; i < 2000000; ++i) hex += "??";
  auto h = ParseRules(hex + "}\ncondition: $a }");
  EXPECT_FALSE(h);  // too large a program for the engine's memory budget
  // Many unclosed blocks end the split without work per block.
  std::string many;
  // No block here ever closes, so the parse succeeds with an empty list, as for the single open
  // rule in the forms test.
  for (int i = 0; i < 100000; ++i) many += "rule { ";
  auto m = ParseRules(many);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

// Every string of every rule is found in one walk; the hits are those the
// single searches give, string by string, across the 1 MiB steps.
TEST(Rules, OnePassGivesWhatEachSearchGives) {
  TempDir dir;
  Bytes data(3 * kStepSize + 777);
  // A fixed seed gives the same bytes on each run. The high bits are used because the low bits of
  // such a generator repeat with short periods. Only the first twelve characters of the literal
  // can be drawn, which leaves out n, d and o, so "needle" and "hello" appear only where they are
  // planted.
  uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245 + 12345;
    b = uint8_t("abMZ_ \x00PEhello"[(x >> 16) % 12]);
  }
  // Needles across the step boundaries, and a wide one.
  for (int64_t at : {kStepSize - 2, 2 * kStepSize - 1, 3 * kStepSize - 5}) {
    // The copy starts one byte early so that the n lands on at. The needles then have 2, 1 and 5
    // bytes before a boundary and the rest after it. The spaces around them make them full words,
    // which $n of rule b needs for its condition to hold.
    std::memcpy(data.data() + at - 1, " needle ", 8);
  }
  const uint8_t wide[] = {'h', 0, 'e', 0, 'l', 0, 'l', 0, 'o', 0};
  std::memcpy(data.data() + kStepSize + 101, wide, sizeof wide);
  auto doc = OpenBytes(dir, data);
  const std::string src = R"(
rule a { strings:
  $n = "needle"
  $m = "MZ"
  $w = "hello" wide ascii
  $i = "HELLO" nocase
  $f = "ab" fullword
  $h = {50 45 ?? 00}
  $r = /M[Z_]a/
condition: any of them }
rule b { strings:
  $n = "needle" fullword
  $e = "e"
condition: $n and $e })";
  auto rules = ParseRules(src);
  ASSERT_TRUE(rules) << rules.error().Text();
  // About one byte in twelve is an e, far more than 700 in 3 MiB, so $e must stop at exactly this
  // cap. For strings that common the comparison covers the first 700 hits.
  const int max = 700;
  auto got = RunRules(*doc, 0, -1, *rules, max);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  // What the single searches find for each string, as the rules language
  // defines them.
  auto bytes = [&](std::string_view needle) { return *SearchBytes(*doc, 0, -1, AsBytes(needle), max); };
  auto regex = [&](const std::string& p) { return *SearchRegex(*doc, 0, -1, p, max); };
  auto ids = [](const RuleResult& r, const std::string& id) {
    std::vector<int64_t> v;
    for (const auto& h : r.Hits)
      if (h.ID == id) v.push_back(h.Offset);
    return v;
  };
  // The cut is for $w, whose expected list joins two searches that may each return up to max hits,
  // while the rule string gets max for both forms together.
  auto offs = [](const std::vector<SearchHit>& hs, size_t cut = SIZE_MAX) {
    std::vector<int64_t> v;
    for (const auto& h : hs) v.push_back(h.Offset);
    if (v.size() > cut) v.resize(cut);
    return v;
  };
  const RuleResult& a = (*got)[0];
  EXPECT_EQ(ids(a, "$n"), offs(bytes("needle")));
  EXPECT_EQ(ids(a, "$n").size(), 3u);
  EXPECT_EQ(ids(a, "$m"), offs(bytes("MZ")));
  // The expected order is the plain hits followed by the wide ones, not a merge by offset.
  auto w = bytes("hello");
  auto w16 = *SearchBytes(*doc, 0, -1, std::span<const uint8_t>(wide, sizeof wide), max);
  w.insert(w.end(), w16.begin(), w16.end());
  EXPECT_EQ(ids(a, "$w"), offs(w, max));
  EXPECT_EQ(ids(a, "$i"), offs(regex("(?i)HELLO")));
  EXPECT_EQ(ids(a, "$h"), offs(regex("(?s)PE[\\x00-\\xff]\\x00")));
  EXPECT_EQ(ids(a, "$r"), offs(regex("M[Z_]a")));
  EXPECT_FALSE(ids(a, "$f").empty());
  EXPECT_LT(ids(a, "$f").size(), offs(bytes("ab")).size());  // the full-word test drops some
  const RuleResult& b = (*got)[1];
  EXPECT_EQ(ids(b, "$e"), offs(bytes("e")));
  EXPECT_EQ(ids(b, "$e").size(), size_t(max));
  EXPECT_TRUE(b.Matched);
}

TEST(Rules, RuleAndStringCountsAreBounded) {
  TempDir dir;
  auto doc = OpenBytes(dir, B("MZ"));
  std::string src;
  // The <= makes one rule more than kMaxRules, hence 1001 in the message. Parsing accepts them,
  // and the limit is applied when the rules are run.
  for (size_t i = 0; i <= kMaxRules; ++i) src += "rule r" + std::to_string(i) + " { condition: true }\n";
  auto rules = ParseRules(src);
  ASSERT_TRUE(rules);
  auto r = RunRules(*doc, 0, -1, *rules, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "too many rules: 1001 (the limit is 1000)");
}

}  // namespace
}  // namespace tq::keelmaw::analysis
