#include "keelmaw/analysis/fixture.hpp"

namespace tq::keelmaw::analysis {
namespace {

using testing::B;
using testing::OpenBytes;
using testing::TempDir;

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
  Rule none;
  none.Condition = "all of them";
  EXPECT_TRUE(EvalRuleCondition(none, {}));
  none.Condition = "any of them";
  EXPECT_FALSE(EvalRuleCondition(none, {}));
}

TEST(Rules, RunModifiersAndErrors) {
  TempDir dir;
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
  auto one = std::vector<Rule>{(*rules)[0]};
  auto res = RunRules(*doc, 0, -1, one, 5);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_TRUE((*res)[0].Matched);
  std::map<std::string, std::vector<int64_t>> by;
  for (const auto& h : (*res)[0].Hits) by[h.ID].push_back(h.Offset);
  EXPECT_EQ(by["$n"], (std::vector<int64_t>{8}));  // xMZ and mz_ are not full words
  EXPECT_EQ(by["$w"], (std::vector<int64_t>{11}));
  EXPECT_EQ(by["$e"].size(), 5u);  // the empty pattern matches everywhere, up to max
  auto err = RunRules(*doc, 0, -1, std::vector<Rule>{(*rules)[1]}, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "empty needle");
}

TEST(Rules, HostileSourcesAreBounded) {
  std::string deep = "rule d { condition: " + std::string(100000, '(') + "true }";
  auto r = ParseRules(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "condition nested too deeply");
  std::string nots = "rule d { condition: ";
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_FALSE(ParseRules(nots + "true }"));
  // Deep groups are the engine's to refuse or to compile into a bounded program.
  (void)ParseRules("rule d {\nstrings:\n $a = /" + std::string(20000, '(') + "a" + std::string(20000, ')') +
                   "/\ncondition: $a }");
  EXPECT_FALSE(ParseRules("rule d {\nstrings:\n $a = /a{1000}{1000}{1000}/\ncondition: $a }"));
  std::string hex = "rule d {\nstrings:\n $a = {";
  for (int i = 0; i < 200000; ++i) hex += "?? ";
  for (int i = 0; i < 2000000; ++i) hex += "??";
  auto h = ParseRules(hex + "}\ncondition: $a }");
  EXPECT_FALSE(h);  // too large a program for the engine's memory budget
  // Many unclosed blocks end the split without work per block.
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "rule { ";
  auto m = ParseRules(many);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());
}

}  // namespace
}  // namespace tq::keelmaw::analysis
