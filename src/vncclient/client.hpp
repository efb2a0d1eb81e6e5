#pragma once
// The VNC relay: one TCP connection to the VNC server (direct or through an
// SSH tunnel), carried to the page's VNC viewer over a WebSocket server on
// 127.0.0.1 with a random port and an unguessable path.
//
// Bounds of the relay's listener (any local process can connect to it):
// - a connection is the viewer's once it has upgraded on the secret path;
//   until then it is one of at most kMaxUnprovedConnections (16), and has
//   kUpgradeDeadline (5 s) to upgrade before it is closed;
// - the listener keeps accepting: at the cap it closes the oldest of those
//   that never sent a byte (else the oldest) to make room, and the kernel
//   hands over a connection only once it has spoken (or after
//   net::kSilentHold), so a flood never keeps the page's viewer out, and it holds at most 16 + 1 descriptors for
//   connections besides the listener and the server's;
// - an accept that fails for want of descriptors closes one of those
//   connections and tries again, or waits kAcceptBackoff (100 ms) when there
//   is none; it never stops the listener.
// Bounds of the handshake: the server's greeting, and then each message of
// the RFB handshake that the server owes once the viewer has spoken
// (security types, challenge, security result, ServerInit), must come within
// the connect time-out; otherwise the relay ends with "VNC connection failed:
// the VNC server sent no <message> within <time-out>" through OnError.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"
#include "net/lifecycle.hpp"

namespace tq::vncclient {

inline constexpr size_t kRelayBufferSize = 65536;
inline constexpr size_t kMaxMessageSize = 8388608;
inline constexpr std::chrono::seconds kDialTimeout{15};
// The server's first message, "RFB xxx.yyy\n": Connect waits for it (as long
// as the connect time-out) before it reports the session connected, and the
// relay hands it to the page's viewer first.
inline constexpr size_t kGreetingSize = 12;
inline constexpr size_t kMaxUnprovedConnections = 16;
inline constexpr std::chrono::seconds kUpgradeDeadline{5};

// Accepts or refuses the SSH server's host key (hostname as dialled, the
// remote address, the key in SSH wire form).
using HostKeyCallback =
    std::function<Status(const std::string& hostname, const std::string& remote, std::span<const uint8_t> key)>;

// One way of authenticating the tunnel's SSH connection.
struct TunnelAuth {
  enum class Kind { Agent, PrivateKey, Password };
  Kind kind = Kind::Password;
  int agentFd = -1;        // Agent: the open agent connection
  Bytes privateKey;        // PrivateKey: the key file's contents
  std::string passphrase;  // PrivateKey: empty for an unencrypted key
  std::string password;    // Password
};

// What the tunnel connector is asked to do. The connector drops an agent
// method whose agent lists no keys and a key that does not parse, silently;
// with nothing left the handshake fails with "unable to authenticate".
struct TunnelSettings {
  std::string host;
  int64_t port = 0;
  std::string address;  // host:port, bracketed for IPv6
  std::string user;
  HostKeyCallback hostKeyCallback;
  std::chrono::seconds dialTimeout = kDialTimeout;
  std::vector<TunnelAuth> methods;  // in the order to try
  // Asked to stop when the client closes during the connect: the connector
  // ends its dial and handshake at once.
  std::stop_token stop;
};

// An open SSH connection that can carry TCP channels.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Opens a channel to address ("host:port", resolved by the SSH server) and
  // returns it as a connected stream socket (e.g. one end of a socketpair)
  // that the caller then owns.
  virtual Result<int> DialTCP(const std::string& address) = 0;
  virtual void Close() = 0;
};
using TunnelConnector = std::function<Result<std::shared_ptr<Tunnel>>(const TunnelSettings&)>;

struct Config {
  std::string VNCHost;
  int64_t VNCPort = 0;
  bool SSHTunnel = false;
  std::string SSHHost;
  int64_t SSHPort = 0;
  std::string SSHUsername;
  std::string SSHAuthMethod;  // carried along, not read
  std::string SSHPassword;
  Bytes SSHPrivateKey;
  std::string SSHPassphrase;
  bool SSHAgentAuth = false;
  int SSHAgentConn = -1;  // open agent connection or -1; not kept by the client
  HostKeyCallback SSHHostKeyCallback;
  // For the TCP connection, for the server's greeting and for each message
  // of the handshake the server owes; zero or less: kDialTimeout.
  std::chrono::seconds ConnectTimeout{0};
  // Builds the tunnel's SSH connection; supplied by the SSH client.
  TunnelConnector SSHConnector;
  // Page origins the relay accepts besides loopback http(s); unset means the
  // process-wide list (SetPageOrigins).
  std::optional<std::vector<std::string>> PageOrigins;
  std::function<void(const Error&)> OnError;
};

// The origins of our own page that the shell serves, such as "quorl://app".
// An entry with an empty host ("quorl://") accepts its scheme on any host.
void SetPageOrigins(std::vector<std::string> origins);
std::vector<std::string> PageOrigins();
// The relay's origin rule: no Origin, loopback http(s), or a page origin.
bool AllowProxyOrigin(std::string_view origin, const std::vector<std::string>& pageOrigins);

class Relay;

// The life cycle of net/lifecycle.hpp: Close from any thread ends a Connect
// in progress at once (dial, tunnel handshake, channel open), and a closed
// client connects again with a fresh relay (a new port and path).
class Client {
 public:
  static std::shared_ptr<Client> NewClient(const Config& config);
  explicit Client(const Config& config);
  ~Client();

  // Connected: the stored URL, nothing else happens.
  Result<std::string> Connect(const Config& config);
  std::string WSURL();
  bool IsConnected();
  void Close();

 private:
  Result<int> DialDirect(const Config& config, std::stop_token stop);
  Result<int> DialTunnel(const Config& config, std::stop_token stop, std::shared_ptr<Tunnel>& tunnel);

  std::mutex mu_;
  net::Lifecycle life_;
  std::shared_ptr<Relay> relay_;
  std::shared_ptr<Tunnel> sshClient_;
  std::string wsURL_;
  std::function<void(const Error&)> onError_;
};

}  // namespace tq::vncclient
