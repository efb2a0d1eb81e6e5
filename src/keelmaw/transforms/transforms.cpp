/*
 * Turns byte buffers into new ones through named operations: ciphers, hex, base64 and URL codecs,
 * and decompression. ApplyPipeline runs a list of steps, handing each one's output to the next
 * through Apply, which picks the operation by its name. Apply leaves its input untouched and
 * reports bad data or an unknown name as an error. Size limits belong to the pipeline, which
 * checks a predicted size before a step and the real size after it; a direct call to Apply skips
 * both checks.
 */
#include "keelmaw/transforms/transforms.hpp"

#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::keelmaw::transforms {

namespace {

// Returns -1 for a byte that is no hex digit; callers test for that before they shift and combine
// the values.
int HexVal(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Pairs of hex digits of either case.
Result<Bytes> DecodeHexPairs(std::span<const uint8_t> s) {
  // Digits are checked before the length, so "abz" reports the z and not its odd length.
  for (uint8_t c : s) {
    if (HexVal(c) < 0) return Failf("encoding/hex: invalid byte: %q", std::string(1, char(c)));
  }
  if (s.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(HexVal(s[2 * i]) << 4 | HexVal(s[2 * i + 1]));
  return out;
}

bool IsUpper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(uint8_t c) { return c >= 'a' && c <= 'z'; }

// The double modulo brings negative shifts into 0..25: -3 becomes 23, which turns 'A' into 'X'.
// Case is kept, and bytes other than ASCII letters pass through.
uint8_t Shift(uint8_t c, int by) {
  by = ((by % 26) + 26) % 26;
  if (IsUpper(c)) return uint8_t('A' + (c - 'A' + by) % 26);
  if (IsLower(c)) return uint8_t('a' + (c - 'a' + by) % 26);
  return c;
}

Bytes Caesar(std::span<const uint8_t> in, int by) {
  Bytes out(in.begin(), in.end());
  for (auto& c : out) c = Shift(c, by);
  return out;
}

// The decimal digits of the argument read as one number, modulo 26.
int CaesarShift(std::string_view arg) {
  if (arg.empty()) return 13;
  int v = 0;
  // Reducing at each digit keeps v small however long the argument is: "29" goes 2, then 29 % 26 =
  // 3. Other characters are skipped, and an argument without digits gives 0.
  for (char c : arg) {
    if (c >= '0' && c <= '9') v = (v * 10 + (c - '0')) % 26;
  }
  return v;
}

// A key that is returned has at least one byte, which the modulo in Apply relies on. "hex:0aff"
// gives the bytes 0A FF, while a bare "hex:" is taken as four literal characters.
Result<Bytes> XorKey(std::string_view arg) {
  if (arg.empty()) return Fail("empty key");
  if (arg.size() > 4 && arg.starts_with("hex:")) return DecodeHexPairs(AsBytes(arg.substr(4)));
  return ToBytes(arg);
}

}  // namespace

void to_json(Json& j, const Step& s) { j = Json{{"Op", s.Op}, {"Arg", s.Arg}}; }
void from_json(const Json& j, Step& s) {
  ReadField(j, "Op", s.Op);
  ReadField(j, "Arg", s.Arg);
}

// Drops common separators first, so "de:ad, be ef" decodes to four bytes.
Result<Bytes> HexDecode(std::span<const uint8_t> data) {
  Bytes kept;
  kept.reserve(data.size());
  for (uint8_t c : data) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == ',' || c == ':') continue;
    kept.push_back(c);
  }
  return DecodeHexPairs(kept);
}

Result<Bytes> Base64Decode(std::span<const uint8_t> data) {
  std::string_view text = TrimSpace(AsText(data));
  // The first form that accepts the text wins, so padded and unpadded input in either alphabet
  // needs no hint from the caller.
  for (B64 form : {B64::Std, B64::URL, B64::RawStd, B64::RawURL}) {
    if (auto r = tq::Base64Decode(text, form)) return std::move(*r);
  }
  return Fail("not valid base64");
}

Result<Bytes> URLDecode(std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    uint8_t c = data[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside the input; the test adds to i because subtracting from a small
      // size would wrap.
      if (!(i + 2 < data.size()) || HexVal(data[i + 1]) < 0 || HexVal(data[i + 2]) < 0) {
        // The message quotes the escape as far as it exists, so input ending in "%4" shows just
        // those two characters.
        size_t n = std::min<size_t>(3, data.size() - i);
        return Failf("invalid URL escape %q", std::string(AsText(data.subspan(i, n))));
      }
      out.push_back(uint8_t(HexVal(data[i + 1]) << 4 | HexVal(data[i + 2])));
      // The loop's own increment steps over the third byte of the escape.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Writes a space as '+', which URLDecode reverses, and escapes a literal plus as %2B so the two
// stay distinct.
std::string URLEncode(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size());
  for (uint8_t c : data) {
    if (IsUpper(c) || IsLower(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Key letters of either case become shifts 0 to 25, and other key characters are ignored. The key
// advances only on letters of the input: with key "bc", "A-A" encrypts to "B-C".
Bytes Vigenere(std::span<const uint8_t> input, std::string_view key, bool encrypt) {
  std::vector<int> shifts;
  for (char k : key) {
    uint8_t c = uint8_t(k);
    if (IsUpper(c)) shifts.push_back(c - 'A');
    if (IsLower(c)) shifts.push_back(c - 'a');
  }
  Bytes out(input.begin(), input.end());
  // A key without letters returns the input unchanged; going on would take a modulo by zero.
  if (shifts.empty()) return out;
  size_t pos = 0;
  for (auto& c : out) {
    if (!IsUpper(c) && !IsLower(c)) continue;
    int s = shifts[pos % shifts.size()];
    c = Shift(c, encrypt ? s : -s);
    ++pos;
  }
  return out;
}

Result<Bytes> Apply(std::span<const uint8_t> in, std::string_view op, std::string_view arg) {
  if (op == "xor") {
    auto key = XorKey(arg);
    if (!key) return Fail(std::move(key.error()));
    Bytes out(in.begin(), in.end());
    // The key repeats over the input, and running the step again with the same key restores the
    // original.
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= (*key)[i % key->size()];
    return out;
  }
  if (op == "rot13") return Caesar(in, 13);
  if (op == "atbash") {
    Bytes out(in.begin(), in.end());
    for (auto& c : out) {
      // Mirrors the alphabet, 'C' to 'X' and back, so the step is its own inverse.
      if (IsUpper(c)) c = uint8_t('Z' - (c - 'A'));
      else if (IsLower(c)) c = uint8_t('z' - (c - 'a'));
    }
    return out;
  }
  if (op == "caesar") return Caesar(in, CaesarShift(arg));
  if (op == "inflate") {
    if (arg == "raw") return InflateRaw(in);
    if (arg == "gzip") return InflateGzip(in);
    if (arg == "zlib") return InflateZlib(in);
    // Any other argument, the empty one included, tries all three formats; the name of the one
    // that matched is dropped.
    auto r = TryInflate(in);
    if (!r) return Fail(std::move(r.error()));
    return std::move(r->first);
  }
  if (op == "url.decode") return URLDecode(in);
  if (op == "url.encode") return ToBytes(URLEncode(in));
  if (op == "hex.decode") return HexDecode(in);
  if (op == "hex.encode") return ToBytes(HexEncode(in));
  if (op == "vigenere.enc") return Vigenere(in, arg, true);
  if (op == "vigenere.dec") return Vigenere(in, arg, false);
  if (op == "base64.decode") return Base64Decode(in);
  if (op == "base64.encode") return ToBytes(Base64Encode(in, B64::Std));
  return Fail("unknown op: " + std::string(op));
}

namespace {

// The most bytes a step can produce from n input bytes, known before running
// it; a decompressor's output is capped by the inflater and checked after.
size_t WorstOutput(std::string_view op, size_t n) {
  if (op == "url.encode") return n > SIZE_MAX / 3 ? SIZE_MAX : n * 3;
  if (op == "hex.encode") return n > SIZE_MAX / 2 ? SIZE_MAX : n * 2;
  // Never too low, but 4 too high when n is a multiple of 3: 4 bytes give exactly 8, while 3 give
  // 4 and are counted as 8.
  if (op == "base64.encode") return n / 3 * 4 + 4;
  if (op == "inflate") return 0;  // checked after the step
  return n;
}

}  // namespace

// Outputs[0] is a copy of the input and Outputs[i + 1] the result of step i. On an error Err is
// set and the outputs made so far stay in place.
PipelineResult ApplyPipeline(std::span<const uint8_t> input, const std::vector<Step>& steps) {
  PipelineResult r;
  r.Outputs.emplace_back(input.begin(), input.end());
  if (steps.size() > kMaxPipelineSteps) {
    r.Err = Failf("pipeline has %d steps, the limit is %d", steps.size(), kMaxPipelineSteps);
    return r;
  }
  // Every intermediate output is kept for the caller, so the budget covers
  // all of them, not only the step that runs.
  size_t held = input.size();
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // The min keeps the subtraction from wrapping when the input alone exceeds the limit; the room
    // left is then 0.
    if (WorstOutput(s.Op, r.Outputs.back().size()) > kMaxPipelineOutput - std::min(held, kMaxPipelineOutput)) {
      r.Err = Failf("step %d: pipeline output exceeds %d MiB", i + 1, kMaxPipelineOutput >> 20);
      return r;
    }
    auto out = Apply(r.Outputs.back(), s.Op, s.Arg);
    if (!out) {
      r.Err = Fail(std::move(out.error()));
      return r;
    }
    // This is the check that counts for inflate, whose predicted size is 0.
    if (out->size() > kMaxPipelineOutput - std::min(held, kMaxPipelineOutput)) {
      r.Err = Failf("step %d: pipeline output exceeds %d MiB", i + 1, kMaxPipelineOutput >> 20);
      return r;
    }
    held += out->size();
    r.Outputs.push_back(std::move(*out));
  }
  return r;
}

}  // namespace tq::keelmaw::transforms
