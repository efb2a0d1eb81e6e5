// VNC sessions: the relay of the VNC client offers the server (reached
// directly or through an SSH tunnel, host-key policy "ask") to the page's
// viewer over a loopback WebSocket, announced with "session:vnc:ready".
#include <unistd.h>

#include "core/format.hpp"
#include "sessions/manager.hpp"
#include "sessions/tunnel.hpp"
#include "sessions/vnc.hpp"
#include "vncclient/ssh_connector.hpp"

namespace tq::sessions {

namespace {

// The texts are matched by position with the fields of TunnelTexts, so the order here must follow
// that struct.
constexpr TunnelTexts kVNCTunnel{"vnc-ssh-password",
                                 "vnc-ssh-passphrase",
                                 "SSH password: %w",
                                 "reading SSH key metadata: %w",
                                 "SSH key path is a directory",
                                 "SSH key is too large: %d bytes exceeds %d bytes",
                                 "reading SSH key: %w"};

// The key type is the blob's first string (RFC 4253).
Result<sshclient::PublicKey> keyFromBlob(std::span<const uint8_t> blob) {
  // This check comes first because the next ones subtract 4 from the size, which would wrap around
  // for a shorter blob.
  if (blob.size() < 4) return Fail("ssh: malformed host key");
  // The length is big-endian: 00 00 00 0b gives 11, and the next 11 bytes "ssh-ed25519" become the
  // type. The key keeps the whole blob, length included.
  const uint32_t n = uint32_t(blob[0]) << 24 | uint32_t(blob[1]) << 16 | uint32_t(blob[2]) << 8 | uint32_t(blob[3]);
  if (n == 0 || n > blob.size() - 4 || n > 64) return Fail("ssh: malformed host key");
  sshclient::PublicKey key;
  key.type.assign(reinterpret_cast<const char*>(blob.data() + 4), n);
  key.blob.assign(blob.begin(), blob.end());
  return key;
}

// Connect runs in a fixed order: build the configuration, collect the tunnel's credentials, start
// the relay, attach it, then announce its address. The connector itself holds no state; everything
// belongs to the attempt or the client.
class vncConnector : public Connector {
 public:
  Status Connect(ConnectContext& ctx) const override {
    const models::Profile* profile = ctx.Profile();
    if (profile == nullptr || !profile->VNC) return Fail("VNC configuration missing");
    const models::VNCConfig& block = *profile->VNC;
    vncclient::Config cfg;
    // The VNC block's own host wins; an empty one falls back to the profile's host.
    cfg.VNCHost = block.VNCHost.empty() ? profile->Host : block.VNCHost;
    cfg.VNCPort = block.VNCPort;
    // Zero or a negative value keeps the default of vncclient::Config.
    if (profile->ConnectTimeout > 0) cfg.ConnectTimeout = std::chrono::seconds(profile->ConnectTimeout);
    // The error callback can outlive this attempt, so it holds the manager weakly and does nothing
    // once that is gone.
    std::weak_ptr<Manager> wm = ctx.Owner().weak_from_this();
    const std::string id = ctx.SessionID();
    // Reported only: the registry still counts the session as connected.
    cfg.OnError = [wm, id](const Error& err) {
      auto m = wm.lock();
      if (!m) return;
      Json p = Json::object();
      p["sessionID"] = id;
      p["state"] = models::kStateError;
      p["error"] = err.Text();
      m->emitEvent("session:state", std::move(p));
    };
    int agentFd = -1;
    if (block.SSHTunnel) {
      cfg.SSHTunnel = true;
      cfg.SSHHost = block.SSHHost;
      cfg.SSHPort = block.SSHPort;
      cfg.SSHUsername = block.SSHUsername;
      cfg.SSHAuthMethod = block.SSHAuthMethod;
      cfg.SSHAgentAuth = block.SSHAgentAuth;
      auto creds = collectTunnelCredentials(
          ctx, {block.SSHAuthMethod, block.SSHSecretMode, block.SSHPrivateKey, block.SSHAgentAuth}, kVNCTunnel);
      // The credentials return before an agent connection exists on failure, so nothing has to be
      // closed here.
      if (!creds) return std::unexpected(creds.error());
      cfg.SSHPassword = std::move(creds->password);
      cfg.SSHPrivateKey.assign(creds->privateKey.begin(), creds->privateKey.end());
      cfg.SSHPassphrase = std::move(creds->passphrase);
      agentFd = creds->agentFd;
      cfg.SSHAgentConn = agentFd;
      auto check = tunnelHostKeyCheck(ctx);
      // The client hands over the raw key blob while the check wants a typed key. A blob that
      // cannot be parsed refuses the host before the check or its prompt runs.
      cfg.SSHHostKeyCallback = [check](const std::string& host, const std::string& remote,
                                       std::span<const uint8_t> blob) -> Status {
        auto key = keyFromBlob(blob);
        if (!key) return std::unexpected(key.error());
        return check(host, remote, *key);
      };
      cfg.SSHConnector = vncclient::SSHTunnelConnector();
    }
    auto client = vncclient::Client::NewClient(cfg);
    Result<std::string> url;
    {
      // A cancelled attempt closes the client to end a blocked Connect. If the stop was already
      // requested, the callback runs right here. The block ends the registration, so a later stop
      // does not close the connected client through it.
      std::stop_callback stop(ctx.StopToken(), [client] { client->Close(); });
      url = client->Connect(cfg);
    }
    // No return lies between receiving the descriptor and this line, so it is closed whether
    // Connect worked or not.
    if (agentFd >= 0) ::close(agentFd);  // the client does not keep it
    if (!url) {
      client->Close();
      return std::unexpected(url.error());
    }
    if (auto st = ctx.Attach(Slot::VNC, std::make_shared<VNCSessionClient>(client)); !st) return st;
    Json p = Json::object();
    p["wsURL"] = *url;
    // Sent only after Attach succeeded, so a refused session announces no address.
    ctx.Emit("session:vnc:ready", std::move(p));
    return Ok();
  }
};

}  // namespace

std::shared_ptr<const Connector> NewVNCConnector() { return std::make_shared<vncConnector>(); }

// Tells an unknown session from one that has no VNC client, each with its own error.
Result<std::string> Manager::GetVNCWebSocketURL(const std::string& id) const {
  if (!GetSessionInfo(id)) return Failf("sessions: session %q not found", id);
  auto c = clientOf(id, Slot::VNC);
  if (!c) return Failf("sessions: session %q is not a VNC connection", id);
  // The cast is unchecked: it relies on the VNC slot holding nothing but a VNCSessionClient, as
  // the connector above attaches.
  return std::static_pointer_cast<VNCSessionClient>(c)->Client()->WSURL();
}

}  // namespace tq::sessions
