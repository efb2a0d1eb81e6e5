/*
 * Lets the session registry hold and close the VNC relay; only Close is forwarded, since the
 * viewer's traffic runs over the relay's WebSocket and not through Write.
 */
#pragma once
// The VNC session's relay client in the registry.
#include <memory>

#include "sessions/connector.hpp"
#include "vncclient/client.hpp"

namespace tq::sessions {

class VNCSessionClient : public SessionClient {
 public:
  explicit VNCSessionClient(std::shared_ptr<vncclient::Client> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  const std::shared_ptr<vncclient::Client>& Client() const { return c_; }

 private:
  std::shared_ptr<vncclient::Client> c_;
};

std::shared_ptr<const Connector> NewVNCConnector();

}  // namespace tq::sessions
