/*
 * Adapts the SSH client's TCP tunnel to the Tunnel interface. The opener copies the request into
 * TunnelOptions, collects the login methods and wraps the opened tunnel, whose Dial then yields
 * connected sockets.
 */
#include "ircclient/ssh_opener.hpp"

#include "core/random.hpp"
#include "sshclient/tunnel.hpp"

namespace tq::ircclient {
namespace {

// The destructor closes as well, so after an explicit Close the inner Close is called a second
// time and has to accept that.
class SSHTunnel : public Tunnel {
 public:
  explicit SSHTunnel(std::shared_ptr<sshclient::TCPTunnel> t) : t_(std::move(t)) {}
  ~SSHTunnel() override { Close(); }
  Result<UniqueFd> Dial(const std::string& host, int port, std::chrono::milliseconds) override {
    auto fd = t_->DialTCP(host, port);
    if (!fd) return Fail(fd.error());
    return UniqueFd(*fd);
  }
  void Close() override { t_->Close(); }

 private:
  std::shared_ptr<sshclient::TCPTunnel> t_;
};

}  // namespace

TunnelOpener SSHTunnelOpener(sshclient::HostKeyCallbackFunc hostKeyCheck) {
  return [hostKeyCheck](const TunnelRequest& r) -> Result<std::unique_ptr<Tunnel>> {
    sshclient::TunnelOptions o;
    o.host = r.Host;
    o.port = r.Port;
    o.user = r.Username;
    o.timeout = r.Timeout;
    o.stop = r.Stop;
    o.hostKeyCallback = hostKeyCheck;
    if (r.AgentAuth && r.AgentFD >= 0) {
      // An agent that cannot be used is skipped without an error, while a private key that fails
      // to parse ends the whole attempt below.
      if (auto a = sshclient::AgentAuthFromFd(r.AgentFD)) o.methods.push_back(std::move(*a));
    }
    if (!r.PrivateKey.empty()) {
      auto k = sshclient::KeyAuthFromText(r.PrivateKey, r.Passphrase);
      if (!k) return Fail(k.error());  // "parsing SSH private key: ..." reaches the caller
      o.methods.push_back(std::move(*k));
    }
    if (!r.Password.empty()) {
      sshclient::AuthMethod pw;
      pw.kind = sshclient::AuthMethod::Kind::Password;
      // Captures a copy of the password, because the callback must not depend on the request
      // reference r.
      pw.password = [p = r.Password]() { return Result<std::string>(p); };
      o.methods.push_back(std::move(pw));
    }
    auto t = sshclient::TCPTunnel::Open(o);
    if (!t) return Fail(t.error());
    return std::unique_ptr<Tunnel>(new SSHTunnel(*t));
  };
}

}  // namespace tq::ircclient
