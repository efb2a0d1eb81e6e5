#pragma once
// Remote file management and transfer for one SSH session.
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

// Reads a remote file front to back with many READ requests in flight.
class RemoteReader {
 public:
  RemoteReader(std::shared_ptr<Wire> wire, std::string handle) : wire_(std::move(wire)), handle_(std::move(handle)) {}
  ~RemoteReader();
  // Up to buf.size() bytes; 0 at end of file.
  Result<size_t> Read(std::span<uint8_t> buf);
  Status Close();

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
// round trips. A failed write shows on a later Write or on Close.
class RemoteWriter {
 public:
  RemoteWriter(std::shared_ptr<Wire> wire, std::string handle) : wire_(std::move(wire)), handle_(std::move(handle)) {}
  ~RemoteWriter();
  Result<size_t> Write(std::span<const uint8_t> data);
  Status Close();

 private:
  Status Reap(size_t keep);
  Status Flush();
  std::mutex mu_;
  std::vector<uint8_t> pending_;
  std::shared_ptr<Wire> wire_;
  std::string handle_;
  std::deque<uint32_t> inflight_;
  uint64_t offset_ = 0;
  std::optional<Error> failed_;
  bool closed_ = false;
};

class Client {
 public:
  // Starts the SFTP subsystem over an open channel.
  static Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<ByteChannel> channel);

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
  Result<std::string> Pwd();
  Status Close();

 private:
  Status CheckOpen() const;
  Result<std::shared_ptr<RemoteWriter>> CreateLocked(const std::string& remotePath);
  Status MkdirAllLocked(const std::string& path, int depth);

  std::mutex mu_;
  std::shared_ptr<Wire> sftp_;
  bool closed_ = false;
};

}  // namespace tq::sftpclient
