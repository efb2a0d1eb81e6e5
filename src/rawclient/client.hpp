#pragma once
// One plain TCP connection for the raw view: bytes go out and come in
// unchanged, and every block in either direction lands in a bounded history
// that can be saved as a capture file.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "models/models.hpp"
#include "tcpconn/stream_session.hpp"

namespace tq::rawclient {

inline constexpr size_t kReadBufferSize = 4096;
inline constexpr size_t kMaxHistoryEntries = 10000;
inline constexpr size_t kMaxHistoryBytes = 10485760;

struct HistoryEntry {
  Time Timestamp;
  std::string Direction;  // "send" or "recv"
  Bytes Data;
};

void to_json(Json& j, const HistoryEntry& e);

// Callbacks run on the reader thread (or the writer's, for "send"); the bytes
// are valid for the call only.
using DataFunc = std::function<void(std::span<const uint8_t>, const std::string& direction, const Time& at)>;
using ErrorFunc = std::function<void(const Error&)>;
using CloseFunc = std::function<void()>;

Result<Bytes> ParseHexString(std::string_view text);
Result<Bytes> ParseEscaped(std::string_view text);
// The capture file's text: an indented JSON array of the entries.
std::string CaptureJSON(const std::vector<HistoryEntry>& entries);

// The life cycle is the stream session's (see tcpconn/stream_session.hpp):
// Close from any thread stops a Connect in progress, a closed client can
// connect again, and owners always Close. The history outlives Close.
class Client : public tcpconn::StreamSession {
 public:
  static std::shared_ptr<Client> NewClient(const models::Profile& profile);
  explicit Client(const models::Profile& profile);
  ~Client();

  void SetCallbacks(DataFunc onData, ErrorFunc onError, CloseFunc onClose);
  Status Connect();
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data) { return Write(AsBytes(data)); }
  Status WriteText(std::string_view text);
  Status WriteHex(std::string_view text);
  Status WriteEscaped(std::string_view text);
  std::vector<HistoryEntry> GetHistory();
  void ClearHistory();
  Status SaveCapture(const std::string& path);

 private:
  void OnBytes(std::span<const uint8_t> block) override;
  void AddHistory(HistoryEntry entry);

  std::mutex mu_;  // guards onData_
  const models::Profile config_;
  DataFunc onData_;

  std::shared_mutex historyMu_;
  std::deque<HistoryEntry> history_;
  size_t historyBytes_ = 0;
};

}  // namespace tq::rawclient
