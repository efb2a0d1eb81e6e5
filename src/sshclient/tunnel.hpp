#pragma once
// An SSH connection that only carries TCP channels: the VNC and IRC tunnels.
// Each dial hands back a local socket whose other end is a "direct-tcpip"
// channel, relayed by the connection's I/O thread.
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "sshclient/auth.hpp"
#include "sshclient/connection.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::sshclient {

struct TunnelOptions {
  std::string host;
  int64_t port = 22;
  std::string user;
  std::vector<AuthMethod> methods;  // tried in order
  HostKeyCallbackFunc hostKeyCallback;
  std::chrono::milliseconds timeout{30000};
  // Ends the dial and the handshake at once when asked to stop.
  std::stop_token stop;
};

class TCPTunnel {
 public:
  static Result<std::shared_ptr<TCPTunnel>> Open(const TunnelOptions& options);
  ~TCPTunnel();
  // A connected stream socket to host:port as the server resolves it; the
  // caller owns it.
  Result<int> DialTCP(const std::string& host, int64_t port);
  void Close();
  std::shared_ptr<Connection> Conn() const;

 private:
  mutable std::mutex mu_;  // Close may race with a dial
  std::shared_ptr<Connection> conn_;
};

// A public-key method from a key file's contents; an empty passphrase for an
// unencrypted key.
Result<AuthMethod> KeyAuthFromText(const std::string& keyText, const std::string& passphrase);
// An agent method over an open agent connection (duplicated, so the caller
// keeps its descriptor); fails when the agent lists no keys.
Result<AuthMethod> AgentAuthFromFd(int agentFd);

}  // namespace tq::sshclient
