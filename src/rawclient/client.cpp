/*
 * Sends and receives raw bytes over a stream session and records both directions in a bounded
 * history. The text, hex and escape writers turn their input into bytes and pass them to Write,
 * which sends, records and then calls the data handler. Incoming blocks take the same path through
 * OnBytes, without the sending. The handler and the history have separate locks, and neither is
 * held while the handler runs.
 */
#include "rawclient/client.hpp"

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::rawclient {

void to_json(Json& j, const HistoryEntry& e) {
  j = Json::object();
  j["timestamp"] = e.Timestamp.RFC3339Nano();
  j["direction"] = e.Direction;
  // Base64, because raw bytes need not be valid UTF-8, which a JSON string requires.
  j["data"] = Base64Encode(std::span<const uint8_t>(e.Data));
}

std::string CaptureJSON(const std::vector<HistoryEntry>& entries) {
  Json arr = Json::array();
  for (const auto& e : entries) arr.push_back(Json(e));
  return DumpJSON(arr, 2);
}

Client::Client(const models::Profile& profile) : config_(profile) {}

std::shared_ptr<Client> Client::NewClient(const models::Profile& profile) {
  return std::make_shared<Client>(profile);
}

Client::~Client() = default;

void Client::SetCallbacks(DataFunc onData, ErrorFunc onError, CloseFunc onClose) {
  {
    std::lock_guard lock(mu_);
    onData_ = std::move(onData);
  }
  SetHandlers(std::move(onError), std::move(onClose));
}

Status Client::Connect() {
  if (IsConnected()) return Fail("already connected");
  if (config_.Port == 0) return Fail("port must be specified for raw TCP connections");
  // A timeout of 0 in the profile means 30 seconds.
  int64_t timeout = config_.ConnectTimeout == 0 ? 30 : config_.ConnectTimeout;
  return Open(config_.Host, config_.Port, std::chrono::seconds(timeout), "raw TCP connection to %s failed: %w");
}

Status Client::Write(std::span<const uint8_t> data) {
  auto conn = LiveConn();
  if (!conn) return std::unexpected(conn.error());
  // A failed write returns here, so it reaches neither the history nor the handler.
  if (auto st = (*conn)->Write(data); !st) return st;
  Time at = Time::Now();
  AddHistory(HistoryEntry{at, "send", Bytes(data.begin(), data.end())});
  DataFunc onData;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock and called after it, so the handler may call SetCallbacks without a
    // deadlock.
    onData = onData_;
  }
  if (onData) {
    Bytes copy(data.begin(), data.end());
    onData(copy, "send", at);
  }
  return Ok();
}

Status Client::WriteText(std::string_view text) {
  std::string lineEnding = config_.RAW ? config_.RAW->LineEnding : std::string();
  std::string ending;
  if (lineEnding == "cr")
    ending = "\r";
  else if (lineEnding == "lf")
    ending = "\n";
  else if (lineEnding == "crlf" || lineEnding.empty())
    ending = "\r\n";
  std::string out(text);
  // An ending already there is not doubled: with "lf", "ls\n" stays as it is. With "crlf" the same
  // text becomes "ls\n\r\n", since a lone "\n" does not match. An unknown setting name adds
  // nothing.
  if (!ending.empty() && !HasSuffix(out, ending)) out += ending;
  return Write(AsBytes(out));
}

Status Client::WriteHex(std::string_view text) {
  // The whole input is parsed before anything is sent, so a bad digit sends nothing.
  auto bytes = ParseHexString(text);
  if (!bytes) return Failf("invalid hex input: %w", bytes.error());
  return Write(*bytes);
}

Status Client::WriteEscaped(std::string_view text) {
  auto bytes = ParseEscaped(text);
  if (!bytes) return Failf("escape processing failed: %w", bytes.error());
  return Write(*bytes);
}

void Client::AddHistory(HistoryEntry entry) {
  // An oversized block keeps its last kMaxHistoryBytes bytes, so a single entry can never exceed
  // the limit.
  if (entry.Data.size() > kMaxHistoryBytes)
    entry.Data.erase(entry.Data.begin(), entry.Data.end() - std::ptrdiff_t(kMaxHistoryBytes));
  std::unique_lock lock(historyMu_);
  historyBytes_ += entry.Data.size();
  history_.push_back(std::move(entry));
  // Drops the oldest entries until both limits hold; the newest always stays. historyBytes_ must
  // match the sum of the data sizes, or this loop would trim too much or too little.
  while (history_.size() > 1 && (history_.size() > kMaxHistoryEntries || historyBytes_ > kMaxHistoryBytes)) {
    historyBytes_ -= history_.front().Data.size();
    history_.pop_front();
  }
}

std::vector<HistoryEntry> Client::GetHistory() {
  std::shared_lock lock(historyMu_);
  return std::vector<HistoryEntry>(history_.begin(), history_.end());
}

void Client::ClearHistory() {
  std::unique_lock lock(historyMu_);
  history_.clear();
  historyBytes_ = 0;
}

Status Client::SaveCapture(const std::string& path) {
  std::string text;
  try {
    // Works on a copy of the history, so traffic can still be recorded while the file is written.
    text = CaptureJSON(GetHistory());
  } catch (const std::exception& e) {
    return Failf("failed to marshal capture data: %w", Error(e.what()));
  }
  // Mode 0600 lets just the owner read the capture, which holds the traffic unmasked.
  return WriteFileAtomic(path, text, 0600);
}

void Client::OnBytes(std::span<const uint8_t> bytes) {
  Time at = Time::Now();
  Bytes block(bytes.begin(), bytes.end());
  // The history gets its own copy of the block; the handler below is given the local one.
  AddHistory(HistoryEntry{at, "recv", block});
  DataFunc onData;
  {
    std::lock_guard lock(mu_);
    onData = onData_;
  }
  if (onData) onData(block, "recv", at);
}

}  // namespace tq::rawclient
