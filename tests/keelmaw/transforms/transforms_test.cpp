/*
 * Checks the transforms by op name through Apply and in sequence through ApplyPipeline. Expected
 * results come from three sources: fixed vectors with exact error texts, round trips that must
 * restore the input, and values a Python script computes while the test runs. Only the Python
 * comparison starts another process; it needs /usr/bin/python3 and the source tree at
 * TQ_SOURCE_DIR.
 */
#include "keelmaw/transforms/transforms.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tq::keelmaw::transforms {
namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Converts only a successful result to text and passes an error on unchanged, so the table can
// compare outputs and error messages through one string type.
Result<std::string> RunOp(std::string_view in, std::string_view op, std::string_view arg = "") {
  auto r = Apply(AsBytes(in), op, arg);
  if (!r) return Fail(r.error());
  return Text(*r);
}

// The caesar rows pin how a shift is read: only digits count, so "1a2" is 12 and "-3" is 3, and 27
// wraps to 1. No digits means no shift, while an empty argument means 13. For xor, "hex:" with
// nothing after it is itself the key, four literal characters.
TEST(Transforms, KnownVectors) {
  struct Case {
    std::string in;
    const char* op;
    const char* arg;
    std::string want;  // output, or the error text when err is set
    bool err = false;
  } cases[] = {
      {std::string("\x00\x0a\xff", 3), "hex.encode", "", "000aff"},
      {"000aff", "hex.decode", "", std::string("\x00\x0a\xff", 3)},
      {"00 0a ff", "hex.decode", "", std::string("\x00\x0a\xff", 3)},
      {"00:0A:FF", "hex.decode", "", std::string("\x00\x0a\xff", 3)},
      {"de,ad\r\n\tbe ef", "hex.decode", "", "\xde\xad\xbe\xef"},
      {"abc", "hex.decode", "", "encoding/hex: odd length hex string", true},
      {"0g", "hex.decode", "", "encoding/hex: invalid byte: \"g\"", true},
      {"YQ", "base64.decode", "", "a"},
      {"YQ==", "base64.decode", "", "a"},
      {"  YQ==\n", "base64.decode", "", "a"},
      {"-_-_", "base64.decode", "", "\xfb\xff\xbf"},
      {"-_8", "base64.decode", "", "\xfb\xff"},
      {"aGVs\r\nbG8=", "base64.decode", "", "hello"},
      {"!", "base64.decode", "", "not valid base64", true},
      {"", "base64.decode", "", ""},
      {"hello?", "base64.encode", "", "aGVsbG8/"},
      {"a", "base64.encode", "", "YQ=="},
      {"a b&c", "url.encode", "", "a+b%26c"},
      {"~-_.Az09/\xff", "url.encode", "", "~-_.Az09%2F%FF"},
      {"a+b%26c", "url.decode", "", "a b&c"},
      {"%e2%82%AC", "url.decode", "", "\xe2\x82\xac"},
      {"%zz", "url.decode", "", "invalid URL escape \"%zz\"", true},
      {"ab%4", "url.decode", "", "invalid URL escape \"%4\"", true},
      {"ab%", "url.decode", "", "invalid URL escape \"%\"", true},
      {"Hello, World!", "rot13", "", "Uryyb, Jbeyq!"},
      {"Zebra", "atbash", "", "Avyiz"},
      {"Hello, World!", "caesar", "", "Uryyb, Jbeyq!"},
      {"xyz", "caesar", "27", "yza"},
      {"abc", "caesar", "-3", "def"},
      {"abc", "caesar", "1a2", "mno"},
      {"abc", "caesar", "shift", "abc"},
      {"abc", "caesar", "99999999999999999999999", "def"},  // 10^23 - 1 is 3 mod 26: no overflow
      {"Attack at dawn!", "vigenere.enc", "LEMON", "Lxfopv ef rnhr!"},
      {"Lxfopv ef rnhr!", "vigenere.dec", "LEMON", "Attack at dawn!"},
      {"Attack at dawn!", "vigenere.enc", "L3M0N", Text(Vigenere(AsBytes("Attack at dawn!"), "LMN", true))},
      {"Attack at dawn!", "vigenere.enc", "lemon", "Lxfopv ef rnhr!"},
      {"Attack", "vigenere.enc", "123", "Attack"},
      {"Attack", "vigenere.dec", "", "Attack"},
      {std::string("\x00\x0f\xf0", 3), "xor", "hex:ff", "\xff\xf0\x0f"},
      {std::string("\x00\x0f\xf0", 3), "xor", "hex:FF", "\xff\xf0\x0f"},
      {"abcd", "xor", "hex:", std::string{'a' ^ 'h', 'b' ^ 'e', 'c' ^ 'x', 'd' ^ ':'}},
      {"abc", "xor", "ab", std::string{0, 0, 'c' ^ 'a'}},
      {"abc", "xor", "", "empty key", true},
      {"abc", "xor", "hex:f", "encoding/hex: odd length hex string", true},
      {"abc", "xor", "hex:zz", "encoding/hex: invalid byte: \"z\"", true},
      {"x", "nope", "", "unknown op: nope", true},
      {"x", "ROT13", "", "unknown op: ROT13", true},
  };
  for (const auto& c : cases) {
    auto r = RunOp(c.in, c.op, c.arg);
    // The ASSERTs leave the whole test on the first wrong outcome kind, since reading a value or
    // error that is not there would be invalid; a wrong text only marks its row and the loop goes
    // on.
    if (c.err) {
      ASSERT_FALSE(r.has_value()) << c.op << " " << c.in;
      EXPECT_EQ(r.error().Text(), c.want) << c.op << " " << c.in;
    } else {
      ASSERT_TRUE(r.has_value()) << c.op << " " << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.op << " " << c.in;
    }
  }
  // The L3M0N row takes its expected text from Vigenere itself, so this literal anchors it. Spaces
  // do not use up key letters: after "Attack" has consumed LMN twice, "at" starts again at L and
  // gives "lf".
  EXPECT_EQ(Text(Vigenere(AsBytes("Attack at dawn!"), "LMN", true)), "Lfglox lf qlia!");
}

TEST(Transforms, RoundTripsLeaveInputUntouched) {
  std::string all;
  // Covers each byte value once, including NUL and bytes above 127, which the letter ciphers must
  // pass through for the round trip to hold.
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  const Bytes before = ToBytes(all);
  // Each pair is an op and its inverse. The caesar shifts add up to 26 (7 + 19), a full turn of
  // the alphabet; rot13, atbash and xor undo themselves.
  const std::pair<const char*, const char*> pairs[][2] = {
      {{"rot13", ""}, {"rot13", ""}},
      {{"atbash", ""}, {"atbash", ""}},
      {{"caesar", "7"}, {"caesar", "19"}},
      {{"vigenere.enc", "Secret"}, {"vigenere.dec", "Secret"}},
      {{"xor", "key!"}, {"xor", "key!"}},
      {{"hex.encode", ""}, {"hex.decode", ""}},
      {{"base64.encode", ""}, {"base64.decode", ""}},
      {{"url.encode", ""}, {"url.decode", ""}},
  };
  for (const auto& p : pairs) {
    Bytes in = before;
    auto once = Apply(in, p[0].first, p[0].second);
    ASSERT_TRUE(once.has_value()) << p[0].first;
    auto twice = Apply(*once, p[1].first, p[1].second);
    ASSERT_TRUE(twice.has_value()) << p[1].first;
    EXPECT_EQ(*twice, before) << p[0].first;
    // Apply received a view or reference of this buffer, so an op working in place would show up
    // here even if the round trip succeeded.
    EXPECT_EQ(in, before);
  }
}

// Outputs[0] is the input itself, followed by one entry for each step that succeeded. Err holds a
// value on success, so has_value() being false means the pipeline failed.
TEST(Pipeline, ReturnsEveryStageAndStopsAtFailure) {
  auto r = ApplyPipeline(AsBytes("hi"), {{"hex.encode", ""}, {"nope", ""}, {"rot13", ""}});
  ASSERT_FALSE(r.Err.has_value());
  EXPECT_EQ(r.Err.error().Text(), "unknown op: nope");
  // Input plus the hex step: the failing step adds no output, and rot13 after it never runs.
  ASSERT_EQ(r.Outputs.size(), 2u);
  EXPECT_EQ(Text(r.Outputs[0]), "hi");
  EXPECT_EQ(Text(r.Outputs[1]), "6869");

  // With no steps the pipeline succeeds and still returns the input as its single output.
  auto none = ApplyPipeline(AsBytes("same"), {});
  ASSERT_TRUE(none.Err.has_value());
  ASSERT_EQ(none.Outputs.size(), 1u);
  EXPECT_EQ(Text(none.Outputs[0]), "same");

  auto chain = ApplyPipeline(AsBytes("Attack"), {{"vigenere.enc", "KEY"}, {"base64.encode", ""},
                                                 {"base64.decode", ""}, {"vigenere.dec", "KEY"}});
  ASSERT_TRUE(chain.Err.has_value());
  // Four steps give five outputs, so the final result is at index 4.
  ASSERT_EQ(chain.Outputs.size(), 5u);
  EXPECT_EQ(Text(chain.Outputs[4]), "Attack");
}

TEST(Pipeline, StepJsonKeys) {
  Json j = Step{"xor", "hex:ff"};
  // The exact string also fixes the key order, Op before Arg, and the capitalised key names.
  EXPECT_EQ(j.dump(), R"({"Op":"xor","Arg":"hex:ff"})");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(j.get<Step>(), (Step{"xor", "hex:ff"}));
}

// Outputs of Python's codecs on random inputs, produced at test time.
std::string RunOracle() {
  std::string cmd = "/usr/bin/python3 " TQ_SOURCE_DIR "/tests/keelmaw/transforms/oracle.py 7";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  // The script's exit status is not looked at; a failed run has to be noticed by the caller,
  // through JSON that does not parse or holds too few rows.
  return out;
}

TEST(Transforms, AgreeWithPythonCodecs) {
  auto parsed = ParseJSON(RunOracle());
  ASSERT_TRUE(parsed.has_value()) << "python oracle did not run";
  // Guards against a short list, with which the loop below would pass having compared little or
  // nothing.
  ASSERT_GE(parsed->size(), 100u);
  for (const auto& c : *parsed) {
    // Raw bytes travel as hex inside the JSON. The tq:: prefix picks the general decoder; plain
    // HexDecode here names the transform under test, called further down.
    Bytes in = tq::HexDecode(c["in"].get<std::string>()).value();
    auto str = [&](const char* k) { return c[k].get<std::string>(); };
    auto bytes = [&](const char* k) { return tq::HexDecode(str(k)).value(); };
    // 40 hex digits, the first 20 input bytes, are enough to identify a row in a failure message.
    const std::string where = str("in").substr(0, 40);
    EXPECT_EQ(Text(Apply(in, "hex.encode", "").value()), str("hex")) << where;
    EXPECT_EQ(Text(Apply(in, "base64.encode", "").value()), str("b64std")) << where;
    EXPECT_EQ(Text(Apply(in, "url.encode", "").value()), str("urlenc")) << where;
    EXPECT_EQ(URLDecode(AsBytes(str("urlenc"))).value(), in) << where;
    EXPECT_EQ(HexDecode(AsBytes(str("hex"))).value(), in) << where;
    // One decoder must accept standard and URL-safe alphabets, with and without padding, and the
    // MIME form.
    for (const char* k : {"b64std", "b64url", "b64rawstd", "b64rawurl", "b64mime"}) {
      auto d = Base64Decode(AsBytes(str(k)));
      ASSERT_TRUE(d.has_value()) << k << " " << where;
      EXPECT_EQ(*d, in) << k << " " << where;
    }
    EXPECT_EQ(InflateZlib(bytes("zlib")).value(), in) << where;
    EXPECT_EQ(InflateGzip(bytes("gzip")).value(), in) << where;
    EXPECT_EQ(InflateRaw(bytes("raw")).value(), in) << where;
    // Checks the reported format name too: a zlib stream must not be claimed by another format
    // during the trial.
    auto autod = TryInflate(bytes("zlib"));
    ASSERT_TRUE(autod.has_value()) << where;
    EXPECT_EQ(autod->second, "zlib");
    EXPECT_EQ(Apply(bytes("gzip"), "inflate", "auto").value(), in);
  }
}

}  // namespace
}  // namespace tq::keelmaw::transforms
