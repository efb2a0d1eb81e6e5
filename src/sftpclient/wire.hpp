#pragma once
// SFTP version 3 over a byte stream, with any number of requests in flight:
// one reader thread matches replies to request IDs, so transfers pipeline
// their reads and writes and several callers share one session.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "sftpclient/channel.hpp"

namespace tq::sftpclient {

enum : uint8_t {
  FXP_INIT = 1, FXP_VERSION = 2, FXP_OPEN = 3, FXP_CLOSE = 4, FXP_READ = 5, FXP_WRITE = 6, FXP_LSTAT = 7,
  FXP_FSTAT = 8, FXP_SETSTAT = 9, FXP_FSETSTAT = 10, FXP_OPENDIR = 11, FXP_READDIR = 12, FXP_REMOVE = 13,
  FXP_MKDIR = 14, FXP_RMDIR = 15, FXP_REALPATH = 16, FXP_STAT = 17, FXP_RENAME = 18,
  FXP_STATUS = 101, FXP_HANDLE = 102, FXP_DATA = 103, FXP_NAME = 104, FXP_ATTRS = 105,
};
enum : uint32_t { FX_OK = 0, FX_EOF = 1, FX_NO_SUCH_FILE = 2, FX_PERMISSION_DENIED = 3, FX_FAILURE = 4 };
enum : uint32_t { FXF_READ = 1, FXF_WRITE = 2, FXF_APPEND = 4, FXF_CREAT = 8, FXF_TRUNC = 0x10, FXF_EXCL = 0x20 };

struct Attrs {
  std::optional<uint64_t> size;
  std::optional<uint32_t> permissions;
  std::optional<uint32_t> mtime;
  bool IsDir() const { return permissions && (*permissions & 0170000) == 0040000; }
};

struct NameEntry {
  std::string name;
  std::string longname;
  Attrs attrs;
};

// A reply as the reader thread received it.
struct Reply {
  uint8_t type = 0;
  std::vector<uint8_t> body;  // after type and id
};

// How long any one request waits for its reply (and Start for VERSION).
// A session whose server stops answering fails its requests with "SFTP
// request timed out"; one that closes fails them at once.
inline constexpr std::chrono::milliseconds kReplyTimeout{60000};

class Wire : public std::enable_shared_from_this<Wire> {
 public:
  // Sends INIT, reads VERSION and starts the reader thread.
  static Result<std::shared_ptr<Wire>> Start(std::shared_ptr<ByteChannel> channel,
                                             std::chrono::milliseconds replyTimeout = kReplyTimeout);
  ~Wire();

  // Ends the stream; every waiting and later request fails.
  void Shutdown();

  // One request, one reply.
  Result<std::string> Open(const std::string& path, uint32_t pflags);
  Status CloseHandle(const std::string& handle);
  Result<Attrs> Stat(const std::string& path);
  Result<Attrs> Lstat(const std::string& path);
  Result<std::string> OpenDir(const std::string& path);
  // nullopt at the end of the folder.
  Result<std::optional<std::vector<NameEntry>>> ReadDir(const std::string& handle);
  Status Remove(const std::string& path);
  Status Rmdir(const std::string& path);
  Status Mkdir(const std::string& path);
  Status Rename(const std::string& from, const std::string& to);
  Result<std::string> RealPath(const std::string& path);

  // Pipelining: send now, wait later. Abandon() drops a request whose reply
  // nobody will read.
  Result<uint32_t> SendRead(const std::string& handle, uint64_t offset, uint32_t len);
  // `settled` (may be empty) runs exactly once: when the write's reply came
  // (before Wait hands the reply out), its wait timed out, the session broke
  // or the send failed; on the thread that reads replies, or on the caller's.
  Result<uint32_t> SendWrite(const std::string& handle, uint64_t offset, std::span<const uint8_t> data,
                             std::function<void()> settled = {});
  Result<Reply> Wait(uint32_t id);
  void Abandon(uint32_t id);

  // The receive window the channel should grant (see ByteChannel).
  void SetReceiveWindow(size_t bytes) { channel_->SetReceiveWindow(bytes); }

  // Turns a STATUS reply into an error (OK is success).
  static Status StatusOf(const Reply& r);

 private:
  explicit Wire(std::shared_ptr<ByteChannel> ch) : channel_(std::move(ch)) {}
  Result<uint32_t> Send(uint8_t type, const std::vector<uint8_t>& payload, std::span<const uint8_t> tail = {},
                        std::function<void()> settled = {});
  Result<Reply> Call(uint8_t type, const std::vector<uint8_t>& payload);
  void ReadLoop();
  void FailAll(const Error& e);

  std::shared_ptr<ByteChannel> channel_;
  std::mutex sendMu_;
  std::mutex mu_;
  uint32_t nextID_ = 1;
  struct Slot {
    bool done = false;
    bool abandoned = false;
    Reply reply;
    std::function<void()> settled;
    std::condition_variable* waiter = nullptr;  // of the one Wait on it
  };
  std::map<uint32_t, Slot> pending_;
  std::optional<Error> broken_;
  std::chrono::milliseconds replyTimeout_ = kReplyTimeout;
  std::thread reader_;
};

// The data of a READ reply; eof is set (and the span empty) at end of file.
Result<std::span<const uint8_t>> DataOf(const Reply& r, bool& eof);

}  // namespace tq::sftpclient
