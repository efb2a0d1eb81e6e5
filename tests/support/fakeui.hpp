#pragma once
// A UI context for tests: records every emitted event, delivers page events
// through the shared EventHub, and can answer prompts by itself. Waits poll
// a condition with a deadline.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/deadline.hpp"
#include "uicontext/context.hpp"

namespace tq::testsupport {

// Polls a condition that no event announces, until it holds or the deadline.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds within = kDeadline) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class FakeUI : public uicontext::Context {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  // Called (outside the fake's lock) for every emitted event; tests use it to
  // answer prompts the moment they are asked.
  using Responder = std::function<void(const std::string& name, const Json& payload)>;

  void Emit(std::string_view event, const Json& payload) override {
    Responder r;
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
      r = responder_;
    }
    cv_.notify_all();
    if (r) r(std::string(event), payload);
  }
  uicontext::Unsubscribe On(std::string event, uicontext::EventHandler handler) override {
    {
      std::lock_guard lock(mu_);
      ++subscriptions_;
    }
    auto off = hub_.On(std::move(event), std::move(handler));
    return [this, off] {
      off();
      std::lock_guard lock(mu_);
      ++unsubscribed_;
    };
  }
  Result<std::string> OpenFileDialog(const uicontext::OpenDialogOptions&) override { return std::string(); }
  Result<std::string> SaveFileDialog(const uicontext::SaveDialogOptions&) override { return std::string(); }
  Result<std::string> ClipboardGetText() override { return std::string(); }
  Status ClipboardSetText(const std::string&) override { return Ok(); }
  Status BrowserOpenURL(const std::string&) override { return Ok(); }
  void Quit() override {}
  bool PageAcknowledges() const override { return pageAcks.load(); }
  // What the page said in its handshake: it acknowledges the paced events.
  std::atomic<bool> pageAcks{false};

  // The page sends an event.
  void Send(std::string_view event, const Json& payload) { hub_.Deliver(event, {payload}); }
  void SendItems(std::string_view event, const std::vector<Json>& items) { hub_.Deliver(event, items); }
  void SetResponder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }

  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Events with this name (and, when given, this session ID).
  std::vector<Event> Named(const std::string& name, const std::string& sessionID = {}) const {
    std::vector<Event> out;
    for (auto& e : Events())
      if (e.name == name && (sessionID.empty() || e.payload.value("sessionID", "") == sessionID)) out.push_back(e);
    return out;
  }
  // The "state" values of the session's "session:state" events, in order.
  std::vector<std::string> States(const std::string& sessionID) const {
    std::vector<std::string> out;
    for (auto& e : Named("session:state", sessionID)) out.push_back(e.payload.value("state", ""));
    return out;
  }
  // Waits until pred(events) holds. pred runs under the fake's lock: it may
  // look at its argument only, not call the fake.
  bool WaitUntil(const std::function<bool(const std::vector<Event>&)>& pred,
                 std::chrono::milliseconds within = kDeadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return pred(events_); });
  }
  bool WaitFor(const std::string& name, const std::string& sessionID = {},
               std::chrono::milliseconds within = kDeadline) const {
    return WaitUntil(
        [&](const std::vector<Event>& evs) {
          for (auto& e : evs)
            if (e.name == name && (sessionID.empty() || e.payload.value("sessionID", "") == sessionID)) return true;
          return false;
        },
        within);
  }
  bool WaitForState(const std::string& sessionID, const std::string& state,
                    std::chrono::milliseconds within = kDeadline) const {
    return WaitUntil(
        [&](const std::vector<Event>& evs) {
          for (auto& e : evs)
            if (e.name == "session:state" && e.payload.value("sessionID", "") == sessionID &&
                e.payload.value("state", "") == state)
              return true;
          return false;
        },
        within);
  }
  // Waits until the session has had n "session:state" events.
  bool WaitStateCount(const std::string& sessionID, size_t n,
                      std::chrono::milliseconds within = kDeadline) const {
    return WaitUntil(
        [&](const std::vector<Event>& evs) {
          size_t k = 0;
          for (auto& e : evs) k += e.name == "session:state" && e.payload.value("sessionID", "") == sessionID;
          return k >= n;
        },
        within);
  }
  int Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  int Unsubscribed() const {
    std::lock_guard lock(mu_);
    return unsubscribed_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  Responder responder_;
  uicontext::EventHub hub_;
  int subscriptions_ = 0;
  int unsubscribed_ = 0;
};

}  // namespace tq::testsupport
