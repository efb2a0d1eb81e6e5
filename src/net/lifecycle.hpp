#pragma once
// The life cycle that every protocol client keeps (SSH, SFTP, Telnet, raw
// TCP, the VNC relay, IRC, GitHub):
//
//   - `Close` may be called at any moment, from any thread, any number of
//     times. It never waits for a network reply.
//   - `Close` ends a `Connect` in progress promptly: the attempt carries a
//     stop token through every wait it makes (dialling, proxy exchange, jump
//     hosts, the protocol handshake, authentication, registration), and the
//     close asks it to stop. That `Connect` then fails and leaves nothing
//     open (no socket, no thread, no half-built connection).
//   - A closed client can be connected again; it then reads and writes as a
//     new one does. Nothing of a closed connection (a stop flag, a reader)
//     reaches the next one: each connection has its own generation.
//   - A handler may release the last reference to its client: the client's
//     threads hold it (shared_ptr) and never join themselves.
//   - Handlers are read under the client's lock and called outside it; one
//     that throws is caught on its thread and reported as an error.
//
// `Lifecycle` is the bookkeeping for that: one per client, always used under
// the client's own lock.
#include <cstdint>
#include <stop_token>

#include "core/error.hpp"

namespace tq::net {

class Lifecycle {
 public:
  struct Attempt {
    uint64_t generation = 0;
    std::stop_token stop;
  };

  // Starts a connect attempt: "already connected" while connected,
  // "connect already in progress" while another attempt runs.
  Result<Attempt> Begin() {
    if (connected_) return Fail("already connected");
    if (connecting_) return Fail("connect already in progress");
    connecting_ = true;
    source_ = std::stop_source();
    ++generation_;
    return Attempt{generation_, source_.get_token()};
  }
  // Ends an attempt that reached its server. False when a close came first
  // (or a newer attempt replaced it): the caller then undoes its work and
  // fails.
  bool Commit(const Attempt& a) {
    if (a.generation != generation_ || !connecting_ || a.stop.stop_requested()) return false;
    connecting_ = false;
    connected_ = true;
    return true;
  }
  // Ends a failed attempt.
  void Abandon(const Attempt& a) {
    if (a.generation == generation_) connecting_ = false;
  }

  struct Closing {
    bool wasConnected = false;
    // The stop source of an attempt in progress: request_stop() it after the
    // owner's lock is released (its callbacks may wake blocked waits).
    std::stop_source attempt{std::nostopstate};
  };
  // Marks the client closed. A running attempt is stopped (by the caller,
  // through the returned source) and will fail at Commit.
  Closing Close() {
    Closing c;
    c.wasConnected = connected_;
    connected_ = false;
    if (connecting_) {
      c.attempt = source_;
      connecting_ = false;
      ++generation_;  // a late Commit of the stopped attempt fails
    }
    return c;
  }
  // Ends a live connection that broke by itself (its reader saw the end).
  // False when that connection is no longer the live one.
  bool Drop(uint64_t generation) {
    if (generation != generation_ || !connected_) return false;
    connected_ = false;
    return true;
  }

  bool Connected() const { return connected_; }
  bool Connecting() const { return connecting_; }
  // The generation of the newest attempt: a connection of an older one is
  // stale.
  uint64_t Generation() const { return generation_; }
  bool IsLive(uint64_t generation) const { return connected_ && generation == generation_; }

 private:
  bool connected_ = false;
  bool connecting_ = false;
  uint64_t generation_ = 0;
  std::stop_source source_{std::nostopstate};
};

// Calls a handler at its thread's edge: an exception it throws becomes an
// error for `report` (which may be empty) instead of ending the process.
template <class F, class R>
void CallGuarded(const char* what, F&& fn, R&& report) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    try {
      report(Error(std::string(what) + " failed: " + e.what()));
    } catch (...) {
    }
  } catch (...) {
    try {
      report(Error(std::string(what) + " failed: unknown exception"));
    } catch (...) {
    }
  }
}

}  // namespace tq::net
