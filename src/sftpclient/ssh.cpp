#include "sftpclient/ssh.hpp"

#include "core/format.hpp"

namespace tq::sftpclient {
namespace {

class SSHChannel : public ByteChannel {
 public:
  explicit SSHChannel(std::unique_ptr<sshclient::Channel> ch) : ch_(std::move(ch)) {}
  // The wire parses whole reads: woken when the buffer is full or the flow pauses.
  Result<size_t> Read(std::span<uint8_t> buf) override { return ch_->Read(buf, sshclient::Stream::Stdout, std::nullopt, buf.size()); }
  Status Write(std::span<const uint8_t> data) override { return ch_->Write(data); }
  void Close() override { ch_->Close(); }
  void SetReceiveWindow(size_t bytes) override { ch_->SetReceiveWindow(bytes); }

 private:
  std::unique_ptr<sshclient::Channel> ch_;
};

Result<std::shared_ptr<ByteChannel>> OpenSubsystem(const std::shared_ptr<sshclient::Connection>& conn) {
  if (!conn) return Fail("not connected");
  auto ch = conn->OpenSession();
  if (!ch) return Fail(ch.error());
  if (auto s = (*ch)->RequestSubsystem("sftp"); !s) return Fail(s.error());
  return std::shared_ptr<ByteChannel>(std::make_shared<SSHChannel>(std::move(*ch)));
}

}  // namespace

Result<std::shared_ptr<Client>> NewClient(const std::shared_ptr<sshclient::Connection>& conn) {
  auto ch = OpenSubsystem(conn);
  if (!ch) return Failf("sftpclient: failed to start SFTP subsystem: %w", ch.error());
  // Further channels for transfers at once; they do not keep the connection.
  return Client::NewClient(*ch, [weak = std::weak_ptr<sshclient::Connection>(conn)] { return OpenSubsystem(weak.lock()); });
}

}  // namespace tq::sftpclient
