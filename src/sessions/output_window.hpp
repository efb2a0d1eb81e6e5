#pragma once
// Flow control between one session's output and the page that shows it.
//
// The reader that hands a block of output on calls Sent after emitting it;
// the page acknowledges what its terminal has taken in ("session:data:ack").
// While more than `high` bytes are unacknowledged, Sent waits until the
// count falls to `low`, so a fast source (`cat` of a large file) runs at the
// page's pace instead of queueing without bound in the transport.
//
// Contract:
// - Any thread. Sent blocks only the calling reader, never under a lock of
//   the manager; Acked and Close never block.
// - Nothing waits before the first acknowledgement: a page (or a test
//   context) that never acknowledges is not held back.
// - A page that stops acknowledging (reloaded, or gone) is waited for at most
//   `stall`; then the count starts again from zero.
// - Close wakes a waiting reader and ends all waiting for good.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tq::sessions {

inline constexpr int64_t kOutputWindowHigh = int64_t(8) << 20;
inline constexpr int64_t kOutputWindowLow = int64_t(2) << 20;
inline constexpr std::chrono::milliseconds kOutputWindowStall{5000};

class OutputWindow {
 public:
  explicit OutputWindow(int64_t high = kOutputWindowHigh, int64_t low = kOutputWindowLow,
                        std::chrono::milliseconds stall = kOutputWindowStall)
      : high_(high), low_(low), stall_(stall) {}

  // Counts n bytes handed to the page; waits while too many are unacknowledged.
  // True when it went on because of an acknowledgement or without waiting.
  bool Sent(int64_t n);
  void Acked(int64_t n);
  void Close();
  int64_t Unacked() const;
  // Readers waiting in Sent now.
  int Waiting() const;

 private:
  const int64_t high_, low_;
  const std::chrono::milliseconds stall_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t unacked_ = 0;
  bool acking_ = false;  // the page has acknowledged at least once
  bool closed_ = false;
  int waiting_ = 0;
};

}  // namespace tq::sessions
