#pragma once
// The SSH tunnel credentials of VNC and IRC sessions: password, key file,
// passphrase and agent connection, collected through the attempt's getters.
// Tunnels always use the host-key policy "ask". Also the host-key verifier
// over the database's known hosts that SSH sessions and tunnels share.
#include <string>

#include "sessions/connector.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::sessions {

struct TunnelTexts {
  const char* passwordKind;
  const char* passphraseKind;
  const char* passwordFailure;  // with %w
  const char* metadataFailure;  // with %w
  const char* directory;
  const char* tooLarge;  // with %d %d
  const char* readFailure;  // with %w
};

struct TunnelSettings {
  std::string authMethod;
  std::string secretMode;
  std::string keyPath;
  bool agentAuth = false;
};

struct TunnelCredentials {
  std::string password;
  std::string privateKey;
  std::string passphrase;
  int agentFd = -1;  // the caller hands it on or closes it
};

inline constexpr int64_t kMaxTunnelKeyBytes = 1048576;

Result<TunnelCredentials> collectTunnelCredentials(const ConnectContext& ctx, const TunnelSettings& settings,
                                                   const TunnelTexts& texts);

// A verifier over the database's known hosts under `policy`, its prompt bound
// to the session.
std::shared_ptr<sshclient::HostKeyVerifier> storeHostKeyVerifier(const ConnectContext& ctx,
                                                                 const std::string& policy);

// The tunnel's host-key check: policy "ask" over the database store, the
// prompt bound to the session. The verifier lives as long as the check.
sshclient::HostKeyCallbackFunc tunnelHostKeyCheck(const ConnectContext& ctx);

}  // namespace tq::sessions
