// The rules language: rule blocks with a name, tags, a strings section and a
// condition, searched with the byte and pattern searches of this package.
#include <algorithm>
#include <charconv>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "keelmaw/analysis/internal.hpp"

namespace tq::keelmaw::analysis {

using namespace detail;

namespace {

// Conditions deeper than this are refused when parsing: evaluation recurses.
constexpr int kMaxConditionDepth = 256;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Splits on runs of whitespace and never yields an empty word: trailing blanks leave j equal to i,
// and that field is dropped.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Cuts the source into blocks from "rule " to the brace that closes the body, counting depth so
// that the braces of hex strings inside the body don't end it. The blocks are views into src,
// which must outlive them.
std::vector<std::string_view> SplitRules(std::string_view src) {
  std::vector<std::string_view> blocks;
  size_t pos = 0;
  while (true) {
    size_t i = src.find("rule ", pos);
    if (i == std::string_view::npos) break;
    int64_t depth = 0;
    size_t k = i;
    bool closed = false;
    for (; k < src.size(); ++k) {
      if (src[k] == '{') {
        ++depth;
      } else if (src[k] == '}') {
        // Tested before the decrement so that k stays on the closing brace, which the substr below
        // then includes.
        if (depth == 1) {
          closed = true;
          break;
        }
        --depth;
      }
    }
    // A block that never closes ends the split; the blocks before it are still returned.
    if (!closed) break;
    blocks.push_back(src.substr(i, k - i + 1));
    pos = k + 1;
  }
  return blocks;
}

// Captures name, tags and body. The (?s) lets the body span lines, and its greedy group runs to
// the last brace, so inner braces stay in the body. The static keeps the compiled pattern alive
// for the returned reference.
const re2::RE2& HeaderRe() {
  static const auto re = *Compile(R"((?s)^\s*rule\s+([A-Za-z_][A-Za-z0-9_]*)(?:\s*:\s*([^{]*))?\s*\{(.*)\}\s*$)");
  return *re;
}
// The value group is lazy so that trailing whitespace falls to the \s* after it.
const re2::RE2& StringLineRe() {
  static const auto re = *Compile(R"(^\s*(\$[A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.+?)\s*$)");
  return *re;
}

// The end index of a value delimited by `close` (a backslash makes the next
// character ordinary), or npos.
size_t FindClose(std::string_view v, char close) {
  // Starts at 1 because v[0] is the opening delimiter. In "a\"b" the backslash at 2 skips the
  // quote at 3, and the result is 5.
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '\\') {
      ++i;
      continue;
    }
    if (v[i] == close) return i;
  }
  return std::string_view::npos;
}

// Splits a line into id, delimited value and modifiers. The value's first character picks the
// form: quoted text becomes raw bytes, while hex and regex values become a compiled pattern.
Result<RuleString> ParseStringLine(std::string_view line) {
  std::string id, rest;
  if (!re2::RE2::FullMatch(re2::StringPiece(line.data(), line.size()), StringLineRe(), &id, &rest)) {
    return Fail("bad string line: " + ShortText(line));
  }
  std::string_view v = TrimASCIISpace(rest);
  if (v.empty()) return Fail("empty string value");
  size_t end;
  switch (v.front()) {
    case '"':
      end = FindClose(v, '"');
      if (end == std::string_view::npos) return Fail("unterminated string literal");
      break;
    case '/':
      end = FindClose(v, '/');
      if (end == std::string_view::npos) return Fail("unterminated regex");
      break;
    case '{':
      // Hex strings have no escapes, so the first closing brace ends them.
      end = v.find('}');
      if (end == std::string_view::npos) return Fail("unterminated hex string");
      break;
    default:
      return Fail("unknown string form: " + ShortText(v));
  }
  RuleString rs;
  rs.ID = id;
  // Value keeps its delimiters, unlike inner below: for "ab" the end is 3, giving a Value of 4
  // characters and an inner of 2.
  rs.Value = std::string(v.substr(0, end + 1));
  // Everything after the closing delimiter must be a known modifier, in either case. Even a
  // trailing comment makes the line fail.
  for (const std::string& m : Fields(v.substr(end + 1))) {
    std::string l = ToLower(m);
    if (l == "nocase") {
      rs.nocase = true;
    } else if (l == "ascii") {
      rs.ascii = true;
    } else if (l == "wide") {
      rs.wide = true;
    } else if (l == "fullword") {
      rs.fullword = true;
    } else {
      return Fail("unknown string modifier: " + ShortText(m));
    }
  }
  std::string_view inner = v.substr(1, end - 1);
  if (v.front() == '"') {
    rs.Kind = "ascii";
    rs.raw = ToBytes(inner);
    // Plain text is searched narrow unless told otherwise; with wide alone, ascii stays off and
    // only the wide form is searched.
    if (!rs.ascii && !rs.wide) rs.ascii = true;
    return rs;
  }
  if (v.front() == '{') {
    rs.Kind = "hex";
    rs.pattern = "(?s)" + RegexFromHexPattern(inner);
  } else {
    rs.Kind = "regex";
    rs.pattern = (rs.nocase ? "(?i)" : "") + std::string(inner);
  }
  // Compiling here makes a bad pattern a parse error and lets a run reuse the result.
  auto re = Compile(rs.pattern);
  if (!re) return Fail(re.error());
  rs.regex = *re;
  return rs;
}

// Parentheses, commas and "!" are tokens of their own even without spaces around them: "2 of
// ($a,$b)" gives 2, of, (, $a, a comma, $b and ).
std::vector<std::string> Tokenize(std::string_view cond) {
  std::vector<std::string> toks;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) toks.push_back(std::move(cur));
    // A moved-from string has an unspecified value, so it is cleared before the next token is
    // gathered.
    cur.clear();
  };
  for (char c : cond) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      flush();
    } else if (c == '(' || c == ')' || c == ',' || c == '!') {
      flush();
      toks.emplace_back(1, c);
    } else {
      cur += c;
    }
  }
  flush();
  return toks;
}

// Reads the number in front of "of". Anything that isn't wholly a count gives nullopt, which the
// callers treat as a condition that doesn't hold.
std::optional<int64_t> ParseCount(std::string_view w) {
  if (w == "1" || w == "one") return 1;
  if (w == "2" || w == "two") return 2;
  if (w == "3" || w == "three") return 3;
  std::string_view d = w;
  bool neg = false;
  if (!d.empty() && (d.front() == '+' || d.front() == '-')) {
    neg = d.front() == '-';
    // from_chars doesn't accept a leading plus, so the sign is taken off by hand.
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
  // Overflow shows in ec and leftover text in p: "3x" stops at the x and gives no count.
  if (ec != std::errc() || p != d.data() + d.size()) return std::nullopt;
  return neg ? -v : v;
}

// The expression grammar, left to right; nothing is ever an error.
class ExprEval {
 public:
  // Recursive descent with "or" binding loosest, then "and", then "not". Both arguments are held
  // by reference and must outlive the evaluator. The cursor i_ is never reset, so one object
  // serves one Run.
  ExprEval(const std::vector<std::string>& toks, const std::map<std::string, std::vector<RuleHit>>& hits)
      : t_(toks), hits_(hits) {}
  bool Run() { return Expr(0); }
  bool TooDeep() const { return too_deep_; }

 private:
  // Gives an empty string at the end of the tokens, which equals no keyword.
  std::string Peek() const { return i_ < t_.size() ? ToLower(t_[i_]) : std::string(); }
  bool Expr(int d) {
    bool v = And(d);
    while (i_ < t_.size() && Peek() == "or") {
      ++i_;
      // The right side is parsed into its own variable before combining, because parsing is what
      // moves i_. Writing v || And(d) would leave its tokens unread whenever v is true.
      bool r = And(d);
      v = v || r;
    }
    return v;
  }
  bool And(int d) {
    bool v = Factor(d);
    while (i_ < t_.size() && Peek() == "and") {
      ++i_;
      bool r = Factor(d);
      v = v && r;
    }
    return v;
  }
  bool Factor(int d) {
    // Depth grows with each parenthesis and each "not": 256 nested ones pass, the 257th sets the
    // flag. Moving i_ to the end stops the loops of all callers, so the recursion unwinds without
    // reading more.
    if (d > kMaxConditionDepth) {
      too_deep_ = true;
      i_ = t_.size();
      return false;
    }
    if (i_ < t_.size() && (Peek() == "not" || t_[i_] == "!")) {
      ++i_;
      return !Factor(d + 1);
    }
    return Primary(d);
  }
  bool Primary(int d) {
    // A missing operand counts as false, so "$a and" doesn't hold even when $a has hits.
    if (i_ >= t_.size()) return false;
    const std::string& tok = t_[i_++];
    if (tok == "(") {
      bool v = Expr(d + 1);
      // The closing parenthesis is optional: at the end of the tokens the group just ends.
      if (i_ < t_.size() && t_[i_] == ")") ++i_;
      return v;
    }
    std::string l = ToLower(tok);
    if (l == "true") return true;
    if (l == "false") return false;
    if (!tok.empty() && tok.front() == '$') {
      // Looked up by the token as written, not lowercased, so string ids are case-sensitive; the
      // keys include the "$".
      auto it = hits_.find(tok);
      return it != hits_.end() && !it->second.empty();
    }
    // An unknown word is false but has been consumed, so evaluation always moves on.
    return false;
  }
  const std::vector<std::string>& t_;
  const std::map<std::string, std::vector<RuleHit>>& hits_;
  size_t i_ = 0;
  bool too_deep_ = false;
};

bool HasHits(const std::map<std::string, std::vector<RuleHit>>& hits, const std::string& id) {
  auto it = hits.find(id);
  return it != hits.end() && !it->second.empty();
}

// A dry run without hits. Both sides of "and" and "or" are always parsed, so the depth reached
// doesn't depend on the hits and holds for a real evaluation too.
bool ConditionTooDeep(std::string_view cond) {
  auto toks = Tokenize(TrimASCIISpace(cond));
  std::map<std::string, std::vector<RuleHit>> none;
  ExprEval ev(toks, none);
  ev.Run();
  return ev.TooDeep();
}

}  // namespace

std::string RegexFromHexPattern(std::string_view hex) {
  std::string s;
  for (char c : hex)
    if (c != ' ') s += c;
  auto isx = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  // Setting bit 0x20 folds capitals to lower case: D becomes d, which gives 13, so "4D" is 4 << 4
  // | 13 = 77.
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    char a = s[i], b = s[i + 1];
    if (a == '?' && b == '?') {
      out += "[\\x00-\\xff]";
    } else if (isx(a) && isx(b)) {
      uint8_t byte = uint8_t(val(a) << 4 | val(b));
      out += QuoteLiteral(std::span(&byte, 1));
    } else {
      uint8_t two[2] = {uint8_t(a), uint8_t(b)};
      out += QuoteLiteral(two);
    }
  }
  return out;
}

// Stops at the first bad rule and sets Err, keeping the rules parsed before it. An empty source
// gives no rules and no error.
ParsedRules ParseRulesPartial(std::string_view source) {
  ParsedRules res;
  std::string_view src = TrimASCIISpace(source);
  if (src.empty()) return res;
  for (std::string_view block : SplitRules(src)) {
    std::string name, tags, body;
    re2::StringPiece sp(block.data(), block.size());
    // The optional group may stay unset: RE2 leaves its string empty.
    if (!re2::RE2::FullMatch(sp, HeaderRe(), &name, &tags, &body)) {
      res.Err = Error("malformed rule");
      return res;
    }
    Rule r;
    r.Name = name;
    r.Tags = Fields(tags);
    size_t cond_at = body.find("condition:");
    if (cond_at == std::string::npos) {
      res.Err = Error("rule missing condition");
      return res;
    }
    size_t str_at = body.find("strings:");
    // A strings section counts only when it comes before the condition; a rule may have none.
    if (str_at != std::string::npos && str_at < cond_at) {
      // The 8 is the length of "strings:", as the 10 further down is that of "condition:".
      std::string_view section = std::string_view(body).substr(str_at + 8, cond_at - (str_at + 8));
      size_t pos = 0;
      // A last line without a newline takes nl = size, and pos then becomes size + 1, which ends
      // the loop.
      while (pos <= section.size()) {
        size_t nl = section.find('\n', pos);
        if (nl == std::string_view::npos) nl = section.size();
        std::string_view line = TrimASCIISpace(section.substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty() || line.starts_with("//")) continue;
        auto rs = ParseStringLine(line);
        if (!rs) {
          res.Err = rs.error();
          return res;
        }
        r.Strings.push_back(std::move(*rs));
      }
    }
    r.Condition = std::string(TrimASCIISpace(std::string_view(body).substr(cond_at + 10)));
    // Checked while parsing so that evaluating a parsed rule can't recurse past the limit.
    if (ConditionTooDeep(r.Condition)) {
      res.Err = Error("condition nested too deeply");
      return res;
    }
    res.Rules.push_back(std::move(r));
  }
  return res;
}

// All or nothing: one bad rule discards those parsed before it.
Result<std::vector<Rule>> ParseRules(std::string_view source) {
  auto p = ParseRulesPartial(source);
  if (p.Err) return Fail(*p.Err);
  return std::move(p.Rules);
}

// Tries the "of them" forms over all the rule's strings first, then "of" with a listed set, and
// only then the general expression.
bool EvalRuleCondition(const Rule& rule, const std::map<std::string, std::vector<RuleHit>>& hits) {
  std::string_view cond = TrimASCIISpace(rule.Condition);
  std::string lower = ToLower(cond);
  size_t matched = 0;
  for (const auto& s : rule.Strings)
    if (HasHits(hits, s.ID)) ++matched;
  if (lower == "any of them") return matched >= 1;
  // Holds for a rule without strings, as 0 == 0, where "any of them" doesn't.
  if (lower == "all of them") return matched == rule.Strings.size();
  if (lower.ends_with("of them")) {
    auto words = Fields(lower);
    if (words.size() >= 3) {
      auto n = ParseCount(words[0]);
      return n && int64_t(matched) >= *n;
    }
  }
  auto toks = Tokenize(cond);
  if (toks.size() > 3 && ToLower(toks[1]) == "of" && toks[2] == "(" && toks.back() == ")") {
    size_t listed = 0, with = 0;
    // Starts after "(" and stops before the final ")"; commas are skipped as they don't begin with
    // "$". For "2 of ($a, $b, $c)" with hits for $a and $c, listed is 3 and with is 2, so it
    // holds.
    for (size_t i = 3; i + 1 < toks.size(); ++i) {
      if (toks[i].empty() || toks[i].front() != '$') continue;
      ++listed;
      if (HasHits(hits, toks[i])) ++with;
    }
    // Without this, "all" over an empty list would hold, as 0 == 0.
    if (listed == 0) return false;
    std::string first = ToLower(toks[0]);
    if (first == "all") return with == listed;
    if (first == "any") return with >= 1;
    auto n = ParseCount(first);
    return n && int64_t(with) >= *n;
  }
  ExprEval ev(toks, hits);
  return ev.Run();
}

void to_json(Json& j, const RuleResult& r) {
  // Stays null, rather than an empty array, when the rule has no hits.
  Json hits = nullptr;
  if (!r.Hits.empty()) {
    hits = Json::array();
    for (const auto& h : r.Hits)
      hits.push_back(Json{{"id", h.ID}, {"offset", h.Offset}, {"length", h.Length}, {"sample", h.Sample}});
  }
  j = Json{{"name", r.Name}, {"tags", r.Tags}, {"matched", r.Matched}, {"hits", std::move(hits)}};
}

namespace {

bool WordByte(uint8_t b) { return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_'; }

// Tests the bytes on both sides of the hit: for offset 5 and length 3 those are 4 and 8. The edge
// of the document, or a byte that can't be read, counts as a word boundary.
bool FullWordNarrow(const Document& doc, const SearchHit& h) {
  int64_t e = h.Offset + h.Length;
  if (h.Offset > 0) {
    auto b = doc.At(h.Offset - 1);
    if (b && WordByte(*b)) return false;
  }
  if (e < doc.Size()) {
    auto b = doc.At(e);
    if (b && WordByte(*b)) return false;
  }
  return true;
}

// The neighbours here are two-byte units, a word byte followed by zero. For offset 10 and length 6
// the units at 8 and 16 are read.
bool FullWordWide(const Document& doc, const SearchHit& h) {
  int64_t e = h.Offset + h.Length;
  if (h.Offset >= 2) {
    auto r = doc.Range(h.Offset - 2, 2);
    if (r && r->size() == 2 && WordByte((*r)[0]) && (*r)[1] == 0) return false;
  }
  if (e + 1 < doc.Size()) {
    auto r = doc.Range(e, 2);
    if (r && r->size() == 2 && WordByte((*r)[0]) && (*r)[1] == 0) return false;
  }
  return true;
}

void KeepFullWords(const Document& doc, std::vector<SearchHit>& hits, bool wide) {
  std::erase_if(hits, [&](const SearchHit& h) { return wide ? !FullWordWide(doc, h) : !FullWordNarrow(doc, h); });
}

}  // namespace

namespace {

// One search of a rule run: a string's narrow or wide form, as bytes or as
// a pattern, with what it found so far.
struct RuleQuery {
  // Indexes into the rules and that rule's Strings, used to hand the hits back after the walk.
  size_t rule = 0, str = 0;
  bool wide = false;  // the UTF-16LE form (its full-word test differs)
  Bytes needle;       // byte searches
  std::shared_ptr<const re2::RE2> re;  // pattern searches, until the batch holds them
  int pat = -1;                        // the pattern's place in the batch
  int max = 0;
  std::vector<SearchHit> hits;
  bool Full() const { return int(hits.size()) >= max; }
};

}  // namespace

// Every string of every rule is searched in one walk over the range: each
// 1 MiB step is read once, the byte needles are found together by one
// automaton, and the pattern sets tell which patterns match in the step's
// window so only those are matched there, with the windows and per-string
// limits of the single searches: the answer is theirs at the cost of one
// read and one walk.
Result<std::vector<RuleResult>> RunRulesContext(Signal sig, const Document& doc, int64_t start, int64_t length,
                                                const std::vector<Rule>& rules, int max_in, bool* truncated) {
  // Reset before the first early return, so a failed run leaves it false.
  if (truncated) *truncated = false;
  if (max_in <= 0) max_in = 1000;
  size_t strings = 0;
  for (const Rule& rule : rules) strings += rule.Strings.size();
  if (rules.size() > kMaxRules) return Failf("too many rules: %d (the limit is %d)", rules.size(), kMaxRules);
  if (strings > kMaxRuleStrings) {
    return Failf("too many rule strings: %d (the limit is %d)", strings, kMaxRuleStrings);
  }
  if (auto st = CheckSignal(sig); !st) return Fail(st.error());
  std::vector<RuleQuery> qs;
  for (size_t r = 0; r < rules.size(); ++r) {
    for (size_t i = 0; i < rules[r].Strings.size(); ++i) {
      const RuleString& s = rules[r].Strings[i];
      // Appends one query. Queries are added in order of rule, then string, and the collecting
      // loop at the end depends on that order. An empty needle without a pattern fails the whole
      // run.
      auto add = [&](bool wide, Bytes needle, std::shared_ptr<const re2::RE2> re) -> Status {
        if (!re && needle.empty()) return Fail("empty needle");
        qs.push_back({r, i, wide, std::move(needle), std::move(re), -1, max_in, {}});
        return Ok();
      };
      Status st = Ok();
      if (s.Kind == "ascii") {
        if (s.ascii) {
          if (s.nocase) {
            auto re = Compile("(?i)" + QuoteLiteral(s.raw));
            if (!re) return Fail(re.error());
            st = add(false, {}, *re);
          } else {
            st = add(false, s.raw, nullptr);
          }
        }
        // Not an else: a string marked both ascii and wide gets two queries, narrow first.
        if (st && s.wide) {
          if (s.nocase) {
            std::string pat = "(?i)";
            for (uint8_t b : s.raw) pat += QuoteLiteral(std::span(&b, 1)) + "\\x00";
            auto re = Compile(pat);
            if (!re) return Fail(re.error());
            st = add(true, {}, *re);
          } else {
            // Each byte is followed by a zero, so "ab" becomes 61 00 62 00.
            Bytes w;
            for (uint8_t b : s.raw) {
              w.push_back(b);
              w.push_back(0);
            }
            st = add(true, std::move(w), nullptr);
          }
        }
      } else {
        auto re = s.regex;
        // Parsed rules bring their compiled pattern; a rule built without one is compiled here.
        if (!re) {
          auto c = Compile(s.pattern);
          if (!c) return Fail(c.error());
          re = *c;
        }
        st = add(false, {}, re);
      }
      if (!st) return Fail(st.error());
    }
  }

  NeedleAutomaton ac;
  size_t longest = 1;
  std::vector<std::shared_ptr<const re2::RE2>> patterns;
  for (size_t q = 0; q < qs.size(); ++q) {
    if (qs[q].re) {
      // The batch numbers its patterns by their order in this vector, so pat must be taken just
      // before the push.
      qs[q].pat = int(patterns.size());
      patterns.push_back(std::move(qs[q].re));
    } else {
      ac.Add(qs[q].needle, int(q));
      longest = std::max(longest, qs[q].needle.size());
    }
  }
  ac.Build();
  const bool anyRegex = !patterns.empty();
  PatternBatch batch(patterns);
  // The batch has copied the pattern texts and built its sets from them, so these compiled
  // patterns are no longer needed.
  patterns.clear();
  std::vector<char> flags;
  int64_t total = 0;
  bool capped = false;
  const int64_t end = RangeEnd(doc, start, length);
  for (int64_t s = start; s < end && !capped;) {
    if (auto st = CheckSignal(sig); !st) return Fail(st.error());
    // Ends the walk before another read once each query has its fill, or when there are none.
    bool active = false;
    for (const auto& q : qs) active = active || !q.Full();
    if (!active) break;
    // Compares the remaining length instead of s + kStepSize, so the sum is formed only when it
    // stays below end.
    const int64_t se = end - s > kStepSize ? s + kStepSize : end;
    // Bytes read past the step so that a hit starting inside it can be seen whole: a needle of n
    // bytes needs n - 1. With a longest needle of 5000 and patterns present, this is max(4096,
    // 4999) = 4999.
    const int64_t look = std::max<int64_t>(anyRegex ? 4096 : 0, int64_t(longest) - 1);
    const int64_t wend = std::min(end - se > look ? se + look : end, end);
    auto buf = doc.Range(s, wend - s);
    if (!buf) return Fail(buf.error());
    const int64_t stepLen = se - s;
    const int64_t have = int64_t(buf->size());
    auto record = [&](RuleQuery& q, int64_t pos, int64_t len) {
      if (q.Full() || capped) return;
      // The total is shared by all rules. capped is set only when one more hit arrives at the
      // limit, so a run with exactly that many isn't reported as cut.
      if (total >= kMaxRuleHits) {
        capped = true;
        return;
      }
      ++total;
      q.hits.push_back({s + pos, len, Sample(std::span(buf->data() + pos, size_t(len)))});
    };
    if (!ac.Empty()) {
      ac.Run(std::span<const uint8_t>(buf->data(), size_t(have)), [&](int id, size_t endPos) {
        RuleQuery& q = qs[size_t(id)];
        const int64_t pos = int64_t(endPos) - int64_t(q.needle.size());
        // A hit that starts in the look-ahead belongs to the next step, which reads those bytes
        // again; recording it here would count it twice.
        if (pos < stepLen) record(q, pos, int64_t(q.needle.size()));
      });
    }
    if (anyRegex) {
      std::vector<Match> ms;
      // Cut to the patterns' own look-ahead even when a long needle made the buffer larger, so
      // pattern matches don't depend on which needles are searched with them.
      const size_t textLen = size_t(std::min<int64_t>(have, stepLen + 4096));
      std::string_view text(reinterpret_cast<const char*>(buf->data()), textLen);
      batch.Flag(text, flags);
      for (auto& q : qs) {
        if (q.pat < 0 || q.Full() || capped || !flags[size_t(q.pat)]) continue;
        ms.clear();
        // Asks only for what the query can still take: with a max of 1000 and 990 hits, 10.
        if (auto st = batch.FindAll(size_t(q.pat), text, size_t(q.max) - q.hits.size(), ms); !st) {
          return Fail(st.error());
        }
        for (const Match& m : ms) {
          // Relies on matches coming in rising order; the rest start in the next step.
          if (int64_t(m.pos) >= stepLen) break;
          record(q, int64_t(m.pos), int64_t(m.len));
        }
      }
    }
    s = se;
  }
  // Reports only the limit on total hits; a string reaching its own max doesn't set it.
  if (capped && truncated) *truncated = true;

  std::vector<RuleResult> out;
  size_t qi = 0;
  for (size_t r = 0; r < rules.size(); ++r) {
    const Rule& rule = rules[r];
    std::map<std::string, std::vector<RuleHit>> hits;
    for (size_t i = 0; i < rule.Strings.size(); ++i) {
      const RuleString& s = rule.Strings[i];
      std::vector<SearchHit> found;
      // qi runs on across strings and rules, taking the narrow and wide queries of one string
      // together.
      for (; qi < qs.size() && qs[qi].rule == r && qs[qi].str == i; ++qi) {
        // Filtering comes after the walk, so hits dropped here have already counted towards max
        // and the total.
        if (s.fullword) KeepFullWords(doc, qs[qi].hits, qs[qi].wide);
        found.insert(found.end(), qs[qi].hits.begin(), qs[qi].hits.end());
      }
      // Narrow and wide forms may each bring max_in hits; the cut keeps the narrow ones first.
      if (found.size() > size_t(max_in)) found.resize(size_t(max_in));
      std::vector<RuleHit> list;
      list.reserve(found.size());
      for (auto& h : found) list.push_back({s.ID, h.Offset, h.Length, std::move(h.Sample)});
      // Strings without hits get an empty list too. A later string with the same id replaces the
      // earlier list.
      hits[s.ID] = std::move(list);
    }
    RuleResult rr{rule.Name, rule.Tags, EvalRuleCondition(rule, hits), {}};
    // Hits are listed in order of string id, as the map sorts them, and are given even when the
    // condition doesn't hold.
    for (auto& [id, list] : hits) rr.Hits.insert(rr.Hits.end(), list.begin(), list.end());
    out.push_back(std::move(rr));
  }
  return out;
}

// Passes no truncated flag, so a caller that must know whether hits were cut off uses
// RunRulesContext.
Result<std::vector<RuleResult>> RunRules(const Document& doc, int64_t start, int64_t length,
                                         const std::vector<Rule>& rules, int max) {
  return RunRulesContext(Signal{}, doc, start, length, rules, max);
}

}  // namespace tq::keelmaw::analysis
