/*
 * Formats durations and lists as Go prints them. FormatDuration picks the unit from the magnitude,
 * leaves the decimals to Fraction and adds the sign last.
 */
#include "core/duration.hpp"

#include <fmt/format.h>

#include "core/strings.hpp"

namespace tq {
namespace {

// Writes v / 10^prec with trailing fractional zeros dropped.
std::string Fraction(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  std::string out = fmt::format("{}", v / div);
  uint64_t frac = v % div;
  if (frac != 0) {
    // Leading zeros must be kept: 1050 with prec 3 leaves 50, written "050" and trimmed to "05",
    // so the result is "1.05".
    std::string f = fmt::format("{:0{}d}", frac, prec);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating as unsigned also works for the smallest int64_t, whose positive value does not fit
  // the signed type.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) out = fmt::format("{}ns", u);
    else if (u < 1000000) out = Fraction(u, 3) + "\xc2\xb5s";
    else out = Fraction(u, 6) + "ms";
  } else {
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    std::string secs = Fraction(secsNs, 9) + "s";
    if (mins == 0) {
      out = secs;
    } else {
      uint64_t hours = mins / 60;
      mins %= 60;
      // Minutes are written even when zero: 3600 s gives "1h0m0s", and 90.5 s gives "1m30.5s".
      out = (hours ? fmt::format("{}h", hours) : std::string()) + fmt::format("{}m", mins) + secs;
    }
  }
  return neg ? "-" + out : out;
}

std::string FormatList(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

}  // namespace tq
