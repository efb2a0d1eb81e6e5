/*
 * Turns a text script into steps and checks or performs them on a Document. Parse only splits
 * lines into words; Plan and Apply pass the steps to Check, which reads the operands and tests
 * their ranges against a document size taken once, before any edit. Apply checks the whole list
 * first, then checks each step again to get its operands and makes the edit. CheckScriptSteps
 * counts steps by the same line rules as Parse, so the two must change together.
 */
#include "keelmaw/patch/patch.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "core/checked.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::keelmaw::patch {

namespace {

// Gives -1 for anything but a hex digit. ParseDigits also compares the result with its base, which
// is how 'a', worth 10, is refused in a decimal number.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters are checked before the length, so "abz" reports the z and not an odd count. Empty
// input gives empty bytes, not an error.
Result<Bytes> DecodeHex(std::string_view s) {
  for (char c : s) {
    if (HexVal(c) < 0) return Failf("invalid hex character %q", std::string(1, c));
  }
  if (s.size() % 2 != 0) return Fail("odd number of hex digits");
  Bytes out(s.size() / 2);
  // The loop above has ruled out -1, so each pair gives 0 to 255: "4f" is 4 * 16 + 15 = 79.
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(HexVal(s[2 * i]) * 16 + HexVal(s[2 * i + 1]));
  return out;
}

// Reads digits in base 10 or 16 with an optional sign (signed) into a value
// no larger than `max`.
Result<uint64_t> ParseDigits(std::string_view word, std::string_view digits, int base, uint64_t max) {
  if (digits.empty()) return Failf("parsing %q: invalid syntax", word);
  uint64_t v = 0;
  bool range = false;
  for (char c : digits) {
    int d = HexVal(c);
    if (d < 0 || d >= base) return Failf("parsing %q: invalid syntax", word);
    // After an overflow the remaining characters are still checked, so a bad one is reported as
    // invalid syntax rather than as out of range.
    if (range) continue;
    // Tests v * base + d <= max without computing the product, which could wrap. With max 255 and
    // base 16, "ff" has v = 15 against (255 - 15) / 16 = 15 and passes; "100" reaches v = 16
    // against 15 and fails. max must be at least d, which holds for the limits passed here.
    if (v > (max - uint64_t(d)) / uint64_t(base)) {
      range = true;
    } else {
      v = v * uint64_t(base) + uint64_t(d);
    }
  }
  if (range) return Failf("parsing %q: value out of range", word);
  return v;
}

// `word` is the whole operand and serves the error text; `s` is the part to read, without any 0x.
Result<int64_t> ParseSigned(std::string_view word, std::string_view s, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The negative side reaches one further, to 2^63. That magnitude has no positive int64_t, so it
  // is returned below as the minimum and not negated.
  uint64_t max = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  auto v = ParseDigits(word, s, base, max);
  if (!v) return Fail(std::move(v.error()));
  if (neg) return *v == max ? std::numeric_limits<int64_t>::min() : -int64_t(*v);
  return int64_t(*v);
}

// The sign belongs after the prefix: "0x-10" is -16, while "-0x10" is read as decimal and stops at
// the x. A leading zero does not mean octal, so "010" is 10.
Result<int64_t> ParseInt(std::string_view w) {
  if (w.size() >= 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) return ParseSigned(w, w.substr(2), 16);
  return ParseSigned(w, w, 10);
}

// Tries 0x first, then bare hex, then decimal, and the order decides the value: "10" is 16, as two
// hex digits make a byte, while "100" has an odd length, fails as hex and is read as decimal 100.
// A single "7" is 7 in the same way, and "1234" is refused as two bytes.
Result<uint8_t> ParseByte(std::string_view w) {
  if (w.size() >= 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
    auto v = ParseDigits(w, w.substr(2), 16, 255);
    if (!v) return Fail(std::move(v.error()));
    return uint8_t(*v);
  }
  if (auto hex = DecodeHex(w)) {
    if (hex->size() != 1) return Fail("expected one byte");
    return (*hex)[0];
  }
  bool digits = !w.empty();
  for (char c : w) digits = digits && c >= '0' && c <= '9';
  // Three digits at most keep v small; 256 to 999 fall through to the error.
  if (digits && w.size() <= 3) {
    int v = 0;
    for (char c : w) v = v * 10 + (c - '0');
    if (v <= 255) return uint8_t(v);
  }
  return Fail("not a byte");
}

// Without the prefix the word's own characters are the key: "41" is the two bytes 0x34 0x31,
// "hex:41" the single byte 0x41.
Result<Bytes> ParseKey(std::string_view w) {
  if (w.starts_with("hex:")) return DecodeHex(w.substr(4));
  return ToBytes(w);
}

// Skips args[0], the offset, and joins the rest before decoding, so blanks and commas may fall
// anywhere, even inside a byte: "d ead" gives DE AD.
Result<Bytes> ParseSetBytes(const std::vector<std::string>& args) {
  std::string joined;
  for (size_t i = 1; i < args.size(); ++i)
    for (char c : args[i])
      if (c != ',') joined.push_back(c);
  return DecodeHex(joined);
}

// Operands of one step as read from its words.
struct Operands {
  int64_t a = 0, len = 0, b = 0;  // set: a=OFFSET; fill/xor: a=START; copy: a=SRC, b=DST
  uint8_t byte = 0;
  Bytes data;  // set bytes or xor key
};

Error LineErr(const Step& s, const Error& e) { return Errorf("line %d: %v", s.Line, e); }

// Reads and range-checks one step; the summary goes to `summary`.
Result<Operands> Check(const Step& s, int64_t size, Json* summary) {
  Operands o;
  const auto& a = s.Args;
  // Indexes the arguments without a bounds test, so the argument count must be checked before it
  // is called.
  auto read_int = [&](size_t i, int64_t& out) -> Status {
    auto v = ParseInt(a[i]);
    if (!v) return Fail(LineErr(s, v.error()));
    out = *v;
    return Ok();
  };
  auto out_of_range = [&] { return Failf("line %d: out of range", s.Line); };
  if (s.Op == "set") {
    if (a.size() < 2) return Failf("line %d: set needs OFFSET and HEX", s.Line);
    if (auto st = read_int(0, o.a); !st) return Fail(st.error());
    auto bytes = ParseSetBytes(a);
    if (!bytes) return Fail(LineErr(s, bytes.error()));
    o.data = std::move(*bytes);
    o.len = int64_t(o.data.size());
    // The length of a set comes from its data, so the range can only be tested after the hex is
    // decoded.
    if (!RangeWithin(o.a, o.len, size)) return out_of_range();
    if (summary) *summary = Json{{"op", "set"}, {"line", s.Line}, {"offset", o.a}, {"length", o.len}};
    return o;
  }
  if (s.Op == "fill" || s.Op == "xor" || s.Op == "copy") {
    if (a.size() != 3) {
      const char* need = s.Op == "fill" ? "fill needs START LEN BYTE"
                         : s.Op == "xor" ? "xor needs START LEN KEY"
                                         : "copy needs SRC LEN DST";
      return Failf("line %d: %s", s.Line, need);
    }
    if (auto st = read_int(0, o.a); !st) return Fail(st.error());
    if (auto st = read_int(1, o.len); !st) return Fail(st.error());
    if (s.Op == "fill") {
      auto b = ParseByte(a[2]);
      if (!b) return Fail(LineErr(s, b.error()));
      o.byte = *b;
    } else if (s.Op == "xor") {
      auto k = ParseKey(a[2]);
      if (!k) return Fail(LineErr(s, k.error()));
      o.data = std::move(*k);
    } else {
      if (auto st = read_int(2, o.b); !st) return Fail(st.error());
    }
    if (!RangeWithin(o.a, o.len, size)) return out_of_range();
    // A copy has two ranges of the same length, and the destination must fit as well as the
    // source.
    if (s.Op == "copy" && !RangeWithin(o.b, o.len, size)) return out_of_range();
    if (summary) {
      if (s.Op == "fill") {
        *summary = Json{{"op", "fill"}, {"line", s.Line}, {"offset", o.a}, {"length", o.len}, {"byte", o.byte}};
      } else if (s.Op == "xor") {
        *summary = Json{{"op", "xor"}, {"line", s.Line}, {"offset", o.a}, {"length", o.len},
                        {"keyLen", o.data.size()}};
      } else {
        *summary = Json{{"op", "copy"}, {"line", s.Line}, {"src", o.a}, {"dst", o.b}, {"length", o.len}};
      }
    }
    return o;
  }
  return Failf("line %d: unknown op %q", s.Line, s.Op);
}

}  // namespace

std::vector<Step> Parse(std::string_view script) {
  std::vector<Step> steps;
  int line = 0;
  size_t pos = 0;
  // The <= takes in a last line without a newline; after a final newline it adds one empty line,
  // which is skipped. At the end pos becomes size + 1 and stops the loop.
  while (pos <= script.size()) {
    size_t nl = script.find('\n', pos);
    if (nl == std::string_view::npos) nl = script.size();
    std::string_view piece = script.substr(pos, nl - pos);
    // Counted before blank lines and comments are skipped, so error messages give the line's place
    // in the script.
    ++line;
    std::string_view t = TrimSpace(piece);
    if (!t.empty() && !t.starts_with("#") && !t.starts_with("//")) {
      auto words = Fields(t);
      Step s;
      // Only the operation ignores case. The arguments keep theirs, which matters for a text key
      // given to xor.
      s.Op = ToLower(words[0]);
      s.Args.assign(words.begin() + 1, words.end());
      s.Line = line;
      s.Source = std::string(piece);
      steps.push_back(std::move(s));
    }
    pos = nl + 1;
  }
  return steps;
}

// Stops at the first failing step, so the summaries cover exactly the steps before it, in order,
// and later steps are not looked at.
PlanResult Plan(const document::Document& doc, const std::vector<Step>& steps) {
  PlanResult r;
  const int64_t size = doc.Size();
  for (const auto& s : steps) {
    Json summary;
    auto o = Check(s, size, &summary);
    if (!o) {
      r.Err = Fail(std::move(o.error()));
      return r;
    }
    r.Summaries.push_back(std::move(summary));
  }
  return r;
}

Status CheckScriptSteps(std::string_view script, size_t max_steps) {
  size_t steps = 0;
  for (size_t pos = 0; pos <= script.size();) {
    size_t nl = script.find('\n', pos);
    if (nl == std::string_view::npos) nl = script.size();
    std::string_view t = TrimSpace(script.substr(pos, nl - pos));
    // The increment stands last so that only real steps count. With max_steps 2 the third step
    // returns at once and the rest of the script is not scanned.
    if (!t.empty() && !t.starts_with("#") && !t.starts_with("//") && ++steps > max_steps)
      return Failf("patch script has more than %d steps", max_steps);
    pos = nl + 1;
  }
  return Ok();
}

Status Apply(document::Document& doc, const std::vector<Step>& steps) {
  const int64_t size = doc.Size();
  // The plan's check without its summaries: nothing changes unless all pass.
  for (const auto& s : steps)
    if (auto o = Check(s, size, nullptr); !o) return Fail(std::move(o.error()));
  for (const auto& s : steps) {
    // Repeating the check rebuilds the operands, so the decoded bytes of only one step are held at
    // a time.
    auto o = Check(s, size, nullptr);
    if (!o) return Fail(std::move(o.error()));
    if (s.Op == "set") {
      if (auto st = doc.SetBytes(o->a, o->data); !st) return st;
    } else if (s.Op == "fill") {
      if (auto st = doc.Fill(o->a, o->len, o->byte); !st) return st;
    } else if (s.Op == "xor") {
      if (auto st = doc.XOR(o->a, o->len, o->data); !st) return st;
    } else {
      // Check has refused unknown operations, so this branch can only be copy. A new operation
      // needs its own branch above, or it would run as a copy.
      if (auto st = doc.Copy(o->a, o->len, o->b); !st) return st;
    }
  }
  return Ok();
}

}  // namespace tq::keelmaw::patch
