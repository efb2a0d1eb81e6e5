#pragma once
// An instant with the zone offset it was taken in. Unlike std::chrono's
// clocks it reaches back to year 1, whose first second is the zero instant.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tq {

class Time {
 public:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;
  static Time FromUnix(int64_t sec, int32_t nsec = 0, int32_t offset = 0);
  static Time FromUnixMilli(int64_t ms);
  static Time Now();     // local zone
  static Time NowUTC();

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return sec_ * 1000000000LL + nsec_; }
  int32_t Offset() const { return offset_; }

  Time UTC() const { return FromUnix(sec_, nsec_, 0); }
  Time Local() const;  // same instant, in the local zone
  Time Truncate() const { return FromUnix(sec_, 0, offset_); }  // to the whole second
  Time AddNanos(int64_t ns) const;
  Time AddSeconds(int64_t s) const { return FromUnix(sec_ + s, nsec_, offset_); }

  // RFC 3339 to the whole second ("2006-01-02T15:04:05Z07:00").
  std::string RFC3339() const;
  // RFC 3339 with as many fractional digits as needed, none when zero.
  std::string RFC3339Nano() const;
  // Parses RFC 3339 (with or without a fraction, "Z" or "+hh:mm").
  static Result<Time> Parse(std::string_view text);

  // Instants compare by the point in time, not by zone.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (a.sec_ != b.sec_) return a.sec_ <=> b.sec_;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC
};

// Local zone offset in seconds east of UTC at the given Unix second.
int32_t LocalOffsetAt(int64_t unixSec);

}  // namespace tq
