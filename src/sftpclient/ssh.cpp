#include "sftpclient/ssh.hpp"

#include "core/format.hpp"

namespace tq::sftpclient {
namespace {

class SSHChannel : public ByteChannel {
 public:
  explicit SSHChannel(std::unique_ptr<sshclient::Channel> ch) : ch_(std::move(ch)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return ch_->Read(buf); }
  Status Write(std::span<const uint8_t> data) override { return ch_->Write(data); }
  void Close() override { ch_->Close(); }

 private:
  std::unique_ptr<sshclient::Channel> ch_;
};

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const std::shared_ptr<sshclient::Connection>& conn) {
  if (!conn) return Fail("sftpclient: failed to start SFTP subsystem: not connected");
  auto ch = conn->OpenSession();
  if (!ch) return Failf("sftpclient: failed to start SFTP subsystem: %w", ch.error());
  if (auto s = (*ch)->RequestSubsystem("sftp"); !s) return Failf("sftpclient: failed to start SFTP subsystem: %w", s.error());
  return Client::NewClient(std::make_shared<SSHChannel>(std::move(*ch)));
}

}  // namespace tq::sftpclient
