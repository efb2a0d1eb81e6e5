/*
 * Moves files and answers file requests over one or more SFTP channels. Single requests such as
 * List or Stat use the first channel, while each open reader or writer is placed on a lane chosen
 * by PickLane and keeps a lease on it until it closes. Readers and writers send many requests
 * ahead, take a place in the shared budget for each, and collect the replies in file order.
 * Download and Upload join such a stream to a local file through one copy loop. Closing the client
 * fails the waiting transfers first and then shuts every channel down.
 */
#include "sftpclient/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::sftpclient {
namespace {

constexpr size_t kChunk = 32768;
// On the wire, reads and writes go out as 64 KiB requests (servers accept up
// to 256 KiB); how many are in flight per transfer is the budget's share.
constexpr size_t kRequest = kRequestSize;
constexpr auto kReportEvery = std::chrono::milliseconds(100);

Error Closed() { return Error("sftpclient: client is closed"); }

// The copy loop shared by every transfer: each chunk read then written,
// throttled progress. `read` fills the 32 KiB buffer or hands out bytes it
// already holds (what it returns is written; empty at the end).
template <class ReadFn, class WriteFn>
Status CopyWithProgress(ReadFn&& read, WriteFn&& write, int64_t total, const std::string& remotePath,
                        const ProgressFunc& progress, int64_t& transferred) {
  // A callback may ignore this buffer and return a view of its own; the view has to stay valid
  // until the write below is done.
  std::vector<uint8_t> buf(kChunk);
  transferred = 0;
  auto last = std::chrono::steady_clock::now();
  while (true) {
    Result<std::span<const uint8_t>> n = read(std::span<uint8_t>(buf));
    if (!n) return Failf("sftpclient: read failed: %w", n.error());
    if (n->empty()) return Ok();
    if (auto w = write(*n); !w) return Failf("sftpclient: write failed: %w", w.error());
    transferred += int64_t(n->size());
    if (progress) {
      auto now = std::chrono::steady_clock::now();
      // Nothing is reported in the first 100 ms, so a short copy may send no report here. The
      // final one, marked done, is left to the caller, who knows whether closing worked.
      if (now - last > kReportEvery) {
        progress(TransferProgress{transferred, total, remotePath, false, {}});
        last = now;
      }
    }
  }
}

Status WriteAllFd(int fd, std::span<const uint8_t> d) {
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    // write may take only part of the data, so the loop goes on with the rest.
    d = d.subspan(size_t(n));
  }
  return Ok();
}

// Returns 0 at the end of the file, which the copy loop takes as its end; a read may also be
// shorter than the buffer.
Result<size_t> ReadFd(int fd, std::span<uint8_t> buf) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    return size_t(n);
  }
}

}  // namespace

void to_json(Json& j, const FileEntry& e) {
  j = Json{{"name", e.Name}, {"path", e.Path},   {"size", e.Size},   {"isDir", e.IsDir},
           {"mode", e.Mode}, {"modifiedAt", e.ModifiedAt}, {"owner", e.Owner}};
}

void to_json(Json& j, const TransferProgress& p) {
  j = Json{{"transferred", p.Transferred}, {"total", p.Total}, {"path", p.Path}, {"done", p.Done}};
  if (!p.Error.empty()) j["error"] = p.Error;
}

// Type and special letters come first, then nine permission letters. 040755 gives "drwxr-xr-x" and
// 0100644 gives "-rw-r--r--". The prefix can vary in length: a character device starts with "Dc",
// and 0104755 gives "urwxr-xr-x" without a dash.
std::string ModeText(uint32_t m) {
  std::string out;
  uint32_t type = m & 0170000;
  if (type == 0040000) out += 'd';
  if (type == 0120000) out += 'L';
  if (type == 0060000 || type == 0020000) out += 'D';
  if (type == 0010000) out += 'p';
  if (type == 0140000) out += 'S';
  if (m & 04000) out += 'u';
  if (m & 02000) out += 'g';
  if (type == 0020000) out += 'c';
  if (m & 01000) out += 't';
  if (out.empty()) out = "-";
  const char* rwx = "rwxrwxrwx";
  // The bit moves from 0400 (owner read) down to 0001 (others execute), in step with the letters.
  for (int i = 0; i < 9; ++i) out += (m & (0400u >> i)) ? rwx[i] : '-';
  return out;
}

// Works on the text alone and asks no server, so links are not resolved. "/a/../../b" becomes "/b"
// because a rooted path cannot climb above its root, while "a/../../b" becomes "../b". An empty
// result becomes ".".
std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  for (auto& seg : Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = (rooted ? "/" : "") + Join(parts, "/");
  return out.empty() ? "." : out;
}

// Trailing slashes are dropped first: "/a/b//" gives "b", "///" gives "/", and an empty path gives
// ".".
std::string BaseOf(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  auto pos = p.rfind('/');
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

// ---- RemoteReader ----

RemoteReader::RemoteReader(std::shared_ptr<Wire> wire, std::string handle, std::shared_ptr<Budget> budget,
                           std::shared_ptr<void> lane)
    : wire_(std::move(wire)),
      handle_(std::move(handle)),
      share_(std::make_shared<Budget::Share>(std::move(budget))),
      lane_(std::move(lane)) {}

RemoteReader::~RemoteReader() { Close(); }

// Gives up the replies still to come and returns one place for each, since every entry in
// inflight_ holds exactly one.
void RemoteReader::DropPending() {
  for (auto& r : inflight_) {
    wire_->Abandon(r.id);
    share_->Give();
  }
  inflight_.clear();
}

Status RemoteReader::Fill() {
  // With nothing in flight a reader waits for a place; else it collects its
  // own replies first.
  while (!eof_ && share_->Take(inflight_.empty() ? kReplyTimeout : std::chrono::milliseconds(0))) {
    // Requests go out ahead of the replies: a lone transfer may ask for offsets 0, 65536, 131072
    // and so on, up to 64 at once.
    auto id = wire_->SendRead(handle_, nextOffset_, kRequest);
    if (!id) {
      share_->Give();
      return Fail(id.error());
    }
    inflight_.push_back({nextOffset_, uint32_t(kRequest), *id});
    // Moves on by the full request before its reply is known. This leaves no gap, because Next
    // asks for the missing part of a short reply.
    nextOffset_ += kRequest;
  }
  if (!eof_ && inflight_.empty()) return Fail("SFTP session closed or busy: no request could be sent");
  return Ok();
}

// May return less than the buffer holds, as it uses one reply at a time. 0 means the end, but also
// comes back for an empty buffer.
Result<size_t> RemoteReader::Read(std::span<uint8_t> buf) {
  auto next = Next(buf.size());
  if (!next) return Fail(next.error());
  std::copy(next->begin(), next->end(), buf.begin());
  return next->size();
}

// Hands out a view into the kept reply without copying it; the view is good only until the next
// Read or Next, which may replace that reply. At most one reply's worth comes back, whatever `max`
// is.
Result<std::span<const uint8_t>> RemoteReader::Next(size_t max) {
  if (closed_) return Fail("file already closed");
  while (havePos_ >= have_.size()) {
    if (auto s = Fill(); !s) return Fail(s.error());
    // Once the end was seen Fill sends nothing more, so an empty queue here means the file is
    // finished.
    if (inflight_.empty()) return std::span<const uint8_t>();
    Req head = inflight_.front();
    inflight_.pop_front();
    auto reply = wire_->Wait(head.id);
    bool eof = false;
    auto data = reply ? DataOf(*reply, eof) : Result<std::span<const uint8_t>>(Fail(reply.error()));
    bool shortRead = data && !eof && data->size() < head.len && !data->empty();
    // A short read's place goes to the request for its rest.
    if (!shortRead) share_->Give();
    if (!data) return Fail(data.error());
    if (eof) {
      // Everything after this offset is past the end too.
      eof_ = true;
      DropPending();
      return std::span<const uint8_t>();
    }
    if (data->size() > head.len) return Fail("malformed SFTP reply");
    // An end is a status; empty data would leave its range out of the file.
    if (data->empty()) return Fail("malformed SFTP reply: empty data");
    // The reply is kept as it came; `have_` points into it.
    size_t skip = size_t(data->data() - reply->body.data()), got = data->size();
    // The data's offset in the body was taken before this move, and the view is then built again
    // over the new owner.
    haveReply_ = std::move(reply->body);
    have_ = std::span<const uint8_t>(haveReply_).subspan(skip, got);
    havePos_ = 0;
    if (got < head.len && got > 0) {
      // A short read: ask for the rest before anything later is used.
      auto id = wire_->SendRead(handle_, head.offset + got, head.len - uint32_t(got));
      if (!id) {
        share_->Give();
        return Fail(id.error());
      }
      // Put at the front to keep file order. If 65536 bytes were asked at offset 0 and 40000 came,
      // this asks for 25536 at offset 40000, ahead of the request for 65536. For a file of just
      // 40000 bytes, that request brings the end status.
      inflight_.push_front({head.offset + got, head.len - uint32_t(got), *id});
    }
  }
  size_t n = std::min(max, have_.size() - havePos_);
  auto out = have_.subspan(havePos_, n);
  havePos_ += n;
  return out;
}

// Requests are dropped before the share leaves and the handle closes. The lane goes last, so the
// channel counts as busy until the handle is dealt with.
Status RemoteReader::Close() {
  if (closed_) return Ok();
  closed_ = true;
  DropPending();
  share_->Leave();
  Status st = wire_->CloseHandle(handle_);
  lane_.reset();
  return st;
}

// ---- RemoteWriter ----

RemoteWriter::RemoteWriter(std::shared_ptr<Wire> wire, std::string handle, std::shared_ptr<Budget> budget,
                           std::shared_ptr<void> lane)
    : wire_(std::move(wire)),
      handle_(std::move(handle)),
      share_(std::make_shared<Budget::Share>(std::move(budget))),
      lane_(std::move(lane)) {}

RemoteWriter::~RemoteWriter() { Close(); }

// Waits for the oldest writes until `keep` are left, with mu_ held by the caller. It goes on after
// a failure so that no reply stays uncollected, and keeps the first error for every later call.
// Places are not given back here: the callback passed to SendWrite does that.
Status RemoteWriter::Reap(size_t keep) {
  while (inflight_.size() > keep) {
    uint32_t id = inflight_.front();
    inflight_.pop_front();
    auto reply = wire_->Wait(id);
    Status s = reply ? Wire::StatusOf(*reply) : Status(Fail(reply.error()));
    if (!s && !failed_) failed_ = s.error();
  }
  if (failed_) return Fail(*failed_);
  return Ok();
}

// Sends the gathered bytes as one request, whole or, at the close, shorter. The caller holds mu_.
Status RemoteWriter::Flush() {
  if (pending_.empty()) return Ok();
  // A place is free once a reply came: collect the oldest until one is,
  // and with nothing left to collect wait for the other transfers.
  while (!share_->Take()) {
    if (inflight_.empty()) {
      if (share_->Take(kReplyTimeout)) break;
      failed_ = Error("SFTP session closed or busy: no request could be sent");
      return Fail(*failed_);
    }
    // Collects just the oldest write, then tries again for a place.
    if (auto s = Reap(inflight_.size() - 1); !s) return s;
  }
  // The reply may come before SendWrite returns; its place goes back then
  // (and when the send fails).
  auto id = wire_->SendWrite(handle_, offset_, pending_, [share = share_] { share->Give(); });
  if (!id) {
    failed_ = id.error();
    return Fail(id.error());
  }
  inflight_.push_back(*id);
  offset_ += pending_.size();
  pending_.clear();
  // Places come back when replies arrive, even if nobody has collected them, so the list of ids
  // could outgrow the places held. This keeps it at 64 or fewer.
  return Reap(kTransferInflight);
}

// Success means the bytes were taken, not that the server has stored them. A refused write can
// show up in a later Write or only in Close.
Result<size_t> RemoteWriter::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail("file already closed");
  if (failed_) return Fail(*failed_);
  // Small writes are gathered into whole requests.
  size_t done = 0;
  while (done < data.size()) {
    size_t n = std::min(kRequest - pending_.size(), data.size() - done);
    pending_.insert(pending_.end(), data.begin() + long(done), data.begin() + long(done + n));
    done += n;
    // Two chunks of 32768 bytes from the copy loop fill one request; a smaller rest waits for more
    // data or for Close.
    if (pending_.size() == kRequest) {
      if (auto s = Flush(); !s) return Fail(s.error());
    }
  }
  return done;
}

Status RemoteWriter::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  Status flushed = failed_ ? Status(Fail(*failed_)) : Flush();
  // Runs even when the flush failed, so the writes already sent are still waited for before the
  // handle closes.
  Status pending = Reap(0);
  share_->Leave();
  Status closed = wire_->CloseHandle(handle_);
  lane_.reset();
  // The earliest failure wins. A second Close returns Ok whatever happened, so the outcome has to
  // be taken from the first.
  if (!flushed) return flushed;
  if (!pending) return pending;
  return closed;
}

// ---- Client ----

Result<std::shared_ptr<Client>> Client::NewClient(std::shared_ptr<ByteChannel> channel, ChannelOpener more) {
  auto wire = Wire::Start(std::move(channel));
  if (!wire) return Failf("sftpclient: failed to start SFTP subsystem: %w", wire.error());
  auto c = std::make_shared<Client>();
  c->sftp_ = std::move(*wire);
  c->more_ = std::move(more);
  // The first channel serves single requests and is also the first transfer lane, with no transfer
  // on it yet.
  c->lanes_.push_back({c->sftp_, std::make_shared<std::atomic<size_t>>(0)});
  // The client owns the budget, so a strong pointer here would keep both alive forever. Open
  // readers and writers may hold the budget longer than the client lives.
  c->budget_ = std::make_shared<Budget>([weak = std::weak_ptr<Client>(c)](size_t bytes) {
    if (auto live = weak.lock()) live->SetWindows(bytes);
  });
  return c;
}

// The size is remembered for lanes opened later. The channels are copied out so that none is
// called with the lanes locked.
void Client::SetWindows(size_t bytes) {
  std::vector<std::shared_ptr<Wire>> wires;
  {
    std::lock_guard lock(lanesMu_);
    window_ = bytes;
    for (auto& l : lanes_)
      if (l.wire) wires.push_back(l.wire);
  }
  for (auto& w : wires) w->SetReceiveWindow(bytes);
}

// A lane still being opened has no wire and is not counted, though LaneLoads does list it.
size_t Client::Lanes() const {
  std::lock_guard lock(lanesMu_);
  return size_t(std::count_if(lanes_.begin(), lanes_.end(), [](const Lane& l) { return bool(l.wire); }));
}

std::vector<size_t> Client::LaneLoads() const {
  std::lock_guard lock(lanesMu_);
  std::vector<size_t> out;
  for (auto& l : lanes_) out.push_back(*l.busy);
  return out;
}

// Chooses the channel for one transfer and returns it with a lease that keeps it counted as busy.
// An idle lane is used first; if all are busy another is opened while that is allowed, and
// otherwise the least busy one is shared.
Result<std::pair<std::shared_ptr<Wire>, std::shared_ptr<void>>> Client::PickLane() {
  auto lease = [](const std::shared_ptr<std::atomic<size_t>>& busy) {
    // A shared_ptr runs its deleter even for a null pointer, so the count falls when the last copy
    // goes. That happens without lanesMu_, hence the atomic counter.
    return std::shared_ptr<void>(nullptr, [busy](void*) { --*busy; });
  };
  auto find = [&](const std::shared_ptr<std::atomic<size_t>>& busy) {
    // The list can change while the lock is free, so a lane is found again by its counter, not by
    // an iterator kept from before.
    return std::find_if(lanes_.begin(), lanes_.end(), [&](const Lane& l) { return l.busy == busy; });
  };
  std::unique_lock lock(lanesMu_);
  while (true) {
    if (lanesClosed_) return Fail(Closed());
    // The list is never empty here: the first lane comes from NewClient, and only lanes that
    // failed to open are erased.
    auto best = std::min_element(lanes_.begin(), lanes_.end(),
                                 [](const Lane& a, const Lane& b) { return *a.busy < *b.busy; });
    if (*best->busy > 0 && more_ && !moreRefused_ && lanes_.size() < kMaxLanes) {
      auto busy = std::make_shared<std::atomic<size_t>>(1);
      // Listed before the lock is released, so it counts towards kMaxLanes and others can wait for
      // it. The counter starts at 1 for the transfer that opens it.
      lanes_.push_back({nullptr, busy});
      lock.unlock();
      // Opened outside the lock: the other transfers and requests go on.
      auto ch = more_();
      Result<std::shared_ptr<Wire>> w = ch ? Wire::Start(*ch) : Result<std::shared_ptr<Wire>>(Fail(ch.error()));
      lock.lock();
      // Only the opener erases its own entry, so it is still there.
      auto it = find(busy);
      if (w && !lanesClosed_) {
        it->wire = *w;
        size_t window = window_;
        lanesCv_.notify_all();
        lock.unlock();
        (*w)->SetReceiveWindow(window);
        return std::make_pair(*w, lease(busy));
      }
      lanes_.erase(it);
      lanesCv_.notify_all();
      // The client was closed during the opening. Close found no wire in this entry, so the new
      // channel must be shut down here.
      if (w) {
        lock.unlock();
        (*w)->Shutdown();
        return Fail(Closed());
      }
      // A server that refuses another channel still serves the ones open:
      // this transfer picks again among them, like those waiting for this one.
      moreRefused_ = true;
      continue;
    }
    // A lane still being opened is waited for: the transfers that start
    // together would otherwise all crowd onto the lanes already open.
    auto busy = best->busy;
    // Counted before the wait, so transfers that pick meanwhile see this one's load and spread
    // out.
    ++*busy;
    lanesCv_.wait(lock, [&] {
      auto it = find(busy);
      return lanesClosed_ || it == lanes_.end() || it->wire;
    });
    auto it = find(busy);
    if (!lanesClosed_ && it != lanes_.end()) return std::make_pair(it->wire, lease(busy));
    --*busy;  // closed, or the lane could not be opened: pick again
  }
}

Result<std::shared_ptr<Wire>> Client::Primary() {
  std::lock_guard lock(mu_);
  if (closed_ || !sftp_) return Fail(Closed());
  return sftp_;
}

Result<std::vector<FileEntry>> Client::List(const std::string& path) {
  auto wire = Primary();
  if (!wire) return Fail(wire.error());
  Wire& sftp = **wire;
  auto handle = sftp.OpenDir(path);
  if (!handle) return Failf("sftpclient: failed to list %s: %w", path, handle.error());
  std::vector<FileEntry> out;
  while (true) {
    auto batch = sftp.ReadDir(*handle);
    if (!batch) {
      sftp.CloseHandle(*handle);
      return Failf("sftpclient: failed to list %s: %w", path, batch.error());
    }
    // An empty batch marks the end of the listing, unlike an error.
    if (!*batch) break;
    for (auto& e : **batch) {
      if (e.name == "." || e.name == "..") continue;
      FileEntry f;
      f.Name = e.name;
      // Joining "/" and "etc" gives "//etc", which is cleaned to "/etc".
      f.Path = CleanPath(path + "/" + e.name);
      // Attributes the server left out read as 0.
      f.Size = int64_t(e.attrs.size.value_or(0));
      f.IsDir = e.attrs.IsDir();
      f.Mode = ModeText(e.attrs.permissions.value_or(0));
      // Seconds from the server become milliseconds.
      f.ModifiedAt = int64_t(e.attrs.mtime.value_or(0)) * 1000;
      out.push_back(std::move(f));
    }
  }
  sftp.CloseHandle(*handle);
  std::sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) {
    // Directories come first, then names without regard to case. Names that differ only in case
    // compare as equal, so their order is not fixed.
    if (a.IsDir != b.IsDir) return a.IsDir;
    return ToLower(a.Name) < ToLower(b.Name);
  });
  return out;
}

Result<FileEntry> Client::Stat(const std::string& path) {
  auto wire = Primary();
  if (!wire) return Fail(wire.error());
  auto a = (*wire)->Stat(path);
  if (!a) return Failf("sftpclient: stat failed for %s: %w", path, a.error());
  FileEntry f;
  f.Name = BaseOf(path);
  f.Path = path;
  f.Size = int64_t(a->size.value_or(0));
  f.IsDir = a->IsDir();
  f.Mode = ModeText(a->permissions.value_or(0));
  f.ModifiedAt = int64_t(a->mtime.value_or(0)) * 1000;
  return f;
}

Status Client::Mkdir(const std::string& path) {
  auto wire = Primary();
  if (!wire) return Fail(wire.error());
  return (*wire)->Mkdir(path);
}

// Makes the missing parents first, then the folder itself. For "/a/b/c" with only "/a" there, it
// goes up to "/a", then makes "/a/b" and "/a/b/c". A failed Stat is taken as missing, and the
// depth limit bounds the recursion.
Status Client::MkdirAllOn(Wire& sftp, const std::string& path, int depth) {
  if (depth > 256) return Fail("too many path elements");
  if (auto a = sftp.Stat(path)) {
    if (a->IsDir()) return Ok();
    return Failf("mkdir %s: not a directory", path);
  }
  std::string clean = CleanPath(path);
  auto slash = clean.rfind('/');
  // A slash at position 0 leaves only the root as parent, which is not asked for.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MkdirAllOn(sftp, clean.substr(0, slash), depth + 1); !s) return s;
  }
  auto made = sftp.Mkdir(path);
  if (!made) {
    // Someone else may have made it meanwhile.
    if (auto a = sftp.Lstat(path); a && a->IsDir()) return Ok();
    return made;
  }
  return Ok();
}

Status Client::MkdirAll(const std::string& path) {
  auto wire = Primary();
  if (!wire) return Fail(wire.error());
  return MkdirAllOn(**wire, path, 0);
}

// Tries the path as a file and then as an empty directory, without asking its type first. If both
// fail, Lstat decides which error fits; it does not follow links, so a link to a directory reports
// the file error.
Status Client::Remove(const std::string& path) {
  auto wire = Primary();
  if (!wire) return Fail(wire.error());
  Wire& sftp = **wire;
  auto asFile = sftp.Remove(path);
  if (asFile) return Ok();
  auto asDir = sftp.Rmdir(path);
  if (asDir) return Ok();
  auto a = sftp.Lstat(path);
  if (a && a->IsDir()) return asDir;
  return asFile;
}

Status Client::Rename(const std::string& from, const std::string& to) {
  auto wire = Primary();
  if (!wire) return Fail(wire.error());
  return (*wire)->Rename(from, to);
}

Result<std::string> Client::Pwd() {
  auto wire = Primary();
  if (!wire) return Fail(wire.error());
  // The server resolves "." to the full path of its working folder.
  return (*wire)->RealPath(".");
}

Status Client::Download(const std::string& remotePath, const std::string& localPath, const ProgressFunc& progress) {
  int64_t total = 0;
  {
    auto wire = Primary();
    if (!wire) return Fail(wire.error());
    auto a = (*wire)->Stat(remotePath);
    if (!a) return Failf("sftpclient: stat failed: %w", a.error());
    // Used for progress only: the copy runs to the end of the file, and a size left out shows as
    // 0.
    total = int64_t(a->size.value_or(0));
  }
  // The remote file is opened first, so a failure there does not create or empty the local one.
  auto r = OpenReader(remotePath);
  if (!r) return Fail(r.error());
  RemoteReader& reader = **r;
  int fd = ::open(localPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The reason is kept before closing the reader, which may change errno.
    Error cause(ErrnoText(errno));
    reader.Close();
    return Failf("sftpclient: failed to create local file: %w", cause);
  }
  int64_t transferred = 0;
  // Written straight from the replies, 64 KiB at a time.
  Status copied = CopyWithProgress([&](std::span<uint8_t>) { return reader.Next(SIZE_MAX); },
                                   [&](std::span<const uint8_t> b) { return WriteAllFd(fd, b); }, total, remotePath,
                                   progress, transferred);
  // A local file that cannot be closed may not hold what was written.
  bool closeFailed = ::close(fd) != 0;
  Error closeErr(closeFailed ? ErrnoText(errno) : std::string());
  reader.Close();
  // A copy error comes before a close error, being the earlier cause.
  if (!copied) return copied;
  if (closeFailed) return Failf("sftpclient: write failed: %w", closeErr);
  if (progress) progress(TransferProgress{transferred, total, remotePath, true, {}});
  return Ok();
}

// Opens a file on a chosen lane and passes the lease on with the handle. If the open fails, the
// lease ends with this call and the lane is free for others.
Result<Client::Opened> Client::OpenOnLane(const std::string& path, uint32_t flags, const char* what) {
  auto lane = PickLane();  // fails once the client is closed
  if (!lane) return Fail(lane.error());
  auto h = lane->first->Open(path, flags);
  if (!h) {
    // A close that came during the open is what ended it, whatever the wire saw.
    if (std::lock_guard lock(mu_); closed_) return Fail(Closed());
    return Failf("%s: %w", what, h.error());
  }
  return Opened{lane->first, *h, std::move(lane->second)};
}

Result<std::shared_ptr<RemoteWriter>> Client::CreateWriter(const std::string& remotePath) {
  // The remote file is emptied as soon as it is opened, before any data is sent.
  auto o = OpenOnLane(remotePath, FXF_READ | FXF_WRITE | FXF_CREAT | FXF_TRUNC, "sftpclient: failed to create remote file");
  if (!o) return Fail(o.error());
  return std::make_shared<RemoteWriter>(o->wire, o->handle, budget_, std::move(o->lane));
}

Result<std::shared_ptr<RemoteReader>> Client::OpenReader(const std::string& remotePath) {
  auto o = OpenOnLane(remotePath, FXF_READ, "sftpclient: failed to open remote file");
  if (!o) return Fail(o.error());
  return std::make_shared<RemoteReader>(o->wire, o->handle, budget_, std::move(o->lane));
}

Status Client::Upload(const std::string& localPath, const std::string& remotePath, const ProgressFunc& progress) {
  int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("sftpclient: failed to open local file: %w", Error(ErrnoText(errno)));
  struct stat st {};
  // The local file is opened and measured before the remote one is touched, so an unreadable
  // source does not empty the target. The size only serves progress.
  if (::fstat(fd, &st) != 0) {
    Error cause(ErrnoText(errno));
    ::close(fd);
    return Failf("sftpclient: failed to stat local file: %w", cause);
  }
  auto w = CreateWriter(remotePath);
  if (!w) {
    ::close(fd);
    return Fail(w.error());
  }
  std::shared_ptr<RemoteWriter> writer = *w;
  int64_t transferred = 0;
  Status copied = CopyWithProgress(
      [&](std::span<uint8_t> b) -> Result<std::span<const uint8_t>> {
        auto n = ReadFd(fd, b);
        if (!n) return Fail(n.error());
        return std::span<const uint8_t>(b.data(), *n);
      },
                                   [&](std::span<const uint8_t> b) { return writer->Write(b); }, int64_t(st.st_size),
                                   remotePath, progress, transferred);
  // Writes are acknowledged late: the close is where the last of them land.
  Status closed = writer->Close();
  ::close(fd);
  if (!copied) return copied;
  if (!closed) return Failf("sftpclient: write failed: %w", closed.error());
  if (progress) progress(TransferProgress{transferred, int64_t(st.st_size), remotePath, true, {}});
  return Ok();
}

Status Client::UploadBytes(const std::string& remotePath, std::span<const uint8_t> data, const ProgressFunc& progress) {
  auto w = CreateWriter(remotePath);
  if (!w) return Fail(w.error());
  std::shared_ptr<RemoteWriter> writer = *w;
  size_t pos = 0;
  int64_t transferred = 0;
  Status copied = CopyWithProgress(
      [&](std::span<uint8_t> b) -> Result<std::span<const uint8_t>> {
        // 70000 bytes go out as 32768, 32768 and 4464, then an empty view ends the loop. The
        // buffer only sets the chunk size; the data is not copied into it.
        size_t n = std::min(b.size(), data.size() - pos);
        pos += n;
        return data.subspan(pos - n, n);
      },
      [&](std::span<const uint8_t> b) { return writer->Write(b); }, int64_t(data.size()), remotePath, progress,
      transferred);
  // The last request is sent and the outstanding replies are collected here, so success is known
  // only after this call.
  Status closed = writer->Close();
  if (!copied) return copied;
  if (!closed) return Failf("sftpclient: write failed: %w", closed.error());
  if (progress) progress(TransferProgress{transferred, int64_t(data.size()), remotePath, true, {}});
  return Ok();
}

// Ends all transfers, open or waiting. A second call returns Ok at once, even while the first is
// still at work.
Status Client::Close() {
  std::shared_ptr<Wire> wire;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    wire = sftp_;
  }
  // Closed before the channels, so a transfer waiting for a place fails now and not after its
  // timeout.
  if (budget_) budget_->Close();
  std::vector<std::shared_ptr<Wire>> wires;
  {
    std::lock_guard lock(lanesMu_);
    // Set under the same lock that gathers the wires: a lane finished later sees it and shuts its
    // own channel down.
    lanesClosed_ = true;
    for (auto& l : lanes_)
      if (l.wire) wires.push_back(l.wire);
  }
  lanesCv_.notify_all();
  for (auto& w : wires) w->Shutdown();
  if (wire) wire->Shutdown();
  return Ok();
}

}  // namespace tq::sftpclient
