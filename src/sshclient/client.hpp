#pragma once
// One interactive SSH session for one profile: connect (direct, through a
// proxy or through jump hosts), authenticate, verify the host key, open a
// shell or the startup command in a pseudo-terminal, stream its output,
// keep the connection alive, run one-off commands, close in a fixed order.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "models/models.hpp"
#include "net/lifecycle.hpp"
#include "sshclient/auth.hpp"
#include "sshclient/connection.hpp"
#include "sshclient/forward.hpp"
#include "sshclient/handshake.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::sshclient {

// How long a keepalive or ping may wait for the server's reply.
inline constexpr Duration kPingTimeout{15000};

// The life cycle of net/lifecycle.hpp: Close from any thread stops a connect
// in progress (dial, proxy, jump hosts, handshake, authentication, the
// session channel's requests) and a closed client can connect again. The
// client's own threads hold it (shared_ptr), so a callback may drop the
// owner's last reference safely; the owner must Close it to end them.
class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> NewClient(models::Profile profile);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetCallbacks(std::function<void(std::vector<uint8_t>)> onData, std::function<void(const Error&)> onError,
                    std::function<void()> onClose);

  Status ConnectWithHostKeyCallback(HostKeyCallbackFunc hostKeyCallback, SecretGetter password,
                                    SecretGetter passphrase);
  // Always refuses: a connection without a host-key check is not made.
  Status Connect(SecretGetter password, SecretGetter passphrase);

  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  Status Resize(int cols, int rows);
  // Round trip of one keepalive request, in whole milliseconds.
  Result<int64_t> Ping();
  Result<std::string> RunCommand(const std::string& command);
  Status Close();
  bool IsConnected() const;
  // The connection to the target; SFTP and port forwards are built on it.
  std::shared_ptr<Connection> SSHConn() const;
  // The connection's port forwards; none before the connection is established.
  std::shared_ptr<ForwardManager> Forwards() const;
  // Runs when the client closes, before the session channel and the
  // connection are closed (the port-forward manager stops its forwards here).
  void AddCloseHook(std::function<void()> hook);

 private:
  explicit Client(models::Profile profile);
  Status connectInternal(const HostKeyCallbackFunc& hostKeyCallback, const SecretGetter& password,
                         const SecretGetter& passphrase);
  struct Attempt;
  struct Live;
  Result<std::shared_ptr<Connection>> connectViaJumpHosts(const ClientConfig& cfg, const SecretGetter& passphrase,
                                                          const models::SSHConfig& block, Attempt& attempt,
                                                          std::vector<std::shared_ptr<Connection>>& hops);
  Status requestAgentForwarding(const std::shared_ptr<Connection>& conn, Channel& session);
  void reader(Stream stream, std::shared_ptr<Live> live);
  void startKeepalive(int64_t seconds, std::shared_ptr<Live> live);
  void JoinThreads();
  Status closeConnection(uint64_t generation, bool onlyIfLive);
  Status connectAttempt(Attempt& attempt, const HostKeyCallbackFunc& hostKeyCallback, const SecretGetter& password,
                        const SecretGetter& passphrase, const std::function<Error(const Error&)>& cause);

  mutable std::mutex mu_;
  models::Profile config_;
  std::shared_ptr<Connection> sshClient_;
  std::shared_ptr<Channel> session_;
  std::vector<std::shared_ptr<Connection>> hops_;  // jump hosts, first hop first
  std::shared_ptr<ForwardManager> forwards_;
  net::Lifecycle life_;
  std::shared_ptr<Live> live_;  // the state the threads of the live connection share
  std::function<void(std::vector<uint8_t>)> onData_;
  std::function<void(const Error&)> onError_;
  std::function<void()> onClose_;
  std::condition_variable cancelCv_;
  std::vector<std::function<void()>> closeHooks_;
  std::function<void()> agentCleanup_;
  std::shared_ptr<AgentClient> forwardAgent_;
  std::vector<std::thread> threads_;
};

}  // namespace tq::sshclient
