#pragma once
// Flow control between one session and the page for the events a peer can
// drive besides terminal output (which has its own window, output_window.hpp):
// IRC events, raw traffic, negotiation and login-script traces, transfer
// progress.
//
// Every event sent is counted by an estimate of its JSON size until the page
// acknowledges it: "session:event:ack" {"sessionID": id, "events": n} says
// that the page has taken in the next n of the session's events, in the order
// they were sent.
//   - Sent: counts an event that has just been emitted (any thread).
//   - Hold: called by a reader thread after handing on what one message or
//     read brought. While more than `high` estimated bytes are
//     unacknowledged it waits until the count falls to `low`, so a flooding
//     IRC or raw peer is read at the page's pace. Threads that serve a call
//     of the page (an echoed message, an upload's progress) never hold.
//   - Debug: a "session:debug" text, which may be lost. It goes at once while
//     the page keeps up and no more than kDebugTextsPerSecond have gone in the
//     last second; otherwise it waits in a queue of at most kMaxQueuedTexts
//     texts (kMaxQueuedTextBytes). A full queue lets its oldest text go, and
//     the page gets "%d debug messages dropped" before the next text it sees.
//     The queue moves on with each acknowledgement and each new text.
//
// Bound per session: in flight to the page, kEventWindowHigh estimated bytes
// plus what one message or read brings (an IRC line's events; a 4 KiB raw
// block) plus the events of page calls running at that moment; queued,
// kMaxQueuedTexts texts.
//
// Contract (as the output window's):
// - Any thread. Hold blocks only the calling reader, never under a lock of
//   the manager; Sent, Debug, Acked and Close never wait for the page. Debug
//   and Acked emit while holding the pacer's own sending lock (texts keep
//   their order); the emit function must not call back into the pacer.
// - Nothing waits before the page's first acknowledgement, and nothing is
//   counted before it: a page (or a test context) that never acknowledges is
//   not held back. A page announces at its start that it acknowledges
//   ("session:event:ack" with an empty session ID and 0 events), or the
//   transport knows it from the page's handshake
//   (uicontext::Context::PageAcknowledges); sessions opened after that are
//   paced from their first event (ExpectAcks).
// - A page that stops acknowledging (reloaded, or gone) is waited for at most
//   `stall`; then the count starts again from zero. Several pages may
//   acknowledge the same events: the count never goes below zero.
// - Close wakes a waiting reader, lets the queue go and ends all waiting and
//   counting for good.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace tq::sessions {

// The events paced by the page's acknowledgement, the one list of them: the
// emit sites use these names, and the page is handed the list (it
// acknowledges exactly these). Terminal output has its own window.
inline constexpr std::string_view kIRCEvent = "session:irc:event";
inline constexpr std::string_view kRawDataEvent = "session:raw:data";
inline constexpr std::string_view kDebugEvent = "session:debug";
inline constexpr std::string_view kSFTPProgressEvent = "session:sftp:progress";
inline constexpr std::array<std::string_view, 4> kPacedEvents{kIRCEvent, kRawDataEvent, kDebugEvent,
                                                              kSFTPProgressEvent};

inline constexpr int64_t kEventWindowHigh = int64_t(128) << 10;
inline constexpr int64_t kEventWindowLow = int64_t(32) << 10;
inline constexpr std::chrono::milliseconds kEventWindowStall{5000};
inline constexpr size_t kMaxQueuedTexts = 512;
inline constexpr size_t kMaxQueuedTextBytes = size_t(64) << 10;
inline constexpr int kDebugTextsPerSecond = 200;
// Events counted at most; more (a page that acknowledges too little) count as a stall.
inline constexpr size_t kMaxCountedEvents = 65536;

// What the page is sent for a payload, roughly: text lengths, key lengths
// and a few bytes per value. Never less than 16.
int64_t EstimateJSONSize(const Json& j);

class EventPacer {
 public:
  using Emit = std::function<void(std::string_view event, Json payload)>;

  struct Limits {
    int64_t high = kEventWindowHigh;
    int64_t low = kEventWindowLow;
    std::chrono::milliseconds stall = kEventWindowStall;
    size_t maxTexts = kMaxQueuedTexts;
    size_t maxTextBytes = kMaxQueuedTextBytes;
    int textsPerSecond = kDebugTextsPerSecond;
    // The rate's clock; tests pass their own.
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  explicit EventPacer(std::string sessionID) : EventPacer(std::move(sessionID), Limits{}) {}
  EventPacer(std::string sessionID, Limits limits);

  void Sent(const Json& payload);
  // True when it went on because of an acknowledgement or without waiting.
  bool Hold();
  void Debug(const Emit& emit, std::string message);
  void Acked(const Emit& emit, int64_t events);
  // The page is known to acknowledge (it said so when it started): pacing
  // starts with the first event, not the first acknowledgement.
  void ExpectAcks();
  void Close();

  int64_t Unacked() const;
  size_t QueuedTexts() const;

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point now() const { return limits_.now ? limits_.now() : Clock::now(); }
  bool laggingLocked() const { return acking_ && unacked_ > limits_.high; }
  void countLocked(int64_t weight, Clock::time_point now);
  void resetLocked(Clock::time_point now);
  // A page that has not acknowledged for `stall` is left behind.
  void checkStallLocked(Clock::time_point now);
  void refillLocked(Clock::time_point now);
  // Sends queued texts while they fit; sendMu_ held.
  void drain(const Emit& emit);

  const std::string id_;
  const Limits limits_;
  std::mutex sendMu_;  // one thread sends texts at a time, so they keep their order
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int64_t> weights_;  // of the events sent and not yet acknowledged, oldest first
  int64_t unacked_ = 0;
  bool acking_ = false;  // the page has acknowledged at least once
  bool closed_ = false;
  Clock::time_point progress_{};  // last acknowledgement, or when counting began
  std::deque<std::string> texts_;
  size_t textBytes_ = 0;
  int64_t dropped_ = 0;
  double tokens_ = 0;
  Clock::time_point refilled_{};
};

}  // namespace tq::sessions
