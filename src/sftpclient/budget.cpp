/*
 * Counts the requests in flight across a session's transfers and decides who may send another. A
 * Share joins, takes and gives places under one lock, and joining or leaving also recomputes the
 * receive window. The window callback runs outside that lock but under a second one that keeps
 * announcements in order.
 */
#include "sftpclient/budget.hpp"

#include <algorithm>

namespace tq::sftpclient {

// A READ reply carries its data plus the packet's own fields.
constexpr size_t kReplyOverhead = 64;

Budget::Budget(std::function<void(size_t)> window, size_t limit)
    : limit_(std::max<size_t>(limit, 1)), window_(std::move(window)) {}

size_t Budget::ShareOf(size_t active) const {
  if (active == 0) return kTransferInflight;
  // With a limit of 256, three transfers get 64 each (85 capped), five get 51, and 300 get 1 each;
  // Take still holds them all to the limit together.
  return std::clamp<size_t>(limit_ / active, 1, kTransferInflight);
}

size_t Budget::WindowFor(size_t active) const {
  // One transfer gives 64 x 65600 = 4198400 bytes; from four on it stays at 256 x 65600 =
  // 16793600.
  return std::min(active * kTransferInflight, limit_) * (kRequestSize + kReplyOverhead);
}

Budget::Stats Budget::Snapshot() const {
  std::lock_guard lock(mu_);
  return stats_;
}

void Budget::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  freed_.notify_all();
}

void Budget::Join() {
  {
    std::lock_guard lock(mu_);
    ++stats_.active;
  }
  Announce();
}

void Budget::Leave(size_t held) {
  {
    std::lock_guard lock(mu_);
    --stats_.active;
    stats_.inflight -= held;
  }
  // Both: places came free, and the share of each other transfer grew.
  freed_.notify_all();
  Announce();
}

void Budget::Announce() {
  if (!window_) return;
  // The count is read inside this lock, so a slower thread cannot announce an older value last.
  // The callback must not join or leave a share, which would lock this again.
  std::lock_guard order(windowMu_);
  size_t want;
  {
    std::lock_guard lock(mu_);
    want = WindowFor(stats_.active);
  }
  if (want == announced_) return;
  announced_ = want;
  window_(want);
}

Budget::Share::Share(std::shared_ptr<Budget> b) : b_(std::move(b)) {
  if (!b_) return;
  b_->Join();
  joined_ = true;
}

Budget::Share::~Share() { Leave(); }

void Budget::Share::Leave() {
  if (!joined_) return;
  joined_ = false;
  size_t held;
  {
    std::lock_guard lock(b_->mu_);
    held = held_;
    // Zeroed under the lock, so a reply that comes after leaving finds nothing held and its Give
    // changes nothing; otherwise the place would be counted back twice.
    held_ = 0;
  }
  b_->Leave(held);
}

bool Budget::Share::Take(std::chrono::milliseconds wait) {
  if (!joined_) return false;
  Budget& b = *b_;
  std::unique_lock lock(b.mu_);
  auto free = [&] {
    return held_ < b.ShareOf(b.stats_.active) && b.stats_.inflight < b.limit_;
  };
  if (!free()) {
    // Waiting only makes sense for a transfer with nothing of its own to
    // collect: the others' replies free places.
    if (wait.count() <= 0 || held_ > 0) return false;
    if (!b.freed_.wait_for(lock, wait, [&] { return b.closed_ || free(); })) return false;
  }
  if (b.closed_) return false;
  ++held_;
  ++b.stats_.inflight;
  ++b.stats_.taken;
  b.stats_.peakInflight = std::max(b.stats_.peakInflight, b.stats_.inflight);
  return true;
}

void Budget::Share::Give() {
  {
    std::lock_guard lock(b_->mu_);
    if (held_ == 0) return;
    --held_;
    --b_->stats_.inflight;
  }
  b_->freed_.notify_all();
}

size_t Budget::Share::Held() const {
  if (!b_) return 0;
  std::lock_guard lock(b_->mu_);
  return held_;
}

}  // namespace tq::sftpclient
