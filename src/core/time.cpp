/*
 * Converts between Unix seconds with a zone offset and RFC 3339 text, doing the calendar
 * arithmetic itself. Factories and arithmetic go through FromUnix, which keeps the nanoseconds in
 * 0 to 999999999; comparison relies on that single form. The seconds count in UTC, so the offset
 * is added when formatting and subtracted when parsing. The system's zone rules are consulted just
 * for the local offset.
 */
#include "core/time.hpp"

#include <fmt/format.h>

#include <ctime>

#include "core/format.hpp"

namespace tq {
namespace {

// Howard Hinnant's civil-date algorithms, valid far beyond year 1.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day falls last. 1970-01-01 becomes year 1969
  // with era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Undoes DaysFromCivil: day 0 becomes 719468, then era 4 and doe 135080, from which yoe 369 and
  // doy 306 lead back to 1 January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division rounds towards zero; this rounds down, so second -1 falls on day -1 at second 86399
// instead of on day 0 at a negative time.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string Format(const Time& t, bool nanos) {
  int64_t local = t.Unix() + t.Offset();
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, mo, d, secs / 3600, (secs / 60) % 60,
                                secs % 60);
  if (nanos && t.Nanos() != 0) {
    // Padding to nine digits before dropping zeros keeps the place value: 50000000 ns becomes .05.
    std::string frac = fmt::format("{:09d}", t.Nanos());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.Offset() == 0) {
    out += "Z";
  } else {
    int off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first, so -19800 prints as -05:30; dividing the negative value would
    // put a minus in both parts.
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int32_t nsec, int32_t offset) {
  Time t;
  // normalise nanoseconds into [0, 1e9)
  sec += nsec / 1000000000;
  // The remainder keeps the sign, so -1 ns is still negative here and becomes 999999999 of the
  // previous second.
  nsec %= 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset;
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  // -1500 ms floors to -2 s with 500 ms left, so the nanosecond part is not negative and fits 32
  // bits.
  return FromUnix(FloorDiv(ms, 1000), int32_t((ms - FloorDiv(ms, 1000) * 1000) * 1000000), 0);
}

int32_t LocalOffsetAt(int64_t unixSec) {
  time_t tt = static_cast<time_t>(unixSec);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  int64_t sec = FloorDiv(ns, 1000000000);
  return FromUnix(sec, int32_t(ns - sec * 1000000000), LocalOffsetAt(sec));
}

Time Time::NowUTC() { return Now().UTC(); }

Time Time::Local() const { return FromUnix(sec_, nsec_, LocalOffsetAt(sec_)); }

Time Time::AddNanos(int64_t ns) const {
  int64_t s = FloorDiv(ns, 1000000000);
  // Both parts are below one billion, so their sum fits int32_t; FromUnix carries the extra
  // second.
  return FromUnix(sec_ + s, int32_t(nsec_ + (ns - s * 1000000000)), offset_);
}

std::string Time::RFC3339() const { return Format(*this, false); }
std::string Time::RFC3339Nano() const { return Format(*this, true); }

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&]() { return Failf("parsing time %q: not RFC 3339", s); };
  // Reads exactly len digits after checking the range, and leaves out untouched unless it
  // succeeds.
  auto num = [&](size_t pos, size_t len, int64_t& out) {
    if (pos + len > s.size()) return false;
    int64_t v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int64_t y, mo, d, h, mi, se;
  // The shortest form is 19 characters plus a zone letter, so the size test makes these fixed
  // positions readable.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, se))
    return bad();
  // Second 60 is let through as a leap second; the sum below turns it into second 0 of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are skipped, which truncates instead of overflowing nsec; shorter
      // fractions are padded below, so .5 gives 500000000.
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; digits < 9; ++digits) nsec *= 10;
  }
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int64_t oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om)) return bad();
    if (oh > 23 || om > 59) return bad();
    offset = int32_t((oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1));
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  int64_t days = DaysFromCivil(y, unsigned(mo), unsigned(d));
  // Subtracting the offset reaches UTC: 12:00+02:00 is 10:00Z. The offset itself is kept for
  // printing.
  int64_t unix = days * 86400 + h * 3600 + mi * 60 + se - offset;
  return FromUnix(unix, int32_t(nsec), offset);
}

}  // namespace tq
