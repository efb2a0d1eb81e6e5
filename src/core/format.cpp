/*
 * Expands Go-style format strings and builds quoted literals. FormatImpl walks the format, fills a
 * VerbSpec for each directive and hands it with the next argument to FormatOne, which chooses a
 * rendering by argument kind and then by verb. The helpers produce the body, and Pad applies the
 * width last, so width also covers signs, prefixes and quotes. A mismatch between format and
 * arguments shows up as a %! marker in the output, not as a failure.
 */
#include "core/format.hpp"

#include <fmt/format.h>

#include <cmath>

#include "core/strings.hpp"

namespace tq {
namespace {

// Decides what Quote may copy unescaped. Besides control codes it rejects blanks other than the
// plain space, zero-width characters and direction controls, which would be invisible or reorder
// the text. It is a fixed list, so unassigned code points outside it count as printable.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680 || r == 0x202F || r == 0x205F || r == 0x3000) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r > 0x10FFFF) return false;
  return true;
}

// raw starts at the rune and may run past it; width says how many of its bytes belong to the rune.
void AppendQuotedRune(std::string& out, char32_t r, size_t width, std::string_view raw, char quote) {
  // Width 1 tells an undecodable byte from a real U+FFFD in the text, which takes three bytes. A
  // lone 0xFF byte becomes \xff.
  if (r == kRuneError && width == 1) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned char>(raw[0]));
    return;
  }
  // Only the quote in use is escaped, so a double quote inside a single-quoted rune stays plain.
  if (r == char32_t(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(char(r));
    return;
  }
  if (IsPrintableRune(r)) {
    out.append(raw.substr(0, width));
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", unsigned(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", unsigned(r));
  } else {
    out += fmt::format("\\U{:08x}", unsigned(r));
  }
}

// A negative prec means none was given: f and e then use 6 digits, and the other verbs take the
// shortest form.
std::string GoFloat(double f, char verb, int prec) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  switch (verb) {
    case 'f':
    case 'F':
      return fmt::format("{:.{}f}", f, prec < 0 ? 6 : prec);
    case 'e':
      return fmt::format("{:.{}e}", f, prec < 0 ? 6 : prec);
    default: {
      // Zero significant digits makes no sense for g, so it counts as 1.
      if (prec >= 0) return fmt::format("{:.{}g}", f, prec == 0 ? 1 : prec);
      // %v / %g: shortest representation, exponent form outside [1e-4, 1e21).
      double a = std::fabs(f);
      if (a != 0 && (a < 1e-4 || a >= 1e21)) {
        std::string s = fmt::format("{:e}", f);
        // shortest mantissa
        std::string shortest = fmt::format("{}", f);
        if (shortest.find('e') != std::string::npos) {
          // normalise exponent to Go's form e+06 -> e+06 (two digits minimum)
          auto pos = shortest.find('e');
          std::string mant = shortest.substr(0, pos);
          // stoi takes the sign and leading zeros, so "-07" parses to -7 and is written back as
          // e-07.
          int exp = std::stoi(shortest.substr(pos + 1));
          return fmt::format("{}e{}{:02d}", mant, exp < 0 ? '-' : '+', std::abs(exp));
        }
        return s;
      }
      std::string s = fmt::format("{}", f);
      if (s.find('e') != std::string::npos) s = fmt::format("{:f}", f);
      // A whole value rendered as "3.0" is shortened to "3".
      if (s.size() > 2 && s.ends_with(".0")) s.resize(s.size() - 2);
      return s;
    }
  }
}

struct VerbSpec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  // -1 means not given, which for prec differs from an explicit 0.
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Widens but never cuts. The minus flag wins over zero, and zero filling applies to numbers only.
std::string Pad(std::string s, const VerbSpec& sp, bool numeric) {
  if (sp.width < 0) return s;
  // width counts runes
  size_t runes = 0;
  // Relies on DecodeRune setting n to at least 1 for non-empty input, invalid bytes included; a 0
  // would loop forever.
  for (size_t i = 0; i < s.size();) {
    size_t n;
    DecodeRune(std::string_view(s).substr(i), n);
    i += n;
    ++runes;
  }
  if (runes >= size_t(sp.width)) return s;
  size_t fill = size_t(sp.width) - runes;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign and any 0x prefix: "-0x1f" at width 8 has 3 to fill and becomes
    // "-0x0001f".
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    if (s.size() > signLen + 1 && s[signLen] == '0' && (s[signLen + 1] == 'x' || s[signLen + 1] == 'X'))
      signLen += 2;
    return s.substr(0, signLen) + std::string(fill, '0') + s.substr(signLen);
  }
  return std::string(fill, ' ') + s;
}

// For bytes 0a ff: plain gives "0aff", sharp "0x0aff", space "0a ff", and both flags "0x0a 0xff".
std::string HexOf(std::string_view bytes, bool upper, bool sharp, bool space) {
  std::string out;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (space && i) out.push_back(' ');
    if (sharp && (space || i == 0)) out += upper ? "0X" : "0x";
    auto b = static_cast<unsigned char>(bytes[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Takes magnitude and sign apart, so -255 under %x reads "-ff" and not its two's complement.
std::string FormatUnsigned(uint64_t v, bool negative, const VerbSpec& sp) {
  std::string digits;
  switch (sp.verb) {
    case 'x': digits = fmt::format("{:x}", v); break;
    case 'X': digits = fmt::format("{:X}", v); break;
    case 'o': digits = fmt::format("{:o}", v); break;
    case 'b': digits = fmt::format("{:b}", v); break;
    default: digits = fmt::format("{}", v); break;
  }
  std::string out;
  out.reserve(digits.size() + 4);
  if (negative) out.push_back('-');
  else if (sp.plus) out.push_back('+');
  else if (sp.space) out.push_back(' ');
  if (sp.sharp && sp.verb == 'x') out.append("0x");
  if (sp.sharp && sp.verb == 'X') out.append("0X");
  if (sp.sharp && sp.verb == 'o') out.push_back('0');
  // Precision is a minimum digit count, filled between sign or prefix and digits: %.4d of -42
  // gives "-0042".
  if (sp.prec >= 0 && digits.size() < size_t(sp.prec)) out.append(size_t(sp.prec) - digits.size(), '0');
  out.append(digits);
  return out;
}

std::string FormatOne(const detail::FmtArg& a, const VerbSpec& sp, const Error** wrapped) {
  using K = detail::FmtArg::Kind;
  const char v = sp.verb;
  // Marks a verb that does not suit the argument: %d with the string abc gives "%!d(string=abc)".
  auto bad = [&](std::string_view type, std::string_view value) {
    return fmt::format("%!{}({}={})", v, type, value);
  };
  switch (a.kind) {
    case K::Str: {
      // owned holds text rendered by a String() method. If that text is empty, str is empty too,
      // so the choice makes no difference.
      std::string_view s = a.owned.empty() ? a.str : std::string_view(a.owned);
      if (v == 's' || v == 'v') {
        if (sp.prec >= 0 && s.size() > size_t(sp.prec)) s = s.substr(0, sp.prec);
        return Pad(std::string(s), sp, false);
      }
      if (v == 'q') return Pad(Quote(s), sp, false);
      if (v == 'x' || v == 'X') return Pad(HexOf(s, v == 'X', sp.sharp, sp.space), sp, false);
      return bad("string", s);
    }
    case K::Bytes: {
      std::string_view s(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
      if (v == 's') return Pad(std::string(s), sp, false);
      if (v == 'q') return Pad(Quote(s), sp, false);
      if (v == 'x' || v == 'X') return Pad(HexOf(s, v == 'X', sp.sharp, sp.space), sp, false);
      // Bytes 1 and 255 print as "[1 255]".
      if (v == 'v' || v == 'd') {
        std::string out = "[";
        for (size_t i = 0; i < a.bytes.size(); ++i) {
          if (i) out.push_back(' ');
          out += fmt::format("{}", a.bytes[i]);
        }
        out.push_back(']');
        return Pad(out, sp, false);
      }
      return bad("[]uint8", s);
    }
    case K::Bool:
      if (v == 't' || v == 'v') return Pad(a.b ? "true" : "false", sp, false);
      return bad("bool", a.b ? "true" : "false");
    case K::Char:
    case K::Int:
    case K::Uint: {
      bool neg = a.kind != K::Uint && a.i < 0;
      // Negating in unsigned arithmetic avoids the signed overflow that INT64_MIN would cause; its
      // magnitude comes out as 2^63.
      uint64_t mag = a.kind == K::Uint ? a.u : (neg ? uint64_t(0) - uint64_t(a.i) : uint64_t(a.i));
      // Char shares this path, so 'A' under %v or %d prints 65; %c gives the letter.
      if (v == 'd' || v == 'v' || v == 'x' || v == 'X' || v == 'o' || v == 'b')
        return Pad(FormatUnsigned(mag, neg, sp), sp, true);
      if (v == 'c') {
        std::string out;
        AppendRune(out, char32_t(mag));
        return Pad(out, sp, false);
      }
      if (v == 'q') {
        // Encoded and decoded again to obtain the raw bytes and width that AppendQuotedRune needs.
        std::string r;
        AppendRune(r, char32_t(mag));
        std::string out = "'";
        size_t n;
        char32_t rr = DecodeRune(r, n);
        AppendQuotedRune(out, rr, n, r, '\'');
        out += "'";
        return Pad(out, sp, false);
      }
      if (v == 'f' || v == 'g' || v == 'e') return bad("int", fmt::format("{}", neg ? -int64_t(mag) : int64_t(mag)));
      return bad("int", fmt::format("{}", mag));
    }
    case K::Float:
      if (v == 'v' || v == 'g' || v == 'f' || v == 'F' || v == 'e') {
        std::string s = GoFloat(a.f, v, sp.prec);
        if (sp.plus && a.f >= 0) s = "+" + s;
        return Pad(s, sp, true);
      }
      return bad("float64", GoFloat(a.f, 'g', -1));
    case K::Err:
      // The first %w supplies the cause; later ones only print their text. wrapped is null when
      // called through Sprintf. The stored pointer refers to the caller's argument, so it must be
      // used while that argument lives.
      if (v == 'w' && wrapped != nullptr && *wrapped == nullptr) *wrapped = a.err;
      if (v == 'v' || v == 's' || v == 'w') return Pad(a.err->Text(), sp, false);
      if (v == 'q') return Pad(Quote(a.err->Text()), sp, false);
      return bad("error", a.err->Text());
  }
  return {};
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    char32_t r = DecodeRune(s.substr(i), n);
    // Passes the whole remaining tail, from which the helper copies just n bytes.
    AppendQuotedRune(out, r, n, s.substr(i), '"');
    i += n;
  }
  out.push_back('"');
  return out;
}

namespace detail {

// Arguments are consumed strictly left to right, including those taken by a star for width or
// precision.
std::string FormatImpl(std::string_view f, std::span<FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    VerbSpec sp;
    // Flags may come in any order and repeat. A 0 here is a flag, so "%08d" sets zero and then
    // reads width 8.
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    // Leaves dst alone when there are no digits: width stays -1, while the 0 preset after a dot
    // makes "%.f" mean precision 0.
    auto readNum = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        // Only a signed integer sets the value. An argument of another kind, such as a size_t, is
        // still used up but has no effect.
        if (argi < args.size() && args[argi].kind == FmtArg::Kind::Int) dst = int(args[argi].i);
        ++argi;
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n) * 10 + (f[i] - '0');
        ++i;
      }
      if (n >= 0) dst = n;
    };
    readNum(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      readNum(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    // "%%" takes no argument, so it is handled before the missing-argument test.
    if (sp.verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", sp.verb);
      continue;
    }
    out += FormatOne(args[argi++], sp, wrapped);
  }
  // One marker, however many arguments are left over.
  if (argi < args.size()) out += "%!(EXTRA)";
  return out;
}

}  // namespace detail
}  // namespace tq
