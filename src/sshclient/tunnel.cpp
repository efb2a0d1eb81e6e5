/*
 * Opens an SSH connection for carrying TCP streams and builds the authentication methods for it.
 * Open dials, runs the handshake and starts the connection, in that order, since each step
 * consumes the result of the one before. DialTCP then opens a channel per call and bridges it to
 * one end of a local socket pair. The connection pointer is shared between threads under the
 * mutex.
 */
#include "sshclient/tunnel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/format.hpp"
#include "core/random.hpp"
#include "sshclient/agent.hpp"
#include "sshclient/dial.hpp"
#include "sshclient/handshake.hpp"

namespace tq::sshclient {

Result<AuthMethod> KeyAuthFromText(const std::string& keyText, const std::string& passphrase) {
  ssh_key key = nullptr;
  // An empty passphrase is passed as null, and no callback is given, so libssh has no way to ask
  // for one and an encrypted key fails here.
  int rc = ssh_pki_import_privkey_base64(keyText.c_str(), passphrase.empty() ? nullptr : passphrase.c_str(), nullptr,
                                         nullptr, &key);
  if (rc != SSH_OK || key == nullptr) return Fail("parsing SSH private key: ssh: no key found");
  AuthMethod m;
  m.kind = AuthMethod::Kind::PublicKey;
  m.key = KeyPtr(key, [](ssh_key k) { ssh_key_free(k); });
  return m;
}

Result<AuthMethod> AgentAuthFromFd(int agentFd) {
  int fd = ::fcntl(agentFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail("agent connection is not open");
  auto agent = std::make_shared<AgentClient>(fd);
  // Listing now makes an unreachable or empty agent fail here instead of later during
  // authentication.
  auto ids = agent->List();
  if (!ids) return Fail(ids.error());
  if (ids->empty()) return Fail("agent holds no keys");
  AuthMethod m;
  m.kind = AuthMethod::Kind::Agent;
  m.agent = std::move(agent);
  return m;
}

Result<std::shared_ptr<TCPTunnel>> TCPTunnel::Open(const TunnelOptions& o) {
  if (!o.hostKeyCallback) return Fail("SSH host key callback is required");
  std::string address = JoinHostPort(o.host, o.port);
  auto fd = sshclient::DialTCP(address, o.timeout, o.stop);
  if (!fd) return Fail(fd.error());
  std::string remote = PeerAddress(*fd);
  ClientConfig cfg;
  cfg.user = o.user;
  cfg.auth = o.methods;
  cfg.hostKeyCallback = o.hostKeyCallback;
  cfg.timeout = o.timeout;
  cfg.stop = o.stop;
  // The handshake closes the descriptor when it fails, so closing it again here could hit a reused
  // number.
  auto session = ClientHandshake(*fd, address, remote.empty() ? address : remote, cfg);
  if (!session) return Fail(session.error());
  auto conn = Connection::Start(*session, *fd);
  if (!conn) return Fail(conn.error());
  auto t = std::make_shared<TCPTunnel>();
  t->conn_ = *conn;
  return t;
}

TCPTunnel::~TCPTunnel() { Close(); }

std::shared_ptr<Connection> TCPTunnel::Conn() const {
  std::lock_guard lk(mu_);
  return conn_;
}

Result<int> TCPTunnel::DialTCP(const std::string& host, int64_t port) {
  // The local shared pointer keeps the connection object alive if Close runs on another thread
  // during the dial.
  auto conn = Conn();
  if (!conn) return Fail("not connected");
  auto ch = conn->OpenDirectTCPIP(host, int(port));
  if (!ch) return Fail(ch.error());
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail("socketpair failed");
  if (auto s = (*ch)->Bridge(sv[1]); !s) {
    ::close(sv[0]);
    return Fail(s.error());
  }
  return sv[0];
}

void TCPTunnel::Close() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu_);
    // Moving the pointer out under the lock lets the slow close run without it. A second call
    // finds null and does nothing, so the destructor may follow an explicit Close.
    conn = std::move(conn_);
  }
  if (conn) conn->Close();
}

}  // namespace tq::sshclient
