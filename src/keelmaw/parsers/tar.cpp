// TAR: the 512-byte headers, skipping each entry's data, up to the first zero
// block. Checksums are not checked and GNU or PAX long names are not applied.
#include <algorithm>

#include "core/strings.hpp"
#include "keelmaw/parsers/internal.hpp"

namespace tq::keelmaw::parsers {
using namespace detail;

namespace {
// Counts headers, not 512-byte blocks: the data an entry skips over does not use it up.
constexpr int kMaxTarBlocks = 10000;

// A text field: its bytes without trailing zero bytes and blanks.
std::string Trimmed(std::span<const uint8_t> b) {
  // Only the tail is cut: "ab" followed by zero bytes gives "ab", while a zero byte between other
  // characters stays in the string.
  size_t n = b.size();
  while (n > 0 && (b[n - 1] == 0 || b[n - 1] == ' ')) --n;
  return std::string(b.begin(), b.begin() + n);
}
}  // namespace

namespace detail {

// Reads a number field in base 8 after dropping the zero bytes and blanks around it, so "0000644"
// gives 420. An empty field, a character outside 0 to 7 or a value beyond int64_t gives 0, which a
// caller cannot tell from a stored zero.
int64_t octal(std::span<const uint8_t> field) {
  std::string_view s(reinterpret_cast<const char*>(field.data()), field.size());
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  s = TrimSpace(s);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return 0;
    // A v of up to 2^60 passes, so v * 8 + 7 reaches at most 2^63 + 7 and cannot wrap. The exact
    // signed limits are tested after the loop.
    if (v > (uint64_t(1) << 63) >> 3) return 0;
    v = v * 8 + uint64_t(c - '0');
  }
  if (neg) {
    // INT64_MIN has the magnitude 2^63, one more than INT64_MAX, so that value is let through and
    // negated in unsigned arithmetic.
    if (v > uint64_t(1) << 63) return 0;
    return int64_t(0 - v);
  }
  if (v > uint64_t(INT64_MAX)) return 0;
  return int64_t(v);
}

std::string tarType(uint8_t flag) {
  switch (flag) {
    // A zero byte is the older mark of a regular file, so it shares the result of '0'.
    case 0:
    case '0': return "file";
    case '1': return "hardlink";
    case '2': return "symlink";
    case '3': return "char-device";
    case '4': return "block-device";
    case '5': return "directory";
    case '6': return "fifo";
    case '7': return "contiguous";
    case 'K': return "gnu-longlink";
    case 'L': return "gnu-longname";
    case 'g': return "pax-global";
    case 'x': return "pax-header";
    default: return "type-" + Sprintf("%q", char(flag));
  }
}

std::string tarTime(int64_t t) {
  // octal also gives 0 for a blank or malformed field, so zero is shown bare and not as a date in
  // 1970.
  if (t == 0) return "0";
  return Sprintf("%d (%s)", t, UTCTime(t));
}

}  // namespace detail

ParseResult ParseTAR(const Document& doc) {
  Ctx ctx(doc);
  const int64_t size = ctx.r.Size();
  // The length is only known after the walk and is set from p at the end.
  Field root = ctx.Node("TAR", "container", 0, 0, "");
  int64_t p = 0;
  // In a file shorter than 512 bytes size - 512 is negative, so the loop never starts.
  for (int n = 0; n < kMaxTarBlocks && p <= size - 512 && !ctx.Full(); ++n) {
    auto bv = ctx.r.Range(p, 512);
    if (!bv || bv->size() < 512) break;
    const std::span<const uint8_t> b(*bv);
    if (std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; })) {
      ctx.Add(root, "end_of_archive", "bytes", p, 512, "zero block");
      p += 512;
      break;
    }
    const std::string nameField = Trimmed(b.subspan(0, 100));
    const std::string prefix = Trimmed(b.subspan(345, 155));
    // A long path is stored in two parts: prefix "usr/share" and name "a.txt" give
    // "usr/share/a.txt".
    const std::string name = prefix.empty() ? nameField : prefix + "/" + nameField;
    const int64_t z = octal(b.subspan(124, 12));
    const uint8_t flag = b[156];
    int64_t span = 512;
    // Data is padded to whole blocks: a size of 1 gives 1024 with the header, and 513 gives 1536.
    // A size of zero or below leaves the header alone, so p still moves on by 512.
    if (z > 0) span = SatAdd(512, SatAdd(z, 511) / 512 * 512);

    Field e = ctx.Node(name, "entry", p, span, Sprintf("%s size=%d", tarType(flag), z));
    ctx.Add(e, "name", "asciiz", p, 100, nameField);
    ctx.Add(e, "mode", "octal", p + 100, 8, Sprintf("0%o", octal(b.subspan(100, 8))));
    ctx.Add(e, "uid", "octal", p + 108, 8, Sprintf("%d", octal(b.subspan(108, 8))));
    ctx.Add(e, "gid", "octal", p + 116, 8, Sprintf("%d", octal(b.subspan(116, 8))));
    ctx.Add(e, "size", "octal", p + 124, 12, Sprintf("%d", z));
    ctx.Add(e, "mtime", "octal", p + 136, 12, tarTime(octal(b.subspan(136, 12))));
    ctx.Add(e, "typeflag", "u8", p + 156, 1, tarType(flag));
    ctx.Add(e, "magic", "ascii", p + 257, 8, Trimmed(b.subspan(257, 8)));
    ctx.Add(e, "uname", "asciiz", p + 265, 32, Trimmed(b.subspan(265, 32)));
    ctx.Add(e, "gname", "asciiz", p + 297, 32, Trimmed(b.subspan(297, 32)));
    if (!prefix.empty()) ctx.Add(e, "prefix", "asciiz", p + 345, 155, prefix);
    root.Children.push_back(std::move(e));
    p = SatAdd(p, span);
  }
  if (root.Children.empty()) return NoTree(Error("no tar entries"));
  root.Length = p;
  return Finish(ctx, Tree(std::move(root)));
}

}  // namespace tq::keelmaw::parsers
