/*
 * Writes a session to disk as JSON lines: a header, then one timed event for each chunk of output
 * or input. newRecorderWithLimit opens the file, writes the header and hands out a Recorder whose
 * byte count already covers it. WriteOutput and WriteInput both go through writeEvent, which
 * builds the line in memory, checks it against the cap and appends it. Those calls and Close share
 * the descriptor, the byte count and the closed flag, which are changed under the mutex once the
 * recorder has been handed out.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "recording/recording.hpp"

namespace tq::recording {

namespace {

// Shortest text that reads back to the same double, without an exponent:
// 1.5 as 1.5, two whole seconds as 2.
std::string formatElapsed(double v) {
  char buf[128];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  // Fixed notation of a huge double can need over 300 digits; one that does not fit the buffer is
  // written as 0.
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

// The JSON string of an event's data in one pass: the escapes of a JSON
// encoder with HTML escaping on ("<", ">", "&" as \u003c, \u003e, \u0026),
// every byte that is not part of valid UTF-8 as U+FFFD.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // Control bytes and everything from 0x80 up stay false: the first go to the escape switch, the
  // others to the UTF-8 decoder.
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) t[uint8_t(c)] = false;
  return t;
}();

void appendEventString(std::string& out, std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string_view text = AsText(data);
  out.push_back('"');
  size_t i = 0;
  while (i < data.size()) {
    // Runs of bytes that need nothing are copied whole.
    size_t j = i;
    while (j < data.size() && kPlain[data[j]]) ++j;
    out.append(text.data() + i, j - i);
    i = j;
    if (i >= data.size()) break;
    const uint8_t c = data[i];
    if (c >= 0x80) {
      size_t n;
      const char32_t r = DecodeRune(text.substr(i), n);
      // The length tells a bad byte from a genuine U+FFFD in the data, which takes three bytes and
      // is copied like any other character.
      if (r == kRuneError && n == 1) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(text.data() + i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++i;
  }
  out.push_back('"');
}

// Loops because write may take only part of the data. On failure some bytes may already be in the
// file, and the callers deal with that: one removes the file, the other truncates it.
Status writeAll(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      // A signal arrived before anything was written; off is unchanged, so the same bytes are
      // tried again.
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    off += size_t(n);
  }
  return Ok();
}

}  // namespace

std::string marshalJSONLine(const Json& value, bool htmlSafe) {
  std::string out = htmlSafe ? DumpJSONHTMLSafe(value) : DumpJSON(value);
  out.push_back('\n');
  return out;
}

Json Event::MarshalJSON() const { return Json::array({Elapsed, Type, ToValidUTF8(Data)}); }

Json ToJSON(const Header& h) {
  Json j = Json::object();
  j["version"] = h.Version;
  j["width"] = h.Width;
  j["height"] = h.Height;
  j["timestamp"] = h.Timestamp;
  if (!h.Title.empty()) j["title"] = h.Title;
  if (!h.Env.empty()) {
    Json env = Json::object();
    for (const auto& [k, v] : h.Env) env[k] = v;
    j["env"] = std::move(env);
  }
  return j;
}

Result<std::shared_ptr<Recorder>> newRecorderWithLimit(const std::string& dir, const std::string& id,
                                                       const std::string& title, int64_t width, int64_t height,
                                                       int64_t maxBytes) {
  if (auto st = MkdirAll(dir, 0700); !st) return Failf("recording: failed to create directory: %w", st.error());
  const std::string path = JoinPath(dir, id + ".cast");
  // O_APPEND matters after a failed event: once the file is cut back, the next write lands at the
  // new end. With a plain file offset it would land past the end and leave a gap of zero bytes.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Failf("recording: failed to create file: %w", Error("open " + path + ": " + ErrnoText(errno)));
  // The constructor is private and open to this friend function only, so std::make_shared cannot
  // be used.
  std::shared_ptr<Recorder> r(new Recorder());
  r->fd_ = fd;
  r->filePath_ = path;
  r->maxBytes_ = maxBytes;
  // Event times are measured from this steady clock, so a change of the system time does not shift
  // them; only the header's timestamp is wall-clock time.
  r->startTime_ = std::chrono::steady_clock::now();
  r->header_.Version = 2;
  r->header_.Width = width;
  r->header_.Height = height;
  r->header_.Timestamp = Time::Now().Unix();
  r->header_.Title = title;
  r->header_.Env = {{"TERM", "xterm-256color"}};
  std::string line;
  try {
    line = marshalJSONLine(ToJSON(r->header_), false);
  } catch (const std::exception& e) {
    ::close(fd);
    // The destructor closes any descriptor that is not -1, so the field is reset to keep it from
    // closing this number a second time.
    r->fd_ = -1;
    ::unlink(path.c_str());
    return Failf("recording: failed to encode header: %w", Error(e.what()));
  }
  if (auto st = writeAll(fd, line); !st) {
    ::close(fd);
    r->fd_ = -1;
    ::unlink(path.c_str());
    return Failf("recording: failed to write header: %w", st.error());
  }
  // The header counts towards the cap, and this offset is also the lowest point a failed event can
  // be cut back to.
  r->bytesWritten_ = int64_t(line.size());
  return r;
}

Recorder::~Recorder() {
  // Without an earlier Close the descriptor is released here, but without fsync.
  if (fd_ >= 0) ::close(fd_);
}

void Recorder::WriteOutput(std::span<const uint8_t> data) { writeEvent(kEventOutput, data); }
void Recorder::WriteInput(std::span<const uint8_t> data) { writeEvent(kEventInput, data); }

void Recorder::writeEvent(const char* type, std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  // After Close, or once the cap was hit, events are dropped silently.
  if (closed_ || fd_ < 0) return;
  const auto d = std::chrono::steady_clock::now() - startTime_;
  const double elapsed = double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
  std::string line;
  // Room for the data, an eighth more for escapes and 48 bytes for the time, type and brackets;
  // heavier escaping just makes the string grow.
  line.reserve(data.size() + data.size() / 8 + 48);
  line.push_back('[');
  line += formatElapsed(elapsed);
  line += ",\"";
  line += type;
  line += "\",";
  appendEventString(line, data);
  line += "]\n";
  // A line may fill the cap exactly: with a cap of 1000 and 960 bytes written, a 40-byte line is
  // kept and a 41-byte line ends the recording. A cap of 0 or less means no limit.
  if (maxBytes_ > 0 && bytesWritten_ + int64_t(line.size()) > maxBytes_) {
    // The cap: stop for good, leaving a valid file that ends with the last
    // event that fitted.
    closed_ = true;
    ::fsync(fd_);
    ::close(fd_);
    fd_ = -1;
    return;
  }
  if (!writeAll(fd_, line)) {
    // Cut a partly written line off again so the file stays whole lines.
    if (::ftruncate(fd_, bytesWritten_) != 0) {
    }
    return;
  }
  // Advanced only after a complete write, so it marks the end of the last whole line, which the
  // truncation above relies on.
  bytesWritten_ += int64_t(line.size());
  ++eventCount_;
}

Status Recorder::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return Ok();
  closed_ = true;
  if (fd_ < 0) return Ok();
  // The field is cleared before anything can fail, so on every path below the descriptor is closed
  // once and the destructor leaves it alone.
  const int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Failf("recording: sync failed: %w", Error(ErrnoText(err)));
  }
  if (::close(fd) != 0) return Fail(ErrnoText(errno));
  return Ok();
}

double Recorder::Duration() const {
  std::lock_guard lock(mu_);
  const auto d = std::chrono::steady_clock::now() - startTime_;
  return double(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
}

int64_t Recorder::EventCount() const {
  std::lock_guard lock(mu_);
  return eventCount_;
}

}  // namespace tq::recording
