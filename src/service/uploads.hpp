// The table of open chunked uploads: the page streams a file of up to 2 GiB
// to a remote path in Base64 pieces of at most 1 MiB.
//
// Contract:
// - At most 16 uploads are open at once. An upload leaves the table exactly
//   once: finished, cancelled, failed on a write, cancelled with its session
//   or at shutdown, or left idle past the idle limit. Every way out but
//   finishing closes the remote file and removes it, so no partial data
//   outlives its upload.
// - The table lock guards only the map and is held only for look-ups,
//   insertions, removals and the capacity checks; remote work runs outside
//   it. Each upload's own lock serialises its writes and its close, so a
//   close waits for a write in progress and bytes are never interleaved.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tq::service {

inline constexpr size_t kMaxOpenUploads = 16;
inline constexpr int64_t kMaxUploadBytes = 2147483648LL;  // 2 GiB, inclusive
inline constexpr size_t kMaxChunkBytes = 1048576;           // 1 MiB decoded
inline constexpr size_t kMaxChunkText = 1398104;            // padded Base64 of 1 MiB
inline constexpr size_t kMaxUploadDataBytes = 26214400;     // SFTPUploadData, 25 MiB
inline constexpr size_t kMaxUploadDataText = 34952536;
inline constexpr auto kUploadIdleLimit = std::chrono::minutes(15);

// The remote file an upload writes (created or truncated when it starts).
class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  virtual tq::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual tq::Status Close() = 0;
};

// How the table reaches the remote side for one session.
struct UploadBackend {
  std::function<tq::Result<std::unique_ptr<RemoteFile>>(const std::string& sessionID, const std::string& path)> open;
  std::function<tq::Status(const std::string& sessionID, const std::string& path)> remove;
};

// "invalid file name" unless the last element of the name is a usable file name.
tq::Result<std::string> SafeUploadName(std::string_view name);
// The slash-separated join of folder and name, cleaned ("." and ".." resolved,
// repeated slashes folded).
std::string CleanJoin(std::string_view folder, std::string_view name);
// Strict standard Base64 with padding; the error says where it went wrong.
tq::Result<std::vector<uint8_t>> DecodeBase64Strict(std::string_view text);

class UploadTable {
 public:
  using Clock = std::chrono::steady_clock;

  UploadTable() = default;
  UploadTable(const UploadTable&) = delete;
  UploadTable& operator=(const UploadTable&) = delete;

  // Checks the declared size and capacity, opens the remote file and returns
  // the new upload's ID.
  tq::Result<std::string> Start(const UploadBackend& backend, const std::string& sessionID,
                                const std::string& remoteFolder, const std::string& fileName, int64_t declaredSize);
  tq::Status Chunk(const std::string& uploadID, const std::string& base64);
  tq::Status Finish(const std::string& uploadID);
  tq::Status Cancel(const std::string& uploadID);
  // Every upload of one session, or all of them for "".
  void CancelFor(const std::string& sessionID);
  size_t Size() const;

  // Tests move the clock and shorten the idle limit.
  void SetClockForTest(std::function<Clock::time_point()> now, Clock::duration idleLimit);

 private:
  struct Upload {
    std::mutex mu;
    std::unique_ptr<RemoteFile> writer;
    std::string sessionID;
    std::string remotePath;
    int64_t written = 0;
    std::function<void()> removeRemote;
    Clock::time_point lastUsed;
  };

  std::shared_ptr<Upload> lookup(const std::string& id);
  std::shared_ptr<Upload> takeOut(const std::string& id);
  static void closeAndRemove(const std::shared_ptr<Upload>& u);
  // Cancels uploads left idle past the limit (outside the table lock).
  void sweepIdle();
  Clock::time_point now() const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Upload>> uploads_;
  std::function<Clock::time_point()> clock_;
  Clock::duration idleLimit_ = kUploadIdleLimit;
};

}  // namespace tq::service
