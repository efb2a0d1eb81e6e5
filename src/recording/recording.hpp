#pragma once
// Session recordings in the asciicast version 2 layout: one file per recorded
// session, "<session ID>.cast" in the recordings folder. Line 1 is the header
// object; every further line is one event [elapsed, "o"|"i", data].
//
// Recorder: written while the session runs, from the clients' reader threads
// (output) and the page's calls (input) at once. Its mutex serialises every
// event: the elapsed time is taken and the whole line written under it, with
// one write, so lines are whole and in time order. A failed write is undone
// (the file is cut back to its last whole line) and the event dropped;
// nothing is ever reported while events are written. When the next line
// would pass maxBytes the recording stops for good and the file stays valid.
//
// Store: no state but its folder and no lock; it may list, read and delete
// while a recording is being written. A file cut short (a crash) lists and
// plays back up to its last whole event line. Reads are bounded: a line may
// be at most kMaxLineBytes, playback refuses files over its limit, listing
// streams each file.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace tq::recording {

inline constexpr int64_t kMaxRecordingBytes = 262144000;  // 250 MiB
inline constexpr int64_t kMaxPlaybackBytes = 104857600;   // 100 MiB
inline constexpr size_t kInitialLineBytes = 65536;
inline constexpr size_t kMaxLineBytes = 8388608;  // 8 MiB

using EventType = std::string;
inline constexpr const char* kEventOutput = "o";
inline constexpr const char* kEventInput = "i";

struct Header {
  int64_t Version = 0;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Timestamp = 0;
  std::string Title;
  std::map<std::string, std::string> Env;
  bool operator==(const Header&) const = default;
};

struct Event {
  double Elapsed = 0;
  EventType Type;
  std::string Data;
  bool operator==(const Event&) const = default;
  // The three-element array form.
  Json MarshalJSON() const;
};

struct RecordingMeta {
  std::string ID;
  std::string SessionID;
  std::string Title;
  int64_t Width = 0;
  int64_t Height = 0;
  double Duration = 0;
  int64_t Size = 0;
  Time CreatedAt;
  std::string FilePath;
};

struct StorageInfo {
  int64_t Count = 0;
  int64_t TotalBytes = 0;
  std::optional<Time> OldestCreatedAt;
  std::optional<Time> NewestCreatedAt;
  int64_t MaxRecordingBytes = kMaxRecordingBytes;
  int64_t MaxPlaybackBytes = kMaxPlaybackBytes;
};

struct CleanupResult {
  int64_t Deleted = 0;
  int64_t FreedBytes = 0;
};

// The page's JSON forms (times as RFC 3339 text).
Json ToJSON(const Header& h);
Json ToJSON(const RecordingMeta& m);
Json ToJSON(const StorageInfo& s);
Json ToJSON(const CleanupResult& c);

class Recorder {
 public:
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  void WriteOutput(std::span<const uint8_t> data);
  void WriteInput(std::span<const uint8_t> data);
  Status Close();
  // Seconds since the recording started, also after it stopped.
  double Duration() const;
  int64_t EventCount() const;
  const std::string& FilePath() const { return filePath_; }
  // The header keeps the size given at the start; no resize event is written.
  void UpdateSize(int64_t, int64_t) {}

 private:
  friend Result<std::shared_ptr<Recorder>> newRecorderWithLimit(const std::string&, const std::string&,
                                                                const std::string&, int64_t, int64_t, int64_t);
  Recorder() = default;
  void writeEvent(const char* type, std::span<const uint8_t> data);

  mutable std::mutex mu_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point startTime_;
  Header header_;
  int64_t eventCount_ = 0;
  bool closed_ = false;
  std::string filePath_;
  int64_t bytesWritten_ = 0;
  int64_t maxBytes_ = 0;
};

// Creates the folder (0700) and "<id>.cast" in it (0666 before the umask,
// truncating an earlier recording of that ID) and writes the header.
Result<std::shared_ptr<Recorder>> newRecorderWithLimit(const std::string& dir, const std::string& id,
                                                       const std::string& title, int64_t width, int64_t height,
                                                       int64_t maxBytes);

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  const std::string& Dir() const { return dir_; }

  // Newest first; unreadable files are left out.
  Result<std::vector<RecordingMeta>> List() const;
  Result<std::pair<Header, std::vector<Event>>> Get(const std::string& id) const;
  // limit <= 0: no limit.
  Result<std::pair<Header, std::vector<Event>>> getWithLimit(const std::string& id, int64_t limit) const;
  Status Delete(const std::string& id) const;
  Result<StorageInfo> GetStorageInfo() const;
  Result<CleanupResult> Cleanup(int64_t maxAgeDays, int64_t maxTotalBytes) const;

  Result<std::string> recordingPath(const std::string& id) const;
  Result<RecordingMeta> readMeta(const std::string& fileName) const;

 private:
  std::string dir_;
};

std::shared_ptr<Store> NewStore(std::string dir);

// One compact JSON value and a line feed; "<", ">" and "&" are escaped when
// htmlSafe (event lines), kept as they are otherwise (the header).
std::string marshalJSONLine(const Json& value, bool htmlSafe);

}  // namespace tq::recording
