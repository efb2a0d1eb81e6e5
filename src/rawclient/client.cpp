#include "rawclient/client.hpp"

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/thread.hpp"
#include "core/strings.hpp"

namespace tq::rawclient {

void to_json(Json& j, const HistoryEntry& e) {
  j = Json::object();
  j["timestamp"] = e.Timestamp.RFC3339Nano();
  j["direction"] = e.Direction;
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

Client::~Client() {
  std::shared_ptr<tcpconn::Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
    connected_ = false;
  }
  cancelled_ = true;
  if (conn) (void)conn->Close();
  // The reader keeps the client alive: it is either the last owner, at its
  // very end, or it has finished.
  JoinOrDetach(reader_);
}

void Client::SetCallbacks(DataFunc onData, ErrorFunc onError, CloseFunc onClose) {
  std::lock_guard lock(mu_);
  onData_ = std::move(onData);
  onError_ = std::move(onError);
  onClose_ = std::move(onClose);
}

Status Client::Connect() {
  {
    std::lock_guard lock(mu_);
    if (connected_) return Fail("already connected");
  }
  if (config_.Port == 0) return Fail("port must be specified for raw TCP connections");
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  std::string address = tcpconn::JoinHostPort(config_.Host, config_.Port);
  int64_t timeout = config_.ConnectTimeout == 0 ? 30 : config_.ConnectTimeout;
  auto conn = tcpconn::Dial(config_.Host, config_.Port, std::chrono::seconds(timeout));
  if (!conn) return Failf("raw TCP connection to %s failed: %w", address, conn.error());

  std::lock_guard lock(mu_);
  conn_ = *conn;
  connected_ = true;
  if (reader_.joinable()) reader_.detach();  // only when Connect runs on the old reader
  reader_ = std::thread([self = shared_from_this(), c = *conn] { self->ReadLoop(c); });
  return Ok();
}

Status Client::Write(std::span<const uint8_t> data) {
  std::shared_ptr<tcpconn::Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (!connected_ || !conn_) return Fail("not connected");
    conn = conn_;
  }
  if (auto st = conn->Write(data); !st) return st;
  Time at = Time::Now();
  AddHistory(HistoryEntry{at, "send", Bytes(data.begin(), data.end())});
  DataFunc onData;
  {
    std::lock_guard lock(mu_);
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
  if (!ending.empty() && !HasSuffix(out, ending)) out += ending;
  return Write(AsBytes(out));
}

Status Client::WriteHex(std::string_view text) {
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
  if (entry.Data.size() > kMaxHistoryBytes)
    entry.Data.erase(entry.Data.begin(), entry.Data.end() - std::ptrdiff_t(kMaxHistoryBytes));
  std::unique_lock lock(historyMu_);
  historyBytes_ += entry.Data.size();
  history_.push_back(std::move(entry));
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
    text = CaptureJSON(GetHistory());
  } catch (const std::exception& e) {
    return Failf("failed to marshal capture data: %w", Error(e.what()));
  }
  return WriteFileAtomic(path, text, 0600);
}

bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

Status Client::Close() {
  std::shared_ptr<tcpconn::Conn> conn;
  CloseFunc onClose;
  {
    std::lock_guard lock(mu_);
    if (!connected_) return Ok();
    connected_ = false;
    conn = std::move(conn_);
    onClose = onClose_;
  }
  cancelled_ = true;
  Status st = conn ? conn->Close() : Ok();
  if (onClose) onClose();
  return st;
}

void Client::ReadLoop(std::shared_ptr<tcpconn::Conn> conn) {
  std::vector<uint8_t> buf(kReadBufferSize);
  for (;;) {
    if (cancelled_) return;
    {
      std::lock_guard lock(mu_);
      if (!connected_ || !conn_) return;
    }
    auto n = conn->Read(buf);
    if (!n) {
      ErrorFunc onError;
      {
        std::lock_guard lock(mu_);
        onError = onError_;
      }
      if (onError) onError(Errorf("read error: %w", n.error()));
      (void)Close();
      return;
    }
    if (*n == 0) continue;
    Time at = Time::Now();
    Bytes block(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
    AddHistory(HistoryEntry{at, "recv", block});
    DataFunc onData;
    {
      std::lock_guard lock(mu_);
      onData = onData_;
    }
    if (onData) onData(block, "recv", at);
  }
}

}  // namespace tq::rawclient
