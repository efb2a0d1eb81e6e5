// A UI context for the facade's tests: records every emitted event, answers
// native dialogs from a queue the test fills, and delivers page events through
// the shared EventHub, as the transports do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "uicontext/context.hpp"

namespace tq::servicetest {

struct EmittedEvent {
  std::string name;
  tq::Json payload;
};

class FakeContext : public tq::uicontext::Context {
 public:
  void Emit(std::string_view event, const tq::Json& payload) override {
    {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(event), payload});
    }
    cv_.notify_all();
  }
  tq::uicontext::Unsubscribe On(std::string event, tq::uicontext::EventHandler handler) override {
    return hub_.On(std::move(event), std::move(handler));
  }
  // The page sends an event.
  void Deliver(std::string_view event, const tq::Json& item) { hub_.Deliver(event, {item}); }

  tq::Result<std::string> OpenFileDialog(const tq::uicontext::OpenDialogOptions& o) override {
    std::lock_guard lock(mu_);
    openDialogs_.push_back(o);
    return NextAnswer();
  }
  tq::Result<std::string> SaveFileDialog(const tq::uicontext::SaveDialogOptions& o) override {
    std::lock_guard lock(mu_);
    saveDialogs_.push_back(o);
    return NextAnswer();
  }
  tq::Result<std::string> ClipboardGetText() override { return std::string(); }
  tq::Status ClipboardSetText(const std::string&) override { return tq::Ok(); }
  tq::Status BrowserOpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    return tq::Ok();
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  void Quit() override {
    std::lock_guard lock(mu_);
    ++quits_;
  }

  // The next dialog answers this path ("" is a cancel).
  void AnswerDialog(std::string path) {
    std::lock_guard lock(mu_);
    answers_.push_back(tq::Result<std::string>(std::move(path)));
  }
  // The next dialog fails.
  void FailDialog(std::string text) {
    std::lock_guard lock(mu_);
    answers_.push_back(tq::Result<std::string>(tq::Fail(std::move(text))));
  }

  std::vector<EmittedEvent> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<EmittedEvent> EventsNamed(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<EmittedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  // Waits for the n-th (1-based) event of that name.
  bool WaitEvent(std::string_view name, size_t n, std::chrono::milliseconds timeout, EmittedEvent* out = nullptr) {
    std::unique_lock lock(mu_);
    auto found = [&]() -> const EmittedEvent* {
      size_t seen = 0;
      for (const auto& e : events_) {
        if (e.name == name && ++seen == n) return &e;
      }
      return nullptr;
    };
    if (!cv_.wait_for(lock, timeout, [&] { return found() != nullptr; })) return false;
    if (out) *out = *found();
    return true;
  }
  std::vector<tq::uicontext::OpenDialogOptions> OpenDialogs() const {
    std::lock_guard lock(mu_);
    return openDialogs_;
  }
  std::vector<tq::uicontext::SaveDialogOptions> SaveDialogs() const {
    std::lock_guard lock(mu_);
    return saveDialogs_;
  }
  int Quits() const {
    std::lock_guard lock(mu_);
    return quits_;
  }

 private:
  tq::Result<std::string> NextAnswer() {
    if (answers_.empty()) return std::string();  // nobody answers: a cancel
    auto a = std::move(answers_.front());
    answers_.pop_front();
    return a;
  }

  std::vector<std::string> opened_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EmittedEvent> events_;
  std::deque<tq::Result<std::string>> answers_;
  std::vector<tq::uicontext::OpenDialogOptions> openDialogs_;
  std::vector<tq::uicontext::SaveDialogOptions> saveDialogs_;
  int quits_ = 0;
  tq::uicontext::EventHub hub_;
};

}  // namespace tq::servicetest
