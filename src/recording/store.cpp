/*
 * Serves recordings back from their folder in two ways: readMeta streams a file for its header and
 * duration without keeping the events, while getWithLimit decodes every event into memory for
 * playback. Both read through LineReader, where an error text left in err separates a failure from
 * a normal end. GetStorageInfo and Cleanup build on List, so each of them scans every recording,
 * and Cleanup then removes files through Delete. IDs given by callers become paths in
 * recordingPath, whereas listing works from the directory's own file names.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <set>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "recording/recording.hpp"

namespace tq::recording {

namespace {

// Reads a file line by line (a line ends at "\n"; a "\r" before it is
// dropped; a last line without "\n" counts), each line at most kMaxLineBytes.
class LineReader {
 public:
  explicit LineReader(FILE* f) : f_(f) { buf_.reserve(kInitialLineBytes); }
  // False at the end; `err` is set when reading failed or a line was too long.
  bool Next(std::string& line, std::string& err) {
    line.clear();
    if (eof_) return false;
    for (;;) {
      // The unlocked variant avoids taking the stream lock for every byte; it requires that no
      // other thread uses this FILE, which holds because each caller opens its own.
      int c = getc_unlocked(f_);
      if (c == EOF) {
        if (std::ferror(f_)) {
          err = ErrnoText(errno);
          return false;
        }
        // Remembered so that a last line without a line feed is returned once and the following
        // call reports the end.
        eof_ = true;
        if (line.empty()) return false;
        break;
      }
      if (c == '\n') break;
      // Tested before the byte is added: a line of exactly kMaxLineBytes passes and one more byte
      // fails. A trailing "\r" counts, since it is dropped only afterwards.
      if (line.size() >= kMaxLineBytes) {
        err = "token too long";
        return false;
      }
      line.push_back(char(c));
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  FILE* f_;
  std::string buf_;
  bool eof_ = false;
};

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Returns null on failure. Once fdopen succeeds the FILE owns the descriptor and fclose releases
// both; if it fails, the descriptor has to be closed here.
File openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) ::close(fd);
  return File(f);
}

Result<Header> decodeHeader(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal into a header");
  Header h;
  try {
    ReadField(*j, "version", h.Version);
    ReadField(*j, "width", h.Width);
    ReadField(*j, "height", h.Height);
    ReadField(*j, "timestamp", h.Timestamp);
    ReadField(*j, "title", h.Title);
    // An env that is not an object is ignored, and so are entries whose value is not a string;
    // neither makes the header invalid.
    if (auto it = j->find("env"); it != j->end() && it->is_object()) {
      for (auto& [k, v] : it->items())
        if (v.is_string()) h.Env[k] = v.get<std::string>();
    }
  } catch (const std::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  return h;
}

// Accepts exactly [number, string, string]; anything else gives nullopt. The type text is not
// compared with "o" or "i", so other event types pass through.
std::optional<Event> decodeEvent(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j || !j->is_array() || j->size() != 3) return std::nullopt;
  const Json& a = *j;
  if (!a[0].is_number() || !a[1].is_string() || !a[2].is_string()) return std::nullopt;
  return Event{a[0].get<double>(), a[1].get<std::string>(), a[2].get<std::string>()};
}

std::string timeText(const Time& t) { return t.RFC3339Nano(); }

}  // namespace

Json ToJSON(const RecordingMeta& m) {
  Json j = Json::object();
  j["id"] = m.ID;
  j["sessionId"] = m.SessionID;
  j["title"] = m.Title;
  j["width"] = m.Width;
  j["height"] = m.Height;
  j["duration"] = m.Duration;
  j["size"] = m.Size;
  j["createdAt"] = timeText(m.CreatedAt);
  j["filePath"] = m.FilePath;
  return j;
}

Json ToJSON(const StorageInfo& s) {
  Json j = Json::object();
  j["count"] = s.Count;
  j["totalBytes"] = s.TotalBytes;
  // Both dates are left out of the JSON when there are no recordings.
  if (s.OldestCreatedAt) j["oldestCreatedAt"] = timeText(*s.OldestCreatedAt);
  if (s.NewestCreatedAt) j["newestCreatedAt"] = timeText(*s.NewestCreatedAt);
  j["maxRecordingBytes"] = s.MaxRecordingBytes;
  j["maxPlaybackBytes"] = s.MaxPlaybackBytes;
  return j;
}

Json ToJSON(const CleanupResult& c) {
  Json j = Json::object();
  j["deleted"] = c.Deleted;
  j["freedBytes"] = c.FreedBytes;
  return j;
}

std::shared_ptr<Store> NewStore(std::string dir) { return std::make_shared<Store>(std::move(dir)); }

// Separators and the names "." and ".." are refused, so the result names an entry directly in
// dir_. Surrounding white space is dropped: " abc " leads to "abc.cast".
Result<std::string> Store::recordingPath(const std::string& id) const {
  std::string_view t = TrimSpace(id);
  if (t.empty() || t == "." || t == ".." || t.find('/') != std::string_view::npos ||
      t.find('\\') != std::string_view::npos)
    return Fail("recording: invalid recording ID");
  return JoinPath(dir_, std::string(t) + ".cast");
}

// Takes a file name including its suffix, not an ID. An unreadable header fails the call, whereas
// a damaged event line only ends the search for the duration.
Result<RecordingMeta> Store::readMeta(const std::string& fileName) const {
  const std::string path = JoinPath(dir_, fileName);
  File f = openRead(path);
  if (!f) return Failf("open %s: %s", path, ErrnoText(errno));
  struct stat st {};
  // Asked of the open descriptor, so the size belongs to the file being read even if its name is
  // removed or replaced meanwhile.
  if (::fstat(::fileno(f.get()), &st) != 0) return Failf("stat %s: %s", path, ErrnoText(errno));
  LineReader lines(f.get());
  std::string line, err;
  // The header is the first value of the file.
  bool haveHeader = false;
  Header h;
  while (lines.Next(line, err)) {
    if (TrimSpace(line).empty()) continue;
    auto hd = decodeHeader(line);
    if (!hd) return std::unexpected(hd.error());
    h = std::move(*hd);
    haveHeader = true;
    break;
  }
  // An empty err means the file ended without a single non-blank line.
  if (!haveHeader) return Fail(err.empty() ? "EOF" : err);
  // The duration is the elapsed time of the last event before the end or the
  // first value that cannot be decoded.
  double duration = 0;
  while (lines.Next(line, err)) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (t.front() == ']' || t.front() == '}') break;
    // Validated without building the value: listing reads every line of
    // files of up to 250 MiB.
    if (!Json::accept(t)) break;
    // Valid JSON that is not an array is passed over and does not end the scan.
    if (t.front() != '[') continue;
    size_t k = 1;
    while (k < t.size() && (t[k] == ' ' || t[k] == '\t' || t[k] == '\r' || t[k] == '\n')) ++k;
    // Only the leading number is parsed: in [1.5,"o","x"] k is 1 and from_chars stops at the comma
    // with 1.5. An array that starts with something else leaves the previous duration in place.
    if (k < t.size() && (t[k] == '-' || (t[k] >= '0' && t[k] <= '9'))) {
      double v = 0;
      auto r = std::from_chars(t.data() + k, t.data() + t.size(), v);
      if (r.ec == std::errc()) duration = v;
    }
  }
  RecordingMeta m;
  // The suffix is five characters long: "abc.cast" has eight, so the first three remain as the ID.
  m.ID = HasSuffix(fileName, ".cast") ? fileName.substr(0, fileName.size() - 5) : fileName;
  m.SessionID = m.ID;
  m.Title = h.Title;
  m.Width = h.Width;
  m.Height = h.Height;
  m.Duration = duration;
  m.Size = int64_t(st.st_size);
  m.CreatedAt = Time::FromUnix(h.Timestamp).Local();
  m.FilePath = path;
  return m;
}

Result<std::vector<RecordingMeta>> Store::List() const {
  // Creating the folder first makes a store that was never used list as empty instead of failing.
  if (auto st = MkdirAll(dir_, 0700); !st) return std::unexpected(st.error());
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr)
    return Failf("recording: failed to read directory: %w", Error("open " + dir_ + ": " + ErrnoText(errno)));
  std::vector<RecordingMeta> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!HasSuffix(name, ".cast")) continue;
    struct stat st {};
    // Flag 0 follows symbolic links, so a link is judged by its target; dangling links and
    // directories with the suffix are skipped.
    if (::fstatat(::dirfd(d), name.c_str(), &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    if (auto m = readMeta(name)) out.push_back(std::move(*m));
  }
  ::closedir(d);
  // Creation times come from the header in whole seconds, so ties are possible; the stable sort
  // keeps those in directory order.
  std::stable_sort(out.begin(), out.end(),
                   [](const RecordingMeta& a, const RecordingMeta& b) { return a.CreatedAt > b.CreatedAt; });
  return out;
}

Result<std::pair<Header, std::vector<Event>>> Store::Get(const std::string& id) const {
  return getWithLimit(id, kMaxPlaybackBytes);
}

Result<std::pair<Header, std::vector<Event>>> Store::getWithLimit(const std::string& id, int64_t limit) const {
  auto path = recordingPath(id);
  if (!path) return std::unexpected(path.error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0)
    return Failf("recording: failed to stat file: %w", Error("stat " + *path + ": " + ErrnoText(errno)));
  // Checked before anything is read, since all events are held in memory at once. A file of
  // exactly the limit is accepted.
  if (limit > 0 && int64_t(st.st_size) > limit)
    return Failf("recording: file is too large for playback (max %d bytes)", limit);
  File f = openRead(*path);
  if (!f) return Failf("recording: failed to open file: %w", Error("open " + *path + ": " + ErrnoText(errno)));
  LineReader lines(f.get());
  std::string line, err;
  if (!lines.Next(line, err)) {
    if (!err.empty()) return Failf("recording: failed to scan header: %w", Error(err));
    return Fail("recording: empty file");
  }
  auto h = decodeHeader(TrimSpace(line));
  if (!h) return Failf("recording: invalid header: %w", h.error());
  std::vector<Event> events;
  while (lines.Next(line, err)) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    // A line that does not decode is skipped and reading goes on, so later events are still
    // returned; readMeta, by contrast, stops at a line that is not valid JSON.
    if (auto ev = decodeEvent(t)) events.push_back(std::move(*ev));
  }
  // An overlong line or a read error fails the whole call, and the events gathered so far are
  // discarded.
  if (!err.empty()) return Failf("recording: failed to scan events: %w", Error(err));
  return std::make_pair(std::move(*h), std::move(events));
}

Status Store::Delete(const std::string& id) const {
  auto path = recordingPath(id);
  if (!path) return std::unexpected(path.error());
  // Unlinking only removes the name: a recorder that still has the file open goes on writing, and
  // the space is released when it closes.
  if (::unlink(path->c_str()) != 0)
    return Failf("recording: failed to delete: %w", Error("remove " + *path + ": " + ErrnoText(errno)));
  return Ok();
}

Result<StorageInfo> Store::GetStorageInfo() const {
  auto list = List();
  if (!list) return std::unexpected(list.error());
  StorageInfo info;
  for (const auto& m : *list) {
    ++info.Count;
    info.TotalBytes += m.Size;
    if (!info.OldestCreatedAt || m.CreatedAt < *info.OldestCreatedAt) info.OldestCreatedAt = m.CreatedAt;
    if (!info.NewestCreatedAt || m.CreatedAt > *info.NewestCreatedAt) info.NewestCreatedAt = m.CreatedAt;
  }
  return info;
}

// Works in two passes over one listing: first recordings past the age limit, then the oldest ones
// until the total fits. A limit of 0 or less turns its pass off. Recordings that cannot be deleted
// do not fail the call; they are just missing from the counts.
Result<CleanupResult> Store::Cleanup(int64_t maxAgeDays, int64_t maxTotalBytes) const {
  auto list = List();
  if (!list) return std::unexpected(list.error());
  int64_t total = 0;
  for (const auto& m : *list) total += m.Size;
  std::set<std::string> deleted;
  CleanupResult res;
  auto remove = [&](const RecordingMeta& m) {
    // The size pass walks the full listing again, so recordings already removed by age must be
    // skipped or they would be subtracted twice. After a failed deletion the total stays as it
    // was, and the size pass may try that recording again.
    if (deleted.contains(m.ID) || !Delete(m.ID)) return;
    deleted.insert(m.ID);
    total -= m.Size;
    res.FreedBytes += m.Size;
    ++res.Deleted;
  };
  if (maxAgeDays > 0) {
    // Ages beyond any clock reach back to before every recording.
    const int64_t days = std::min<int64_t>(maxAgeDays, 100000000);
    // 30 days give a cutoff 2592000 seconds back. The bound above also keeps the product within
    // int64_t: at most 8640000000000 seconds.
    const Time cutoff = Time::Now().AddSeconds(-days * 86400);
    for (const auto& m : *list)
      if (m.CreatedAt < cutoff) remove(m);
  }
  if (maxTotalBytes > 0 && total > maxTotalBytes) {
    auto oldest = *list;
    std::stable_sort(oldest.begin(), oldest.end(),
                     [](const RecordingMeta& a, const RecordingMeta& b) { return a.CreatedAt < b.CreatedAt; });
    for (const auto& m : oldest) {
      // With a limit of 500 and sizes 300, 200 and 400 from oldest to newest, the total goes 900,
      // 600, 400; the loop stops there and keeps the newest.
      if (total <= maxTotalBytes) break;
      remove(m);
    }
  }
  return res;
}

}  // namespace tq::recording
