#include "vncclient/client.hpp"

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "net/address.hpp"
#include "tcpconn/conn.hpp"
#include "vncclient/relay.hpp"

namespace tq::vncclient {

Client::Client(const Config& config) : onError_(config.OnError) {}

std::shared_ptr<Client> Client::NewClient(const Config& config) { return std::make_shared<Client>(config); }

Client::~Client() { Close(); }

Result<int> Client::DialDirect(const Config& config) {
  auto conn = tcpconn::Dial(config.VNCHost, config.VNCPort, kDialTimeout);
  if (!conn) return Failf("VNC connection failed: %w", conn.error());
  return (*conn)->Release();
}

Result<int> Client::DialTunnel(const Config& config) {
  TunnelSettings settings;
  settings.host = config.SSHHost;
  settings.port = config.SSHPort;
  settings.address = net::JoinHostPort(config.SSHHost, config.SSHPort);
  if (!config.SSHHostKeyCallback) return Fail("SSH host key callback is required");
  settings.user = config.SSHUsername;
  settings.hostKeyCallback = config.SSHHostKeyCallback;
  if (config.SSHAgentAuth && config.SSHAgentConn >= 0) {
    TunnelAuth a;
    a.kind = TunnelAuth::Kind::Agent;
    a.agentFd = config.SSHAgentConn;
    settings.methods.push_back(std::move(a));
  }
  if (!config.SSHPrivateKey.empty()) {
    TunnelAuth a;
    a.kind = TunnelAuth::Kind::PrivateKey;
    a.privateKey = config.SSHPrivateKey;
    a.passphrase = config.SSHPassphrase;
    settings.methods.push_back(std::move(a));
  }
  if (!config.SSHPassword.empty()) {
    TunnelAuth a;
    a.kind = TunnelAuth::Kind::Password;
    a.password = config.SSHPassword;
    settings.methods.push_back(std::move(a));
  }
  if (!config.SSHConnector) return Failf("SSH connection failed: %w", Error("no SSH client available for the tunnel"));
  auto tunnel = config.SSHConnector(settings);
  for (auto& m : settings.methods) {
    Wipe(m.password);
    Wipe(m.passphrase);
    Wipe(m.privateKey);
  }
  if (!tunnel) return Failf("SSH connection failed: %w", tunnel.error());
  std::string target = (config.VNCHost.empty() || config.VNCHost == config.SSHHost)
                           ? Sprintf("127.0.0.1:%d", config.VNCPort)
                           : net::JoinHostPort(config.VNCHost, config.VNCPort);
  auto fd = (*tunnel)->DialTCP(target);
  if (!fd) {
    (*tunnel)->Close();
    return Failf("VNC tunnel dial failed: %w", fd.error());
  }
  sshClient_ = *tunnel;
  return *fd;
}

Result<std::string> Client::Connect(const Config& config) {
  std::lock_guard lock(mu_);
  if (connected_) return wsURL_;
  auto fd = config.SSHTunnel ? DialTunnel(config) : DialDirect(config);
  if (!fd) return std::unexpected(fd.error());

  const std::string path = "/" + HexEncode(RandomBytes(16));
  Relay::Options opts;
  opts.path = path;
  opts.pageOrigins = config.PageOrigins ? *config.PageOrigins : PageOrigins();
  opts.onError = onError_;
  auto relay = Relay::Start(*fd, std::move(opts));
  if (!relay) {
    if (sshClient_) {
      sshClient_->Close();
      sshClient_.reset();
    }
    return Failf("failed to start WebSocket proxy: %w", relay.error());
  }
  relay_ = *relay;
  // A client closed before it connected stays closed.
  if (cancelled_) relay_->Stop();
  wsURL_ = Sprintf("ws://127.0.0.1:%d%s", relay_->Port(), path);
  connected_ = true;
  return wsURL_;
}

std::string Client::WSURL() {
  std::lock_guard lock(mu_);
  return wsURL_;
}

bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

void Client::Close() {
  std::shared_ptr<Relay> relay;
  std::shared_ptr<Tunnel> ssh;
  {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    connected_ = false;
    relay = std::move(relay_);
    ssh = std::move(sshClient_);
  }
  // Outside the lock: stopping waits for the relay's thread, which may be
  // inside the error callback of an owner that is closing us.
  if (relay) relay->Stop();
  if (ssh) ssh->Close();
}

}  // namespace tq::vncclient
