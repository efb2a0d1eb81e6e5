#pragma once
// The SSH session's client in the registry, for the operations that reach it
// (ping, SFTP, forwards, working folder).
#include <memory>

#include "sessions/connector.hpp"
#include "sshclient/client.hpp"

namespace tq::sessions {

class SSHSessionClient : public SessionClient {
 public:
  explicit SSHSessionClient(std::shared_ptr<sshclient::Client> c) : c_(std::move(c)) {}
  Status Write(std::span<const uint8_t> data) override;
  Status Resize(int64_t cols, int64_t rows) override;
  void Close() override;
  const std::shared_ptr<sshclient::Client>& Client() const { return c_; }

 private:
  std::shared_ptr<sshclient::Client> c_;
};

std::shared_ptr<const Connector> NewSSHConnector();

}  // namespace tq::sessions
