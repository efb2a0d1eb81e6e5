/*
 * Forwards the session interface to a protocol client that each adapter holds through a shared
 * pointer, so a connector can keep using the same client while the registry holds the adapter.
 * Write hands back the client's own status, while the result of closing is dropped. Only the
 * Telnet adapter passes on the window size; the raw one leaves Resize to its base class.
 */
#pragma once
// The Telnet and raw TCP sessions' clients in the registry, for the
// operations that reach them (break, raw history and captures).
#include <memory>

#include "rawclient/client.hpp"
#include "sessions/connector.hpp"
#include "telnetclient/client.hpp"

namespace tq::sessions {

class TelnetSessionClient : public SessionClient {
 public:
  explicit TelnetSessionClient(std::shared_ptr<telnetclient::Client> c) : c_(std::move(c)) {}
  Status Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  Status Resize(int64_t cols, int64_t rows) override {
    // Columns go with 80 and rows with 24, the usual terminal size.
    return c_->Resize(terminalDimension(cols, 80), terminalDimension(rows, 24));
  }
  void Close() override { (void)c_->Close(); }
  const std::shared_ptr<telnetclient::Client>& Client() const { return c_; }

 private:
  std::shared_ptr<telnetclient::Client> c_;
};

class RawSessionClient : public SessionClient {
 public:
  explicit RawSessionClient(std::shared_ptr<rawclient::Client> c) : c_(std::move(c)) {}
  Status Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  void Close() override { (void)c_->Close(); }
  const std::shared_ptr<rawclient::Client>& Client() const { return c_; }

 private:
  std::shared_ptr<rawclient::Client> c_;
};

std::shared_ptr<const Connector> NewTelnetConnector();
std::shared_ptr<const Connector> NewRawConnector();

}  // namespace tq::sessions
