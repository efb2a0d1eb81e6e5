/*
 * Connects to a VNC server, directly or through an SSH tunnel, and puts a local WebSocket relay in
 * front of it. Connect registers an attempt under the mutex, then dials, waits for the server's
 * greeting and starts the relay without holding it, and takes the mutex again to publish the
 * result. Close can therefore step in at any point: it signals the attempt's stop token, and a
 * Connect that can no longer commit tears down what it has built.
 */
#include "vncclient/client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/codec.hpp"
#include "core/duration.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "net/address.hpp"
#include "net/dial.hpp"
#include "tcpconn/conn.hpp"
#include "vncclient/relay.hpp"

namespace tq::vncclient {

// Only the error callback is kept from this configuration. Connect reads everything else from the
// one it is given, but ignores the OnError in that.
Client::Client(const Config& config) : onError_(config.OnError) {}

std::shared_ptr<Client> Client::NewClient(const Config& config) { return std::make_shared<Client>(config); }

Client::~Client() { Close(); }

namespace {

std::chrono::seconds timeoutOf(const Config& c) { return c.ConnectTimeout.count() > 0 ? c.ConnectTimeout : kDialTimeout; }

// A server that accepts and then says nothing is not connected: its greeting
// must come within the time-out (a close of the client ends the wait).
Result<std::string> readGreeting(int fd, std::chrono::seconds within, std::stop_token stop) {
  // The shutdown wakes the poll below. The callback is gone before this function returns, so it
  // cannot touch the descriptor number after the caller has closed it.
  std::stop_callback onStop(stop, [fd] { ::shutdown(fd, SHUT_RDWR); });
  const auto deadline = std::chrono::steady_clock::now() + within;
  std::string got;
  while (got.size() < kGreetingSize) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failf("no greeting from the VNC server within %s", FormatDuration(within));
    pollfd p{fd, POLLIN, 0};
    // The remaining time was cut to whole milliseconds, so one is added: with 1.7 ms left, poll
    // waits 2 ms instead of waking early.
    int n = ::poll(&p, 1, int(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (stop.stop_requested()) return Fail(net::CancelledError());
    if (n < 0) return Failf("poll: %s", ErrnoText(errno));
    if (n == 0) continue;
    char buf[kGreetingSize];
    // Asks only for the missing bytes: after 5 of 12, at most 7. Whatever the server sends beyond
    // the greeting stays in the socket for the relay.
    ssize_t r = ::recv(fd, buf, kGreetingSize - got.size(), 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Our own shutdown makes recv return 0 as well, so the stop must be tested before the server
    // is blamed for closing.
    if (stop.stop_requested()) return Fail(net::CancelledError());
    if (r <= 0) return Fail("the VNC server closed the connection before its greeting");
    got.append(buf, size_t(r));
  }
  if (!got.starts_with("RFB ")) return Fail("not a VNC server: its greeting is not \"RFB\"");
  return got;
}

}  // namespace

Result<int> Client::DialDirect(const Config& config, std::stop_token stop) {
  auto conn = tcpconn::Dial(config.VNCHost, config.VNCPort, timeoutOf(config), std::move(stop));
  if (!conn) return Failf("VNC connection failed: %w", conn.error());
  return (*conn)->Release();
}

Result<int> Client::DialTunnel(const Config& config, std::stop_token stop, std::shared_ptr<Tunnel>& out) {
  TunnelSettings settings;
  settings.host = config.SSHHost;
  settings.port = config.SSHPort;
  settings.address = net::JoinHostPort(config.SSHHost, config.SSHPort);
  if (!config.SSHHostKeyCallback) return Fail("SSH host key callback is required");
  settings.user = config.SSHUsername;
  settings.hostKeyCallback = config.SSHHostKeyCallback;
  settings.stop = stop;
  // Agent, key and password are added in this order, each only if configured, and the list can
  // hold all three.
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
  // These are copies made for the connector, wiped whether it succeeded or not; the secrets in
  // config stay as they are.
  for (auto& m : settings.methods) {
    Wipe(m.password);
    Wipe(m.passphrase);
    Wipe(m.privateKey);
  }
  if (!tunnel) return Failf("SSH connection failed: %w", stop.stop_requested() ? net::CancelledError() : tunnel.error());
  std::string target = (config.VNCHost.empty() || config.VNCHost == config.SSHHost)
                           ? Sprintf("127.0.0.1:%d", config.VNCPort)
                           : net::JoinHostPort(config.VNCHost, config.VNCPort);
  // A placeholder that the dial always overwrites; it lets the result outlive the block that
  // limits the stop callback.
  Result<int> fd = Fail("unreachable");
  {
    // A close while the channel opens closes the tunnel, which ends the wait.
    std::shared_ptr<Tunnel> t = *tunnel;
    std::stop_callback onStop(stop, [t] { t->Close(); });
    fd = t->DialTCP(target);
  }
  if (!fd) {
    (*tunnel)->Close();
    return Failf("VNC tunnel dial failed: %w", stop.stop_requested() ? net::CancelledError() : fd.error());
  }
  out = *tunnel;
  return *fd;
}

Result<std::string> Client::Connect(const Config& config) {
  net::Lifecycle::Attempt attempt;
  {
    std::lock_guard lock(mu_);
    if (life_.Connected()) return wsURL_;
    auto a = life_.Begin();
    if (!a) return std::unexpected(a.error());
    attempt = std::move(*a);
  }
  // Takes the mutex itself, so it must not be called while mu_ is held.
  auto abandon = [&] {
    std::lock_guard lock(mu_);
    life_.Abandon(attempt);
  };
  std::shared_ptr<Tunnel> tunnel;
  auto fd = config.SSHTunnel ? DialTunnel(config, attempt.stop, tunnel) : DialDirect(config, attempt.stop);
  if (!fd) {
    abandon();
    return std::unexpected(fd.error());
  }
  auto greeting = readGreeting(*fd, timeoutOf(config), attempt.stop);
  if (!greeting) {
    ::close(*fd);
    if (tunnel) tunnel->Close();
    abandon();
    return Failf("VNC connection failed: %w", attempt.stop.stop_requested() ? net::CancelledError() : greeting.error());
  }

  const std::string path = "/" + HexEncode(RandomBytes(16));
  Relay::Options opts;
  opts.path = path;
  opts.pageOrigins = config.PageOrigins ? *config.PageOrigins : PageOrigins();
  opts.onError = onError_;
  // These bytes have already been taken off the socket, so the relay has to be given them to pass
  // them on.
  opts.greeting = std::move(*greeting);
  opts.handshakeTimeout = timeoutOf(config);
  auto relay = Relay::Start(*fd, std::move(opts));
  if (!relay) {
    abandon();
    if (tunnel) tunnel->Close();
    return Failf("failed to start WebSocket proxy: %w", relay.error());
  }
  {
    std::lock_guard lock(mu_);
    // Commit and the three members share one lock, so no other thread sees a connected client
    // without its URL.
    if (life_.Commit(attempt)) {
      relay_ = *relay;
      sshClient_ = tunnel;
      wsURL_ = Sprintf("ws://127.0.0.1:%d%s", relay_->Port(), path);
      return wsURL_;
    }
  }
  // Closed while connecting: nothing of this attempt stays open.
  (*relay)->Stop();
  if (tunnel) tunnel->Close();
  return Failf("VNC connection failed: %w", net::CancelledError());
}

// Close does not clear the URL, so a value here does not prove that the client is connected.
std::string Client::WSURL() {
  std::lock_guard lock(mu_);
  return wsURL_;
}

bool Client::IsConnected() {
  std::lock_guard lock(mu_);
  return life_.Connected();
}

void Client::Close() {
  std::shared_ptr<Relay> relay;
  std::shared_ptr<Tunnel> ssh;
  std::stop_source attempt{std::nostopstate};
  {
    std::lock_guard lock(mu_);
    attempt = life_.Close().attempt;
    // Moving out leaves the members empty, so a second Close, such as the destructor's, finds
    // nothing to stop.
    relay = std::move(relay_);
    ssh = std::move(sshClient_);
  }
  // Outside the lock: stopping waits for the relay's thread, which may be
  // inside the error callback of an owner that is closing us.
  if (attempt.stop_possible()) attempt.request_stop();
  if (relay) relay->Stop();
  if (ssh) ssh->Close();
}

}  // namespace tq::vncclient
