#pragma once
// Gathers what a client's callbacks report on its own threads, and lets the
// test wait for a condition with a deadline.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/deadline.hpp"

namespace tq::testsupport {

class Collector {
 public:
  void AddData(std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    chunks_.emplace_back(bytes);
    cv_.notify_all();
  }
  void AddText(std::string text) {
    std::lock_guard lock(mu_);
    texts_.push_back(std::move(text));
    cv_.notify_all();
  }
  void AddError(std::string text) {
    std::lock_guard lock(mu_);
    errors_.push_back(std::move(text));
    cv_.notify_all();
  }
  void AddClose() {
    std::lock_guard lock(mu_);
    ++closes_;
    cv_.notify_all();
  }

  // Waits until pred (called under the lock) holds; false on time-out.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds within = kDeadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, pred);
  }
  bool WaitForData(std::string_view needle, std::chrono::milliseconds within = kDeadline) {
    return WaitFor([&] { return data_.find(needle) != std::string::npos; }, within);
  }

  std::string Data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  std::vector<std::string> Chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  int Closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }
  // For predicates, which already run under the lock.
  const std::string& DataLocked() const { return data_; }
  const std::vector<std::string>& TextsLocked() const { return texts_; }
  const std::vector<std::string>& ErrorsLocked() const { return errors_; }
  int ClosesLocked() const { return closes_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  std::vector<std::string> chunks_;
  std::vector<std::string> texts_;
  std::vector<std::string> errors_;
  int closes_ = 0;
};

}  // namespace tq::testsupport
