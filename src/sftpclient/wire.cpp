/*
 * Carries SFTP version 3 requests and replies over one byte channel. Start performs the handshake
 * on the caller's thread and then starts a reader thread, which runs ReadLoop until the channel
 * ends or a reply is malformed. Send registers a slot under a fresh id in pending_ and writes the
 * packet; the reader finds the slot by the id in the reply and fills it, and Wait hands the reply
 * out and removes the slot. Many requests can therefore be outstanding at once and be answered in
 * any order. mu_ guards the slots and broken_, the reason the session ended, while sendMu_ keeps
 * packets whole on the channel.
 */
#include "sftpclient/wire.hpp"

#include <cstring>

#include "core/format.hpp"

namespace tq::sftpclient {
namespace {

// Replies larger than this are a broken or hostile server, not data.
constexpr uint32_t kMaxPacket = 4u << 20;

// Integers travel with the highest byte first, so 5 is appended as 0, 0, 0, 5.
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}
void PutU64(std::vector<uint8_t>& b, uint64_t v) {
  PutU32(b, uint32_t(v >> 32));
  PutU32(b, uint32_t(v));
}
void PutString(std::vector<uint8_t>& b, std::string_view s) {
  PutU32(b, uint32_t(s.size()));
  b.insert(b.end(), s.begin(), s.end());
}

// Reads fields from a reply without owning its bytes, which must outlive the cursor. A method
// returns false when too few bytes are left, possibly after consuming part of the field, so
// callers give up at the first false. pos_ moves only after a check against what is left, so it
// stays within d_ and the subtraction cannot wrap.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> d) : d_(d) {}
  bool U32(uint32_t& v) {
    if (d_.size() - pos_ < 4) return false;
    v = uint32_t(d_[pos_]) << 24 | uint32_t(d_[pos_ + 1]) << 16 | uint32_t(d_[pos_ + 2]) << 8 | d_[pos_ + 3];
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t hi, lo;
    if (!U32(hi) || !U32(lo)) return false;
    v = uint64_t(hi) << 32 | lo;
    return true;
  }
  bool String(std::string& s) {
    uint32_t n;
    if (!U32(n) || d_.size() - pos_ < n) return false;
    s.assign(reinterpret_cast<const char*>(d_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  // Unlike String, this yields a view into the reply, valid only as long as the reply's body is.
  bool Bytes(std::span<const uint8_t>& out) {
    uint32_t n;
    if (!U32(n) || d_.size() - pos_ < n) return false;
    out = d_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Fields are present only when their flag is set, in this fixed order; the others leave `a`
  // untouched. Flags 0x5, for example, mean 4 bytes of flags, 8 of size and 4 of permissions.
  // Unused fields must still be read past, because in a directory listing the next entry begins
  // right after them.
  bool Attributes(Attrs& a) {
    uint32_t flags;
    if (!U32(flags)) return false;
    if (flags & 0x1) {
      uint64_t v;
      if (!U64(v)) return false;
      a.size = v;
    }
    if (flags & 0x2) {
      uint32_t uid, gid;
      if (!U32(uid) || !U32(gid)) return false;
    }
    if (flags & 0x4) {
      uint32_t v;
      if (!U32(v)) return false;
      a.permissions = v;
    }
    if (flags & 0x8) {
      uint32_t at, mt;
      if (!U32(at) || !U32(mt)) return false;
      a.mtime = mt;
    }
    if (flags & 0x80000000u) {
      uint32_t count;
      if (!U32(count)) return false;
      // The count needs no limit of its own: each pair consumes at least 8 bytes, so a count that
      // is too high ends the loop at the end of the body.
      for (uint32_t i = 0; i < count; ++i) {
        std::string k, v;
        if (!String(k) || !String(v)) return false;
      }
    }
    return true;
  }

 private:
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

// The table is indexed by status code, so its order must follow the protocol's codes 0 to 8.
// StatusOf also uses these names as the kind of its errors.
const char* StatusName(uint32_t code) {
  static const char* names[] = {"SSH_FX_OK",          "SSH_FX_EOF",           "SSH_FX_NO_SUCH_FILE",
                                "SSH_FX_PERMISSION_DENIED", "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE",
                                "SSH_FX_NO_CONNECTION", "SSH_FX_CONNECTION_LOST", "SSH_FX_OP_UNSUPPORTED"};
  return code < 9 ? names[code] : "SSH_FX_UNKNOWN";
}

Status ReadFull(ByteChannel& ch, uint8_t* p, size_t n) {
  while (n > 0) {
    auto got = ch.Read(std::span<uint8_t>(p, n));
    if (!got) return Fail(got.error());
    // More bytes are still due here, so an end of stream is an error rather than a normal finish.
    if (*got == 0) return Fail("connection lost");
    p += *got;
    n -= *got;
  }
  return Ok();
}

Error Malformed() { return Error("malformed SFTP reply"); }

}  // namespace

namespace {

// Closes the channel when the deadline passes before Done, so a blocking read
// of the handshake ends.
class CloseAtDeadline {
 public:
  CloseAtDeadline(std::shared_ptr<ByteChannel> ch, std::chrono::milliseconds after)
      : ch_(std::move(ch)), t_([this, after] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, after, [this] { return done_; })) {
            // Set before the channel is closed and under the same lock, so whoever sees a read
            // fail because of the close finds Fired() true.
            fired_ = true;
            ch_->Close();
          }
        }) {}
  ~CloseAtDeadline() { Done(); }
  // Once this returns the thread has ended and fired_ no longer changes. The lock is released
  // before the join, since the thread needs it to wake up. A second call, as from the destructor,
  // finds nothing to join.
  void Done() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (t_.joinable()) t_.join();
  }
  bool Fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::shared_ptr<ByteChannel> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  // Must stay the last member: the thread starts during construction and uses the mutex, the
  // condition variable and the flags at once.
  std::thread t_;
};

}  // namespace

Result<std::shared_ptr<Wire>> Wire::Start(std::shared_ptr<ByteChannel> channel, std::chrono::milliseconds replyTimeout) {
  std::shared_ptr<Wire> w(new Wire(std::move(channel)));
  w->replyTimeout_ = replyTimeout;
  CloseAtDeadline guard(w->channel_, replyTimeout);
  auto timedOut = [&](const Error& e) { return guard.Fired() ? Error("SFTP server did not answer the init") : e; };
  std::vector<uint8_t> init;
  // The init packet carries no request id: its length of 5 covers the type byte and the four
  // version bytes.
  PutU32(init, 5);
  init.push_back(FXP_INIT);
  PutU32(init, 3);
  if (auto s = w->channel_->Write(init); !s) return Fail(timedOut(s.error()));
  uint8_t head[5];
  if (auto s = ReadFull(*w->channel_, head, 5); !s) return Fail(timedOut(s.error()));
  uint32_t len = uint32_t(head[0]) << 24 | uint32_t(head[1]) << 16 | uint32_t(head[2]) << 8 | head[3];
  if (head[4] != FXP_VERSION || len < 5 || len > kMaxPacket) return Fail("unexpected reply to SFTP init");
  // The length counts the type byte already read, so a minimal reply of length 5 leaves the four
  // version bytes. Anything after the version is read off the channel and ignored.
  std::vector<uint8_t> rest(len - 1);
  if (auto s = ReadFull(*w->channel_, rest.data(), rest.size()); !s) return Fail(timedOut(s.error()));
  guard.Done();
  // The deadline may have passed between the last read and Done, in which case the channel is
  // already closed.
  if (guard.Fired()) return Fail("SFTP server did not answer the init");
  Cursor c(rest);
  uint32_t version;
  if (!c.U32(version) || version != 3) return Fail(Sprintf("unsupported SFTP version %d", version));
  // A raw pointer is enough because the destructor joins the thread; a shared one would keep the
  // Wire alive for as long as the loop runs.
  w->reader_ = std::thread([raw = w.get()] { raw->ReadLoop(); });
  return w;
}

Wire::~Wire() {
  Shutdown();
  // Joined after Shutdown, because the reader may be blocked in a channel read until the channel
  // closes.
  if (reader_.joinable()) reader_.join();
}

void Wire::Shutdown() {
  FailAll(Error("SFTP session closed"));  // the reason, before the reader sees the end
  channel_->Close();
}

// Ends every outstanding request. The callbacks are moved out and run without mu_, so one that
// calls back into the Wire does not deadlock, and they run before the waiters are notified. Slots
// stay in place for Wait or Abandon to remove.
void Wire::FailAll(const Error& e) {
  std::vector<std::function<void()>> settled;
  {
    std::lock_guard lock(mu_);
    // The first reason wins: after Shutdown, the reader's "connection lost" does not replace "SFTP
    // session closed".
    if (!broken_) broken_ = e;
    for (auto& [id, slot] : pending_) {
      if (slot.settled) settled.push_back(std::move(slot.settled));
      slot.settled = nullptr;
    }
  }
  for (auto& fn : settled) fn();
  std::lock_guard lock(mu_);
  for (auto& [id, slot] : pending_)
    if (slot.waiter) slot.waiter->notify_one();
}

void Wire::ReadLoop() {
  // Replies are parsed out of large reads of the channel rather than read
  // piece by piece: each channel read is a hand-off between threads.
  std::vector<uint8_t> buf(256 * 1024);
  size_t start = 0, end = 0;
  // Makes at least n unread bytes available from `start`, blocking if necessary. With start at
  // 200000 and end at 262144, a need for 100000 moves the 62144 unread bytes to the front and
  // reads on behind them. The buffer grows only for a reply that exceeds it.
  auto need = [&](size_t n) -> Status {
    if (end - start >= n) return Ok();
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (buf.size() < n) buf.resize(n);
    while (end < n) {
      auto got = channel_->Read(std::span<uint8_t>(buf.data() + end, buf.size() - end));
      if (!got) return Fail(got.error());
      if (*got == 0) return Fail("connection lost");
      end += *got;
    }
    return Ok();
  };
  std::vector<std::pair<uint32_t, Reply>> ready;
  std::vector<std::function<void()>> settled;
  while (true) {
    if (auto s = need(4); !s) {
      FailAll(s.error());
      return;
    }
    // Every whole reply already read is delivered under one lock and one
    // notification, so a waiting transfer wakes once per read, not per reply.
    for (bool first = true;; first = false) {
      if (end - start < 4) break;
      const uint8_t* h = buf.data() + start;
      uint32_t len = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
      // The length covers the type byte and the four id bytes, hence the minimum of 5. After a bad
      // length the start of the next reply is unknown, so the session ends.
      if (len < 5 || len > kMaxPacket) {
        FailAll(Malformed());
        channel_->Close();
        return;
      }
      if (end - start < 4 + size_t(len)) {
        // Only the first reply of a pass may block for its remaining bytes. A later partial one
        // stays in the buffer, so that the complete replies before it are delivered first.
        if (!first) break;
        if (auto s = need(4 + size_t(len)); !s) {
          FailAll(s.error());
          return;
        }
      }
      // Taken only after need(), which may have moved or reallocated the buffer.
      const uint8_t* p = buf.data() + start + 4;
      start += 4 + size_t(len);
      uint32_t id = uint32_t(p[1]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 8 | p[4];
      Reply r;
      r.type = p[0];
      r.body.assign(p + 5, p + len);
      ready.emplace_back(id, std::move(r));
    }
    {
      std::unique_lock lock(mu_);
      // A write's place is given back before its reply is handed out: once
      // a writer has collected its replies it must find its places free, or
      // it would see its share spent with nothing left to wait for.
      for (auto& [id, r] : ready) {
        auto it = pending_.find(id);
        if (it == pending_.end() || !it->second.settled) continue;
        settled.push_back(std::move(it->second.settled));
        it->second.settled = nullptr;
      }
      if (!settled.empty()) {
        lock.unlock();
        for (auto& fn : settled) fn();
        settled.clear();
        lock.lock();
      }
      // Only the waiters of these replies wake, not every transfer's thread.
      for (auto& [id, r] : ready) {
        // Looked up again because mu_ was released for the callbacks and slots may have gone
        // since.
        auto it = pending_.find(id);
        if (it == pending_.end()) continue;  // a reply nobody asked for, or the session broke meanwhile
        if (it->second.abandoned) {
          pending_.erase(it);
          continue;
        }
        it->second.reply = std::move(r);
        it->second.done = true;
        if (it->second.waiter) it->second.waiter->notify_one();
      }
    }
    ready.clear();
  }
}

Result<uint32_t> Wire::Send(uint8_t type, const std::vector<uint8_t>& payload, std::span<const uint8_t> tail,
                            std::function<void()> settled) {
  uint32_t id;
  {
    std::unique_lock lock(mu_);
    if (broken_) {
      Error e = *broken_;
      lock.unlock();
      // Runs even though nothing was sent, so a caller that counts requests in flight gets its
      // place back.
      if (settled) settled();
      return Fail(e);
    }
    id = nextID_++;
    // Registered before the packet is written, since the reply can arrive before Write returns.
    pending_[id].settled = std::move(settled);
  }
  // The header goes out on its own and a WRITE's data straight from the
  // caller's buffer, so the data is not copied into a packet first.
  std::vector<uint8_t> pkt;
  pkt.reserve(13 + payload.size());
  // A WRITE's data has its own length field, which belongs to the packet. With a 4-byte handle the
  // payload is 4 + 4 + 8 = 16 bytes, so 100 bytes of data give 1 + 4 + 16 + 4 + 100 = 125.
  size_t bodyLen = 1 + 4 + payload.size() + (type == FXP_WRITE ? 4 + tail.size() : 0);
  PutU32(pkt, uint32_t(bodyLen));
  pkt.push_back(type);
  PutU32(pkt, id);
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  if (type == FXP_WRITE) PutU32(pkt, uint32_t(tail.size()));
  Status s;
  {
    // Held across both writes so that no other packet lands between a header and its data. It is
    // separate from mu_, so the reader can go on delivering replies while a write blocks.
    std::lock_guard lock(sendMu_);
    s = channel_->Write(pkt);
    if (s && type == FXP_WRITE && !tail.empty()) s = channel_->Write(tail);
  }
  if (!s) {
    // The session may have broken meanwhile and run `settled` already.
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (auto it = pending_.find(id); it != pending_.end()) {
        fn = std::move(it->second.settled);
        pending_.erase(it);
      }
    }
    if (fn) fn();
    return Fail(s.error());
  }
  return id;
}

// Collects the reply to one request and uses up its id; a second call for an id already collected
// fails as unknown.
Result<Reply> Wire::Wait(uint32_t id) {
  std::unique_lock lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return Fail("unknown SFTP request");
  // Lives on this stack, so others notify it only under mu_ and through the slot's pointer, which
  // is cleared before this function returns.
  std::condition_variable mine;
  it->second.waiter = &mine;
  bool answered = mine.wait_for(lock, replyTimeout_, [&] { return it->second.done || broken_.has_value(); });
  it->second.waiter = nullptr;
  if (!answered) {
    // A late reply finds the slot abandoned and is dropped.
    it->second.abandoned = true;
    auto settled = std::move(it->second.settled);
    it->second.settled = nullptr;
    lock.unlock();
    if (settled) settled();
    return Fail("SFTP request timed out");
  }
  // `done` is checked before the failure, so a reply that arrived before the session broke is
  // still handed out.
  if (!it->second.done) {
    Error e = *broken_;
    pending_.erase(it);
    return Fail(e);
  }
  Reply r = std::move(it->second.reply);
  pending_.erase(it);
  return r;
}

// For a request whose reply is no longer wanted. The slot goes at once if the reply is here or can
// no longer come; otherwise ReadLoop removes it when the reply arrives, having run its callback
// first.
void Wire::Abandon(uint32_t id) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second.done || broken_) {
    pending_.erase(it);
  } else {
    it->second.abandoned = true;
  }
}

Result<Reply> Wire::Call(uint8_t type, const std::vector<uint8_t>& payload) {
  auto id = Send(type, payload);
  if (!id) return Fail(id.error());
  return Wait(*id);
}

Status Wire::StatusOf(const Reply& r) {
  if (r.type != FXP_STATUS) return Fail(Malformed());
  Cursor c(r.body);
  uint32_t code;
  if (!c.U32(code)) return Fail(Malformed());
  if (code == FX_OK) return Ok();
  std::string msg;
  // A missing message is tolerated and leaves the name alone as the text. Code 2 with "No such
  // file" reads "No such file (SSH_FX_NO_SUCH_FILE)".
  c.String(msg);
  std::string text = msg.empty() ? StatusName(code) : Sprintf("%s (%s)", msg, StatusName(code));
  Error e(text);
  e.SetKind(StatusName(code));
  return Fail(e);
}

namespace {

std::vector<uint8_t> PathPayload(const std::string& path) {
  std::vector<uint8_t> p;
  PutString(p, path);
  return p;
}

Result<std::string> HandleOf(const Result<Reply>& r) {
  if (!r) return Fail(r.error());
  if (r->type == FXP_STATUS) {
    auto s = Wire::StatusOf(*r);
    // An OK status carries no handle, so success in this form counts as malformed too.
    return Fail(s ? Malformed() : s.error());
  }
  if (r->type != FXP_HANDLE) return Fail(Malformed());
  Cursor c(r->body);
  std::string h;
  if (!c.String(h)) return Fail(Malformed());
  return h;
}

Result<Attrs> AttrsOf(const Result<Reply>& r) {
  if (!r) return Fail(r.error());
  if (r->type == FXP_STATUS) {
    auto s = Wire::StatusOf(*r);
    return Fail(s ? Malformed() : s.error());
  }
  if (r->type != FXP_ATTRS) return Fail(Malformed());
  Cursor c(r->body);
  Attrs a;
  if (!c.Attributes(a)) return Fail(Malformed());
  return a;
}

Status StatusResult(const Result<Reply>& r) {
  if (!r) return Fail(r.error());
  return Wire::StatusOf(*r);
}

}  // namespace

Result<std::string> Wire::Open(const std::string& path, uint32_t pflags) {
  std::vector<uint8_t> p = PathPayload(path);
  PutU32(p, pflags);
  PutU32(p, 0);  // no attributes: the server's default permissions
  return HandleOf(Call(FXP_OPEN, p));
}

Status Wire::CloseHandle(const std::string& handle) { return StatusResult(Call(FXP_CLOSE, PathPayload(handle))); }
Result<Attrs> Wire::Stat(const std::string& path) { return AttrsOf(Call(FXP_STAT, PathPayload(path))); }
Result<Attrs> Wire::Lstat(const std::string& path) { return AttrsOf(Call(FXP_LSTAT, PathPayload(path))); }
Result<std::string> Wire::OpenDir(const std::string& path) { return HandleOf(Call(FXP_OPENDIR, PathPayload(path))); }

// Returns one batch of entries; callers repeat it until the empty optional, which marks the end of
// the directory.
Result<std::optional<std::vector<NameEntry>>> Wire::ReadDir(const std::string& handle) {
  auto r = Call(FXP_READDIR, PathPayload(handle));
  if (!r) return Fail(r.error());
  if (r->type == FXP_STATUS) {
    Cursor c(r->body);
    uint32_t code;
    // Checked before StatusOf, which would turn the end of the directory into an error.
    if (c.U32(code) && code == FX_EOF) return std::optional<std::vector<NameEntry>>();
    auto s = StatusOf(*r);
    return Fail(s ? Malformed() : s.error());
  }
  if (r->type != FXP_NAME) return Fail(Malformed());
  Cursor c(r->body);
  uint32_t count;
  if (!c.U32(count)) return Fail(Malformed());
  std::vector<NameEntry> out;
  // Each entry takes at least 12 bytes, so a count larger than that is a lie.
  if (count > r->body.size() / 12) return Fail(Malformed());
  // The check above bounds this allocation. Its 12 bytes are the two string lengths and the
  // attribute flags, so a body of 1204 bytes allows at most 100 entries.
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    NameEntry e;
    if (!c.String(e.name) || !c.String(e.longname) || !c.Attributes(e.attrs)) return Fail(Malformed());
    out.push_back(std::move(e));
  }
  return std::optional<std::vector<NameEntry>>(std::move(out));
}

Status Wire::Remove(const std::string& path) { return StatusResult(Call(FXP_REMOVE, PathPayload(path))); }
Status Wire::Rmdir(const std::string& path) { return StatusResult(Call(FXP_RMDIR, PathPayload(path))); }
Status Wire::Mkdir(const std::string& path) {
  std::vector<uint8_t> p = PathPayload(path);
  // Attribute flags of zero: no permissions are requested for the new directory.
  PutU32(p, 0);
  return StatusResult(Call(FXP_MKDIR, p));
}
Status Wire::Rename(const std::string& from, const std::string& to) {
  std::vector<uint8_t> p = PathPayload(from);
  PutString(p, to);
  return StatusResult(Call(FXP_RENAME, p));
}

Result<std::string> Wire::RealPath(const std::string& path) {
  auto r = Call(FXP_REALPATH, PathPayload(path));
  if (!r) return Fail(r.error());
  if (r->type == FXP_STATUS) {
    auto s = StatusOf(*r);
    return Fail(s ? Malformed() : s.error());
  }
  Cursor c(r->body);
  uint32_t count;
  std::string name;
  // At least one name is required and only the first is used.
  if (r->type != FXP_NAME || !c.U32(count) || count < 1 || !c.String(name)) return Fail(Malformed());
  return name;
}

// Returns as soon as the request is written; the id goes to Wait or Abandon later, and DataOf
// interprets the reply.
Result<uint32_t> Wire::SendRead(const std::string& handle, uint64_t offset, uint32_t len) {
  std::vector<uint8_t> p = PathPayload(handle);
  PutU64(p, offset);
  PutU32(p, len);
  return Send(FXP_READ, p);
}

Result<uint32_t> Wire::SendWrite(const std::string& handle, uint64_t offset, std::span<const uint8_t> data,
                                 std::function<void()> settled) {
  std::vector<uint8_t> p = PathPayload(handle);
  PutU64(p, offset);
  return Send(FXP_WRITE, p, data, std::move(settled));
}

// Parses a DATA reply (or EOF status) of a read.
Result<std::span<const uint8_t>> DataOf(const Reply& r, bool& eof) {
  // Cleared first so that a flag reused across calls does not keep an old value. The returned span
  // points into the reply's body, so the reply must outlive it.
  eof = false;
  if (r.type == FXP_STATUS) {
    Cursor c(r.body);
    uint32_t code;
    if (c.U32(code) && code == FX_EOF) {
      eof = true;
      return std::span<const uint8_t>();
    }
    auto s = Wire::StatusOf(r);
    return Fail(s ? Malformed() : s.error());
  }
  if (r.type != FXP_DATA) return Fail(Malformed());
  Cursor c(r.body);
  std::span<const uint8_t> d;
  if (!c.Bytes(d)) return Fail(Malformed());
  return d;
}

}  // namespace tq::sftpclient
