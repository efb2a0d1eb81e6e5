#pragma once
// The SFTP client of an SSH session, made on first use over its connection.
#include <memory>

#include "sessions/connector.hpp"
#include "sftpclient/client.hpp"

namespace tq::sessions {

class SFTPSessionClient : public SessionClient {
 public:
  explicit SFTPSessionClient(std::shared_ptr<sftpclient::Client> c) : c_(std::move(c)) {}
  void Close() override { (void)c_->Close(); }
  const std::shared_ptr<sftpclient::Client>& Client() const { return c_; }

 private:
  std::shared_ptr<sftpclient::Client> c_;
};

}  // namespace tq::sessions
