#pragma once
// A connector for registry tests: each attempt makes a FakeClient and runs
// the test's script for it (by default: wait at the gate, then attach). The
// gate lets a test hold attempts on their connect threads while it closes,
// reconnects or shuts down; a held attempt also ends when the session closes.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "sessions/connector.hpp"
#include "support/deadline.hpp"

namespace tq::testsupport {

class FakeClient : public sessions::SessionClient {
 public:
  Status Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu);
    written.append(AsText(data));
    return Ok();
  }
  Status Resize(int64_t cols, int64_t rows) override {
    std::lock_guard lock(mu);
    resizes.emplace_back(cols, rows);
    return Ok();
  }
  void Close() override {
    std::function<void()> notice;
    {
      std::lock_guard lock(mu);
      ++closes;
      notice = closeNotice;
    }
    // A real client tells its owner when it closes; the registry must then
    // find the session closed and do nothing.
    if (notice) notice();
  }
  int Closes() {
    std::lock_guard lock(mu);
    return closes;
  }
  std::mutex mu;
  std::string written;
  std::vector<std::pair<int64_t, int64_t>> resizes;
  int closes = 0;
  std::function<void()> closeNotice;
  // The sinks the connector was given.
  std::function<void(std::span<const uint8_t>)> output;
  std::function<void(const Error&)> error;
  std::function<void()> closed;
};

class TestConnector : public sessions::Connector {
 public:
  using Script = std::function<Status(sessions::ConnectContext&, const std::shared_ptr<FakeClient>&)>;

  Status Connect(sessions::ConnectContext& ctx) const override {
    auto client = std::make_shared<FakeClient>();
    client->output = ctx.OutputSink();
    client->error = ctx.ErrorSink();
    client->closed = ctx.CloseSink();
    client->closeNotice = client->closed;
    Script script;
    {
      std::lock_guard lock(mu_);
      made_.push_back(client);
      sessionIDs_.push_back(ctx.SessionID());
      if (ctx.Profile()) profileNames_.push_back(ctx.Profile()->DisplayName);
      script = script_;
    }
    cv_.notify_all();
    if (script) return script(ctx, client);
    if (!WaitGate(ctx)) {
      // The session was closed while we waited: what we made is ours to close.
      client->Close();
      return Fail("stopped");
    }
    return ctx.Attach(sessions::Slot::SSH, client);
  }

  // Attempts wait at the gate while it is held.
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }
  // True when released, false when the attempt's session was closed.
  bool WaitGate(sessions::ConnectContext& ctx) const {
    auto stop = ctx.StopToken();
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return !held_; });
    return !stop.stop_requested();
  }
  bool WaitAttempts(size_t n, std::chrono::milliseconds within = kDeadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return made_.size() >= n; });
  }
  std::vector<std::shared_ptr<FakeClient>> Made() const {
    std::lock_guard lock(mu_);
    return made_;
  }
  std::vector<std::string> ProfileNames() const {
    std::lock_guard lock(mu_);
    return profileNames_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool held_ = false;
  Script script_;
  mutable std::vector<std::shared_ptr<FakeClient>> made_;
  mutable std::vector<std::string> sessionIDs_;
  mutable std::vector<std::string> profileNames_;
};

}  // namespace tq::testsupport
