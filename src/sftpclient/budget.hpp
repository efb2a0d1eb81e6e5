#pragma once
// The requests in flight of one SFTP session, shared by its transfers.
//
// Every transfer (a download's reader, an upload's writer) joins the budget
// while it is open and takes one place per READ or WRITE it has sent and not
// yet settled: a read until its reply was used, a write until its reply came.
// With N transfers open, each may hold at most Share(N) = min(kTransferInflight,
// kClientInflight / N) places (at least one), and all together never more
// than kClientInflight. A transfer that joins while the others hold every
// place waits for the first one they give back (they give back as replies
// come, so none is starved); one that ends or fails gives back what it held.
//
// The receive window the session's channel grants grows with the places in
// use (min(N x kTransferInflight, kClientInflight) requests of kRequestSize)
// and falls back when transfers end, so N downloads are not queued behind one
// transfer's window. At most kClientInflight x kRequestSize bytes (16 MiB) of
// replies are on the way or waiting per session.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace tq::sftpclient {

inline constexpr size_t kRequestSize = 65536;
inline constexpr size_t kTransferInflight = 64;
inline constexpr size_t kClientInflight = 256;

class Budget : public std::enable_shared_from_this<Budget> {
 public:
  struct Stats {
    size_t active = 0;        // transfers joined
    size_t inflight = 0;      // places held
    size_t peakInflight = 0;  // most places ever held at once
    uint64_t taken = 0;       // places ever taken
  };

  // `window` hears the receive window the places in use call for (bytes),
  // whenever that changes; it is called outside the budget's lock.
  explicit Budget(std::function<void(size_t)> window = {}, size_t limit = kClientInflight);

  // One transfer's part; joins when made, leaves (giving back all it holds)
  // when destroyed. Thread-safe: a writer's places come back on the thread
  // that reads replies.
  class Share {
   public:
    explicit Share(std::shared_ptr<Budget> b);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // Takes a place if this transfer is below its share and the session
    // below its limit. A transfer holding nothing waits up to `wait` for a
    // place to come free; false when none did or the budget was closed.
    bool Take(std::chrono::milliseconds wait = {});
    void Give();
    size_t Held() const;
    // Leaves early (as the destructor would).
    void Leave();

   private:
    std::shared_ptr<Budget> b_;
    size_t held_ = 0;  // guarded by the budget's lock
    bool joined_ = false;
  };

  size_t ShareOf(size_t active) const;
  size_t Limit() const { return limit_; }
  Stats Snapshot() const;
  // Wakes every waiting Take, which then fails; later Takes fail at once.
  void Close();

 private:
  void Join();
  void Leave(size_t held);
  void Announce();
  size_t WindowFor(size_t active) const;

  const size_t limit_;
  std::function<void(size_t)> window_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  Stats stats_;
  bool closed_ = false;
  std::mutex windowMu_;  // one announcement at a time, so the last one wins
  size_t announced_ = 0;
};

}  // namespace tq::sftpclient
