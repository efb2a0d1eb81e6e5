#pragma once
// Remote file management and transfer for one SSH session.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "sftpclient/budget.hpp"
#include "sftpclient/channel.hpp"
#include "sftpclient/wire.hpp"

namespace tq::sftpclient {

struct FileEntry {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  bool IsDir = false;
  std::string Mode;
  int64_t ModifiedAt = 0;  // Unix milliseconds
  std::string Owner;       // never filled
  bool operator==(const FileEntry&) const = default;
};

struct TransferProgress {
  int64_t Transferred = 0;
  int64_t Total = 0;
  std::string Path;
  bool Done = false;
  std::string Error;
};

void to_json(Json& j, const FileEntry& e);
void to_json(Json& j, const TransferProgress& p);

using ProgressFunc = std::function<void(TransferProgress)>;

// The file-mode text ("drwxr-xr-x", "Lrwxrwxrwx", "Dcrw-rw----").
std::string ModeText(uint32_t permissions);
// Lexical path cleaning as for remote paths ("/srv//x/../y/" -> "/srv/y").
std::string CleanPath(std::string_view path);
// Last element of a path, trailing slashes ignored; "/" for the root, "." for "".
std::string BaseOf(std::string_view path);

// Reads a remote file front to back with the requests in flight its share
// of the session's budget allows (see budget.hpp). A reader that is not read
// keeps its places; close it to give them back.
class RemoteReader {
 public:
  // `lane` (may be empty) is held while the reader is open.
  RemoteReader(std::shared_ptr<Wire> wire, std::string handle, std::shared_ptr<Budget> budget,
               std::shared_ptr<void> lane = {});
  ~RemoteReader();
  // Up to buf.size() bytes; 0 at end of file.
  Result<size_t> Read(std::span<uint8_t> buf);
  // The next bytes as they lie in the reply (valid until the next call),
  // at most `max`; empty at end of file. Saves Read's copy.
  Result<std::span<const uint8_t>> Next(size_t max);
  Status Close();
  // READ requests sent and not yet used.
  size_t InFlight() const { return share_->Held(); }

 private:
  struct Req {
    uint64_t offset;
    uint32_t len;
    uint32_t id;
  };
  Status Fill();
  void DropPending();
  std::shared_ptr<Wire> wire_;
  std::string handle_;
  std::shared_ptr<Budget::Share> share_;
  std::shared_ptr<void> lane_;
  std::deque<Req> inflight_;
  uint64_t nextOffset_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  std::vector<uint8_t> haveReply_;  // the body of the READ reply being used
  std::span<const uint8_t> have_;   // its data
  size_t havePos_ = 0;
};

// The writable, closable remote file: writes are sent at once and their
// acknowledgements collected later, so uploads are bound by bandwidth, not
// round trips; as many are unanswered as its share of the session's budget
// allows. A failed write shows on a later Write or on Close.
class RemoteWriter {
 public:
  RemoteWriter(std::shared_ptr<Wire> wire, std::string handle, std::shared_ptr<Budget> budget,
               std::shared_ptr<void> lane = {});
  ~RemoteWriter();
  Result<size_t> Write(std::span<const uint8_t> data);
  Status Close();
  // WRITE requests sent and not yet answered.
  size_t InFlight() const { return share_->Held(); }

 private:
  Status Reap(size_t keep);
  Status Flush();
  std::mutex mu_;
  std::vector<uint8_t> pending_;
  std::shared_ptr<Wire> wire_;
  std::string handle_;
  std::shared_ptr<Budget::Share> share_;
  std::shared_ptr<void> lane_;
  std::deque<uint32_t> inflight_;
  uint64_t offset_ = 0;
  std::optional<Error> failed_;
  bool closed_ = false;
};

// Opens one more SFTP channel of the same session (or fails).
using ChannelOpener = std::function<Result<std::shared_ptr<ByteChannel>>()>;

// Up to this many SFTP channels serve one client: a server moves one
// channel's data a packet at a time, so transfers that run at once are
// spread over channels of their own, the least busy first; a new one is
// opened when every channel already carries a transfer. Listings and other
// requests use the first. A transfer that finds every channel busy while one
// is being opened waits for that one (as long as its opening's own requests
// may take), so transfers started together spread evenly. Channels stay
// open until the client closes; once the server refused one, no more are
// asked for (sshd allows 10 sessions per connection by default, the
// terminal's among them). Each channel costs a
// reader thread and its 256 KiB read buffer; the replies of all of them
// together stay within the budget (budget.hpp).
inline constexpr size_t kMaxLanes = 8;

class Client {
 public:
  // Starts the SFTP subsystem over an open channel; `more` (may be empty)
  // opens further channels for concurrent transfers.
  static Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<ByteChannel> channel, ChannelOpener more = {});

  Result<std::vector<FileEntry>> List(const std::string& path);
  Result<FileEntry> Stat(const std::string& path);
  Status Mkdir(const std::string& path);
  Status MkdirAll(const std::string& path);
  Status Remove(const std::string& path);
  Status Rename(const std::string& from, const std::string& to);
  Status Download(const std::string& remotePath, const std::string& localPath, const ProgressFunc& progress);
  Status Upload(const std::string& localPath, const std::string& remotePath, const ProgressFunc& progress);
  Status UploadBytes(const std::string& remotePath, std::span<const uint8_t> data, const ProgressFunc& progress);
  Result<std::shared_ptr<RemoteWriter>> CreateWriter(const std::string& remotePath);
  Result<std::shared_ptr<RemoteReader>> OpenReader(const std::string& remotePath);
  // The requests in flight of every transfer of this client.
  Budget::Stats Transfers() const { return budget_->Snapshot(); }
  size_t ShareOf(size_t active) const { return budget_->ShareOf(active); }
  // SFTP channels open.
  size_t Lanes() const;
  // Transfers on each SFTP channel, the ones being opened included.
  std::vector<size_t> LaneLoads() const;
  Result<std::string> Pwd();
  Status Close();

 private:
  // The first channel's wire while the client is open. Requests run outside
  // the client's lock: a round trip of one caller must not hold up the
  // others (sixteen transfers started at once would open one after another).
  Result<std::shared_ptr<Wire>> Primary();
  Status MkdirAllOn(Wire& sftp, const std::string& path, int depth);

  std::mutex mu_;  // guards sftp_ and closed_
  struct Lane {
    std::shared_ptr<Wire> wire;                 // null while being opened
    std::shared_ptr<std::atomic<size_t>> busy;  // transfers on it or waiting for it
  };
  // The least busy lane, opening one when all are busy (a lane being opened
  // counts, and whoever picks it waits for it); the lease releases its place
  // when dropped.
  Result<std::pair<std::shared_ptr<Wire>, std::shared_ptr<void>>> PickLane();
  struct Opened {
    std::shared_ptr<Wire> wire;
    std::string handle;
    std::shared_ptr<void> lane;
  };
  // Opens a file on the least busy lane; `what` words a refusal.
  Result<Opened> OpenOnLane(const std::string& path, uint32_t flags, const char* what);
  void SetWindows(size_t bytes);

  std::shared_ptr<Wire> sftp_;
  std::shared_ptr<Budget> budget_;
  ChannelOpener more_;
  mutable std::mutex lanesMu_;  // after mu_ and the budget's
  std::condition_variable lanesCv_;  // a lane opened, failed to open, or the client closed
  std::vector<Lane> lanes_;          // lanes_[0].wire is sftp_
  size_t window_ = 0;
  bool lanesClosed_ = false;
  bool moreRefused_ = false;
  bool closed_ = false;
};

}  // namespace tq::sftpclient
