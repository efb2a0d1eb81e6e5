/*
 * Keeps a table of event handlers and calls the matching ones with the lock released, so a handler
 * may use the hub itself. Deliver marks its targets as running under the lock, calls them in turn
 * and clears each mark afterwards; an unsubscribe waits on those marks before it removes the
 * entry.
 */
#include "uicontext/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tq::uicontext {

struct EventHub::State {
  struct Entry {
    std::string event;
    // Shared so that a handler that unsubscribes itself stays alive until its call returns, though
    // its entry is already gone.
    std::shared_ptr<EventHandler> handler;
    std::vector<std::thread::id> running;
  };
  std::mutex mu;
  std::condition_variable idle;
  std::map<uint64_t, Entry> handlers;
  uint64_t next = 1;
};

EventHub::EventHub() : state_(std::make_shared<State>()) {}
EventHub::~EventHub() = default;

Unsubscribe EventHub::On(std::string event, EventHandler handler) {
  uint64_t id;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next++;
    state_->handlers.emplace(id, State::Entry{std::move(event), std::make_shared<EventHandler>(std::move(handler)), {}});
  }
  // Held weakly, so an unsubscribe function kept past the hub's life does nothing.
  std::weak_ptr<State> weak = state_;
  return [weak, id] {
    auto st = weak.lock();
    if (!st) return;
    std::unique_lock lock(st->mu);
    auto it = st->handlers.find(id);
    if (it == st->handlers.end()) return;
    // Wait for calls on other threads to end; a handler may unsubscribe itself.
    it->second.event.clear();
    const auto self = std::this_thread::get_id();
    // The caller must hold no lock that the handler needs, or this wait never ends.
    st->idle.wait(lock, [&] {
      for (auto t : it->second.running)
        if (t != self) return false;
      return true;
    });
    st->handlers.erase(it);
  };
}

void EventHub::Deliver(std::string_view event, const std::vector<tq::Json>& items) {
  std::vector<std::pair<uint64_t, std::shared_ptr<EventHandler>>> targets;
  {
    std::lock_guard lock(state_->mu);
    for (auto& [id, e] : state_->handlers) {
      if (e.event == event) {
        // Marked before the first call starts, so an unsubscribe on another thread also waits for
        // handlers still queued here.
        e.running.push_back(std::this_thread::get_id());
        targets.emplace_back(id, e.handler);
      }
    }
  }
  for (auto& [id, h] : targets) {
    try {
      (*h)(items);
    } catch (...) {
      // A listener that throws must not take the transport thread down.
    }
    std::lock_guard lock(state_->mu);
    // Looked up again by id, since the handler may have unsubscribed itself.
    auto it = state_->handlers.find(id);
    if (it != state_->handlers.end()) {
      auto& r = it->second.running;
      if (auto pos = std::find(r.begin(), r.end(), std::this_thread::get_id()); pos != r.end()) r.erase(pos);
    }
    state_->idle.notify_all();
  }
}

}  // namespace tq::uicontext
