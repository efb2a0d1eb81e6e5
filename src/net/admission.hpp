#pragma once
// Admission of accepted connections that have not yet shown they are wanted
// (a page's token, the relay's secret path, a forward's channel). A listener
// keeps accepting whatever comes, so nobody waits in the kernel's backlog
// behind a flood, and keeps at most a cap of such connections: to make room
// it closes the oldest one that has never sent a byte (a real client speaks
// at once), else the oldest. Each listener states its cap and deadline in
// its own header.
//
// Not locked: one thread, strand or mutex of the listener uses a table.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <utility>

namespace tq::net {

// True when the peer has sent nothing at all on this TCP socket, read or not.
bool SentNothing(int fd);
// True when nothing has passed either way on this TCP socket yet.
bool CarriedNothing(int fd);
// An accept that failed for want of descriptors or memory: it passes once
// something is closed, so the listener waits a moment (or frees one) and
// tries again, never gives up.
bool OutOfDescriptors(int err);
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

// For a listener whose clients speak first (HTTP): the kernel keeps a new
// connection to itself until its first bytes come, or for about
// kSilentHold, before accept hands it over. A flood of silent sockets then
// waits there without a descriptor of ours, and a real client's connection
// arrives with its request, so it is never the silent one closed to make
// room however fast the flood reconnects. Beyond the listen backlog the
// kernel hands connections over at once, and the cap alone bounds them.
inline constexpr std::chrono::seconds kSilentHold{3};
bool HoldUntilSpoken(int listenerFd);

template <class Handle>
class Unproved {
 public:
  using Key = uint64_t;
  explicit Unproved(size_t cap) : cap_(cap) {}

  size_t Cap() const { return cap_; }
  size_t Size() const { return entries_.size(); }
  bool Full() const { return entries_.size() >= cap_; }

  // `fd` is the connection's socket while it is in the table (asked only
  // whether its peer has spoken); the caller keeps it open until Remove or
  // Evict has taken the entry out.
  Key Add(int fd, Handle h) {
    Key k = next_++;
    entries_.push_back(Entry{k, fd, std::chrono::steady_clock::now(), std::move(h)});
    return k;
  }
  // The entry's handle, taken out; nothing when it was evicted before.
  std::optional<Handle> Remove(Key k) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->key != k) continue;
      Handle h = std::move(it->handle);
      entries_.erase(it);
      return h;
    }
    return std::nullopt;
  }
  // Takes out the one to close to make room.
  std::optional<Handle> Evict() {
    if (entries_.empty()) return std::nullopt;
    auto victim = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (SentNothing(it->fd)) {
        victim = it;
        break;
      }
    }
    Handle h = std::move(victim->handle);
    entries_.erase(victim);
    return h;
  }
  // Takes out the oldest, for whoever serves them in order, with the time
  // it came.
  std::optional<std::pair<std::chrono::steady_clock::time_point, Handle>> PopOldest() {
    if (entries_.empty()) return std::nullopt;
    auto out = std::make_pair(entries_.front().since, std::move(entries_.front().handle));
    entries_.pop_front();
    return out;
  }
  // Takes out every entry.
  std::list<Handle> TakeAll() {
    std::list<Handle> out;
    for (auto& e : entries_) out.push_back(std::move(e.handle));
    entries_.clear();
    return out;
  }

 private:
  struct Entry {
    Key key;
    int fd;
    std::chrono::steady_clock::time_point since;
    Handle handle;
  };
  size_t cap_;
  Key next_ = 0;
  std::list<Entry> entries_;
};

}  // namespace tq::net
