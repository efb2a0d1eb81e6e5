/*
 * Adapts the SSH client's TCP tunnel to the Tunnel interface. The connector turns the settings
 * into the client's options, opens the connection and wraps it in an SSHTunnel, which dials
 * targets through it and closes it when destroyed.
 */
#include "vncclient/ssh_connector.hpp"

#include "core/codec.hpp"
#include "core/random.hpp"
#include "sshclient/hostkey.hpp"
#include "sshclient/tunnel.hpp"

namespace tq::vncclient {
namespace {

class SSHTunnel : public Tunnel {
 public:
  explicit SSHTunnel(std::shared_ptr<sshclient::TCPTunnel> t) : t_(std::move(t)) {}
  ~SSHTunnel() override { Close(); }
  Result<int> DialTCP(const std::string& address) override {
    std::string host, port;
    int64_t p = 0;
    if (!sshclient::SplitHostPort(address, host, port) || !ParseInt64(port, p)) return Fail("bad address " + address);
    return t_->DialTCP(host, p);
  }
  void Close() override { t_->Close(); }

 private:
  static bool ParseInt64(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    out = 0;
    for (char c : s) {
      // The limit is tested before multiplying, so out never exceeds 1000009 and a long run of
      // digits cannot overflow. Signs and spaces are refused too.
      if (c < '0' || c > '9' || out > 100000) return false;
      out = out * 10 + (c - '0');
    }
    return true;
  }
  std::shared_ptr<sshclient::TCPTunnel> t_;
};

}  // namespace

TunnelConnector SSHTunnelConnector() {
  return [](const TunnelSettings& s) -> Result<std::shared_ptr<Tunnel>> {
    sshclient::TunnelOptions o;
    o.host = s.host;
    o.port = s.port;
    o.user = s.user;
    o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.dialTimeout);
    o.stop = s.stop;
    // The methods keep the order of the settings.
    for (const auto& m : s.methods) {
      switch (m.kind) {
        case TunnelAuth::Kind::Agent:
          if (auto a = sshclient::AgentAuthFromFd(m.agentFd)) o.methods.push_back(std::move(*a));
          break;
        case TunnelAuth::Kind::PrivateKey: {
          // The parser gets a temporary copy of the key text, wiped below whether or not it
          // parsed.
          std::string text(AsText(m.privateKey));
          if (auto k = sshclient::KeyAuthFromText(text, m.passphrase)) o.methods.push_back(std::move(*k));
          Wipe(text);
          break;
        }
        case TunnelAuth::Kind::Password: {
          sshclient::AuthMethod pw;
          pw.kind = sshclient::AuthMethod::Kind::Password;
          // The lambda owns a copy of the password, so it does not depend on the settings
          // outliving this call.
          pw.password = [p = m.password]() { return Result<std::string>(p); };
          o.methods.push_back(std::move(pw));
          break;
        }
      }
    }
    HostKeyCallback check = s.hostKeyCallback;
    o.hostKeyCallback = [check](const std::string& address, const std::string& remote,
                                const sshclient::PublicKey& key) -> Status {
      // Without a callback each host key is refused, so a forgotten setting fails the connection
      // instead of accepting an unknown host.
      if (!check) return Fail("SSH host key callback is required");
      return check(address, remote, key.blob);
    };
    auto t = sshclient::TCPTunnel::Open(o);
    if (!t) return Fail(t.error());
    return std::static_pointer_cast<Tunnel>(std::make_shared<SSHTunnel>(*t));
  };
}

}  // namespace tq::vncclient
