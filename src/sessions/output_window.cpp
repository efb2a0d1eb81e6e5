/*
 * Keeps one count of unacknowledged bytes under mu_: Sent raises it and may sleep on cv_, Acked
 * lowers it, and Close ends the sleep for good.
 */
#include "sessions/output_window.hpp"

namespace tq::sessions {

bool OutputWindow::Sent(int64_t n) {
  std::unique_lock lock(mu_);
  if (n > 0) unacked_ += n;
  if (closed_ || !acking_ || unacked_ <= high_) return true;
  ++waiting_;
  // With the default limits, a count of 9 MiB sleeps until it is down to 2 MiB, not merely back
  // under 8.
  const bool went = cv_.wait_for(lock, stall_, [&] { return closed_ || unacked_ <= low_; });
  --waiting_;
  if (went) return true;
  // The page has stopped acknowledging: go on, counting afresh.
  unacked_ = 0;
  return false;
}

void OutputWindow::Acked(int64_t n) {
  if (n <= 0) return;
  {
    std::lock_guard lock(mu_);
    acking_ = true;
    // Several pages may acknowledge the same bytes.
    unacked_ = n >= unacked_ ? 0 : unacked_ - n;
  }
  cv_.notify_all();
}

void OutputWindow::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

int64_t OutputWindow::Unacked() const {
  std::lock_guard lock(mu_);
  return unacked_;
}

int OutputWindow::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace tq::sessions
