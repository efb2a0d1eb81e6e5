/*
 * Adds up the estimated sizes of events the page has yet to acknowledge, and uses that sum to
 * block readers and hold back debug texts. Sent and drain add weights, Acked takes them off from
 * the oldest, and Hold sleeps until enough are gone. Debug and Acked move the text queue through
 * drain, whose rate is a token bucket. mu_ guards the state and is released around emit; where
 * both locks are needed, sendMu_ comes first.
 */
#include "sessions/event_pacer.hpp"

#include <algorithm>

#include "core/format.hpp"

namespace tq::sessions {

namespace {

// Nesting below depth 32 counts as a flat 8, which bounds the recursion. {"a":"bc"} gives 2 for
// the braces, 1+4 for the key and 2+2 for the text: 11, which EstimateJSONSize raises to 16.
int64_t estimate(const Json& j, int depth) {
  switch (j.type()) {
    case Json::value_t::string: return int64_t(j.get_ref<const std::string&>().size()) + 2;
    case Json::value_t::object: {
      int64_t n = 2;
      for (auto it = j.begin(); it != j.end(); ++it) {
        n += int64_t(it.key().size()) + 4;
        n += depth < 32 ? estimate(it.value(), depth + 1) : 8;
      }
      return n;
    }
    case Json::value_t::array: {
      int64_t n = 2;
      for (const auto& v : j) n += 1 + (depth < 32 ? estimate(v, depth + 1) : 8);
      return n;
    }
    default: return 8;
  }
}

}  // namespace

int64_t EstimateJSONSize(const Json& j) { return std::max<int64_t>(16, estimate(j, 0)); }

// tokens_ and refilled_ read limits_, so it must stay declared before them. The bucket starts
// full, which allows an initial burst.
EventPacer::EventPacer(std::string sessionID, Limits limits)
    : id_(std::move(sessionID)), limits_(std::move(limits)), tokens_(limits_.textsPerSecond), refilled_(now()) {}

void EventPacer::resetLocked(Clock::time_point now) {
  weights_.clear();
  unacked_ = 0;
  progress_ = now;
}

void EventPacer::countLocked(int64_t weight, Clock::time_point now) {
  if (closed_ || !acking_) return;
  // Idle time with nothing outstanding must not count towards a stall, so the clock starts at the
  // first event.
  if (weights_.empty()) progress_ = now;
  weights_.push_back(weight);
  unacked_ += weight;
  if (weights_.size() > kMaxCountedEvents) resetLocked(now);
}

void EventPacer::checkStallLocked(Clock::time_point now) {
  if (acking_ && !weights_.empty() && now - progress_ > limits_.stall) resetLocked(now);
}

void EventPacer::refillLocked(Clock::time_point now) {
  const double add = std::chrono::duration<double>(now - refilled_).count() * limits_.textsPerSecond;
  tokens_ = std::min<double>(limits_.textsPerSecond, tokens_ + add);
  refilled_ = now;
}

void EventPacer::Sent(const Json& payload) {
  const int64_t w = EstimateJSONSize(payload);
  std::lock_guard lock(mu_);
  countLocked(w, now());
}

bool EventPacer::Hold() {
  std::unique_lock lock(mu_);
  if (closed_ || !laggingLocked()) return true;
  // With the default limits a reader stops above 131072 and resumes at 32768, so it doesn't flip
  // between the two on each acknowledgement.
  if (cv_.wait_for(lock, limits_.stall, [&] { return closed_ || unacked_ <= limits_.low; })) return true;
  // The page has stopped acknowledging: go on, counting afresh.
  resetLocked(now());
  return false;
}

void EventPacer::Debug(const Emit& emit, std::string message) {
  std::lock_guard send(sendMu_);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    checkStallLocked(now());
    textBytes_ += message.size();
    texts_.push_back(std::move(message));
    // A lone text above the byte limit is kept; only the count limit could remove it.
    while (texts_.size() > limits_.maxTexts || (textBytes_ > limits_.maxTextBytes && texts_.size() > 1)) {
      textBytes_ -= texts_.front().size();
      texts_.pop_front();
      ++dropped_;
    }
  }
  drain(emit);
}

void EventPacer::drain(const Emit& emit) {
  for (;;) {
    Json p = Json::object();
    p["sessionID"] = id_;
    {
      std::lock_guard lock(mu_);
      if (closed_ || texts_.empty() || laggingLocked()) return;
      const auto t = now();
      refillLocked(t);
      if (tokens_ < 1) return;
      tokens_ -= 1;
      // The notice uses up this token and leaves the queue alone; the next round sends the text
      // behind it.
      if (dropped_ > 0) {
        p["message"] = Sprintf("%d debug messages dropped", dropped_);
        dropped_ = 0;
      } else {
        textBytes_ -= texts_.front().size();
        p["message"] = std::move(texts_.front());
        texts_.pop_front();
      }
      // Counted before the emit, or a fast acknowledgement could find nothing to take off.
      countLocked(EstimateJSONSize(p), t);
    }
    emit(kDebugEvent, std::move(p));
  }
}

void EventPacer::Acked(const Emit& emit, int64_t events) {
  if (events <= 0) return;
  bool queued;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    acking_ = true;
    progress_ = now();
    for (; events > 0 && !weights_.empty(); --events) {
      unacked_ -= weights_.front();
      weights_.pop_front();
    }
    if (weights_.empty()) unacked_ = 0;
    queued = !texts_.empty();
  }
  cv_.notify_all();
  if (!queued) return;
  std::lock_guard send(sendMu_);
  drain(emit);
}

void EventPacer::ExpectAcks() {
  std::lock_guard lock(mu_);
  if (!acking_) {
    acking_ = true;
    progress_ = now();
  }
}

// sendMu_ is not taken, so this never waits for an emit; a text already off the queue may still go
// out afterwards.
void EventPacer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    weights_.clear();
    unacked_ = 0;
    std::deque<std::string>().swap(texts_);
    textBytes_ = 0;
    dropped_ = 0;
  }
  cv_.notify_all();
}

int64_t EventPacer::Unacked() const {
  std::lock_guard lock(mu_);
  return unacked_;
}

size_t EventPacer::QueuedTexts() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

}  // namespace tq::sessions
