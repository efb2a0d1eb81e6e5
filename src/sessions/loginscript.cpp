// Login scripts: "send" a line, "wait" for a text in the output, after every
// successful connect of an SSH or Telnet session. Best effort: a failed step
// ends the script with a "session:debug" event and never changes the
// session's state. The values a script sends go only to the session: never
// to a recording's input events nor to a log.
#include <condition_variable>
#include <thread>

#include "core/format.hpp"
#include "sessions/manager.hpp"

namespace tq::sessions {

namespace {

// Upper limit, in bytes, of the output kept for "wait" steps; the oldest bytes go first.
constexpr size_t kLoginBufMax = 16384;
constexpr std::chrono::milliseconds kScriptStartPause{500};
constexpr std::chrono::milliseconds kAfterSendPause{200};
constexpr std::chrono::milliseconds kWaitTick{100};
constexpr std::chrono::seconds kDefaultWait{10};

}  // namespace

// Drops the block when no script has run (null loginDone) or the last one is done. With 16000
// bytes kept and 1000 arriving, the first 616 are erased and 16384 remain.
void Session::offerLoginOutput(std::span<const uint8_t> block) {
  std::lock_guard lock(loginBufMu);
  if (!loginDone || *loginDone) return;
  loginBuf.append(reinterpret_cast<const char*>(block.data()), block.size());
  if (loginBuf.size() > kLoginBufMax) loginBuf.erase(0, loginBuf.size() - kLoginBufMax);
}

// True when the whole pause has passed, false when the stop came. The predicate is constantly
// false, so wait_for's own result cannot tell the two apart and the token decides. A sleep_ given
// in the options replaces the wait entirely.
bool Manager::sleepFor(std::chrono::milliseconds d, std::stop_token stop) const {
  if (sleep_) return sleep_(d, stop);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// Runs fn on a detached thread that Shutdown waits for. The count goes up before the thread
// exists, so Shutdown cannot see zero while one is about to start.
void Manager::startCounted(std::function<void()> fn) {
  {
    std::lock_guard lock(attemptsMu_);
    ++attempts_;
  }
  auto self = shared_from_this();
  try {
    std::thread([self, fn = std::move(fn)]() mutable {
      fn();
      // Releases what fn captured, such as the session, before the thread counts as finished.
      fn = nullptr;
      std::lock_guard lock(self->attemptsMu_);
      if (--self->attempts_ == 0) self->attemptsIdle_.notify_all();
    }).detach();
  } catch (...) {
    // No thread was started, so its count is taken back here; fn does not run and the caller is
    // not told.
    std::lock_guard lock(attemptsMu_);
    if (--attempts_ == 0) attemptsIdle_.notify_all();
  }
}

void Manager::startLoginScript(const std::shared_ptr<Session>& s, std::vector<models::LoginScriptStep> steps) {
  startCounted([self = shared_from_this(), s, steps = std::move(steps)] { self->executeLoginScripts(s, steps); });
}

void Manager::executeLoginScripts(const std::shared_ptr<Session>& s, const std::vector<models::LoginScriptStep>& steps) {
  // This run's own flag. A later run puts its flag in loginDone, and comparing the pointers at the
  // end shows whether the buffer still belongs to this run.
  auto mine = std::make_shared<bool>(false);
  {
    std::lock_guard lock(s->loginBufMu);
    // Text left from an earlier run must not satisfy this script's first "wait".
    s->loginBuf.clear();
    s->loginDone = mine;
  }
  std::stop_token closed;
  {
    std::shared_lock lock(mu_);
    closed = s->attempt.get_token();
  }
  auto debug = [&](std::string message) { s->events->Debug(pacerEmit(), std::move(message)); };
  // The real clock: these pauses are part of what the server sees.
  auto pause = [&](std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, closed, d, [] { return false; });
    return !closed.stop_requested();
  };
  if (pause(kScriptStartPause)) {
    for (size_t i = 0; i < steps.size(); ++i) {
      const auto& step = steps[i];
      const size_t n = i + 1;
      {
        // Checked before each step, so a session that was closed or lost its connection ends the
        // script without a debug event.
        std::shared_lock lock(mu_);
        if (s->closed || s->Info.State != models::kStateConnected) break;
      }
      if (step.Type == "send") {
        std::string line = step.Value + "\n";
        // Not recorded as input: a script's line is often a password.
        auto st = writeToSession(s->id, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()),
                                                                 line.size()),
                                 false);
        if (!st) {
          debug(Sprintf("login script step %d failed to send: %v", n, st.error()));
          break;
        }
        if (!pause(kAfterSendPause)) break;
      } else if (step.Type == "wait") {
        // A timeout of 3 becomes 3000 ms; zero or a negative value becomes the default of 10 s.
        auto timeout = step.Timeout > 0 ? std::chrono::milliseconds(std::chrono::seconds(step.Timeout))
                                        : std::chrono::milliseconds(kDefaultWait);
        if (auto st = waitForOutput(s, step.Value, timeout); !st) {
          if (closed.stop_requested()) break;  // the session is gone: nobody to tell
          debug(Sprintf("login script step %d timed out waiting for %q", n, step.Value));
          break;
        }
      }
    }
  }
  // Reached on success and after each break. Setting the flag under the lock makes
  // offerLoginOutput stop collecting; the buffer is cleared only if no newer run has taken it
  // over.
  std::lock_guard lock(s->loginBufMu);
  *mine = true;
  if (s->loginDone == mine) s->loginBuf.clear();
}

// Polls the buffer that offerLoginOutput fills. A close and a timeout return the same error, so
// the caller looks at its own stop token to tell them apart.
Status Manager::waitForOutput(const std::shared_ptr<Session>& s, const std::string& pattern,
                              std::chrono::milliseconds timeout) {
  if (pattern.empty()) return Ok();
  std::stop_token closed;
  {
    std::shared_lock lock(mu_);
    closed = s->attempt.get_token();
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    {
      std::unique_lock lock(mu);
      // The last tick is cut to the time left: a timeout of 250 ms looks at the buffer after about
      // 100, 200 and 250 ms. The buffer lock is not held while waiting, so output can come in.
      cv.wait_for(lock, closed, std::min<std::chrono::steady_clock::duration>(kWaitTick, deadline - now),
                  [] { return false; });
    }
    if (closed.stop_requested()) break;
    std::lock_guard lock(s->loginBufMu);
    if (auto at = s->loginBuf.find(pattern); at != std::string::npos) {
      // Consumes everything up to the end of the match, so the next "wait" sees only later text.
      // Waiting for "login: " in "login: Password: " leaves "Password: ".
      s->loginBuf.erase(0, at + pattern.size());
      return Ok();
    }
  }
  return Failf("timeout waiting for %q", pattern);
}

}  // namespace tq::sessions
