// The declarative header reader and the time text the validators share.
#include <ctime>

#include <fmt/format.h>

#include "keelmaw/scrydle/scrydle.hpp"

namespace tq::keelmaw::scrydle {

// Reads fixed-size headers from a list of field names and types: typeSize gives a width,
// StructSize adds the widths, and Parse decodes the fields in list order without padding.
Result<int64_t> typeSize(const std::string& type) {
  if (type == "u8") return 1;
  if (type == "u16") return 2;
  if (type == "u24") return 3;
  if (type == "u32") return 4;
  if (type == "u64") return 8;
  return Fail("unknown type: " + type);
}

int64_t StructSize(const StructDef& fields) {
  int64_t total = 0;
  for (auto& f : fields) {
    auto w = typeSize(f.second);
    // An unknown type adds nothing here; Parse rejects it when it reaches that field.
    if (w) total += *w;
  }
  return total;
}

Result<std::map<std::string, int64_t>> Parse(ByteView buf, const StructDef& fields, const std::string& byteOrder) {
  if (static_cast<int64_t>(buf.size()) < StructSize(fields)) return Fail("structure parse error");
  const bool big = byteOrder == "big";
  std::map<std::string, int64_t> out;
  size_t pos = 0;
  for (auto& [key, type] : fields) {
    auto w = typeSize(type);
    if (!w) return Fail("structure parse error");
    uint64_t v = 0;
    for (int64_t i = 0; i < *w; ++i) {
      uint64_t b = buf[pos + static_cast<size_t>(i)];
      if (big)
        v = (v << 8) | b;
      else
        v |= b << (8 * i);
    }
    // A u64 with its top bit set comes out negative.
    out[key] = static_cast<int64_t>(v);
    pos += static_cast<size_t>(*w);
  }
  return out;
}

std::string EpochToString(uint32_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  // Uses UTC, so the text does not depend on the machine's time zone.
  gmtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace tq::keelmaw::scrydle
