#pragma once
// The IRC session's client in the registry, for the chat operations.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ircclient/client.hpp"
#include "sessions/connector.hpp"

namespace tq::sessions {

class IRCSessionClient : public SessionClient {
 public:
  explicit IRCSessionClient(std::shared_ptr<ircclient::Client> c) : c_(std::move(c)) {}
  void Close() override { c_->Close(); }
  const std::shared_ptr<ircclient::Client>& Client() const { return c_; }

 private:
  std::shared_ptr<ircclient::Client> c_;
};

std::shared_ptr<const Connector> NewIRCConnector();

// Tests shorten the client's protocol timings through this; empty otherwise.
extern std::function<void(ircclient::Config&)> ircTimings;

}  // namespace tq::sessions
