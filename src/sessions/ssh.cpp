// SSH sessions: a terminal over the SSH client, with the profile's host-key
// policy, its port forwards started after connect and its login script.
#include "sessions/ssh.hpp"

#include "core/format.hpp"
#include "core/strings.hpp"
#include "sessions/manager.hpp"
#include "sessions/tunnel.hpp"
#include "storage/store.hpp"

namespace tq::sessions {

namespace {

// A sealed secret of the profile that the store could not open reaches us
// empty; used so, it would dial the proxy without its password or log in
// without the one-time code. The connect fails naming the field instead.
Status checkUnavailableSecrets(const models::Profile& p) {
  const models::SSHConfig& block = *p.SSH;
  const std::string proxy = ToLower(block.ProxyType);
  for (const auto& [field, reason] : p.UnavailableSecrets) {
    if (field == "ssh.proxyPassword" && proxy != "http" && proxy != "socks5") continue;  // no proxy is dialled
    if (!HasPrefix(field, "ssh.")) continue;
    return Failf("ssh: stored secret %q cannot be used: %s", field, reason);
  }
  return Ok();
}

class sshConnector : public Connector {
 public:
  Status Connect(ConnectContext& ctx) const override {
    const models::Profile* given = ctx.Profile();
    if (given == nullptr || !given->SSH) return Fail("ssh: profile has no SSH settings");
    if (auto usable = checkUnavailableSecrets(*given); !usable) return usable;
    models::Profile profile = *given;
    models::SSHConfig& block = *profile.SSH;

    auto password = ctx.Secret("password", block.SecretMode);
    auto passphrase = ctx.Secret("passphrase", block.KeySecretMode);
    if (block.TOTPSecret.empty()) {
      // Used for this connection only; the caller's profile keeps none.
      if (auto code = ctx.StoredSecret("totp"); code && !code->empty()) block.TOTPSecret = *code;
    }
    auto client = sshclient::Client::NewClient(profile);
    auto adapter = std::make_shared<SSHSessionClient>(client);
    auto cell = std::make_shared<ClientCell>();
    cell->client = adapter;
    auto onData = ctx.TerminalOutputSink();
    client->SetCallbacks([onData](std::vector<uint8_t> b) { onData(b); }, ctx.ErrorSinkFor(Slot::SSH, cell),
                         ctx.CloseSink());

    auto verifier = storeHostKeyVerifier(ctx, block.HostKeyPolicy.empty() ? "ask" : block.HostKeyPolicy);

    Status st;
    {
      // A close of the session ends a dial, handshake or prompt under way.
      std::stop_callback stop(ctx.StopToken(), [client] { (void)client->Close(); });
      st = client->ConnectWithHostKeyCallback(verifier->HostKeyCallback(), password, passphrase);
    }
    if (!st) {
      (void)client->Close();
      return st;
    }
    if (auto at = ctx.Attach(Slot::SSH, adapter); !at) return at;

    if (block.PortForwards) {
      if (auto fwd = client->Forwards()) {
        for (const auto& rule : *block.PortForwards) {
          if (!rule.Enabled) continue;
          if (auto started = fwd->StartForward(rule); !started) {
            Json p = Json::object();
            p["forwardID"] = rule.ID;
            p["label"] = rule.Label;
            p["error"] = started.error().Text();
            ctx.Emit("session:forward:error", std::move(p));
          } else {
            Json p = Json::object();
            p["forward"] = rule;
            ctx.Emit("session:forward:started", std::move(p));
          }
        }
      }
    }
    if (block.LoginScripts && !block.LoginScripts->empty()) ctx.StartLoginScript(*block.LoginScripts);
    return Ok();
  }
};

}  // namespace

Status SSHSessionClient::Write(std::span<const uint8_t> data) { return c_->Write(data); }

Status SSHSessionClient::Resize(int64_t cols, int64_t rows) {
  return c_->Resize(terminalDimension(cols, 80), terminalDimension(rows, 24));
}

void SSHSessionClient::Close() { (void)c_->Close(); }

std::shared_ptr<const Connector> NewSSHConnector() { return std::make_shared<sshConnector>(); }

}  // namespace tq::sessions
