#pragma once
// The client side of the SSH handshake over an open byte stream: key
// exchange, the host-key check (before any authentication) and the
// authentication loop. Runs on the caller's thread with a blocking session;
// the result is handed to Connection::Start.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "core/error.hpp"
#include "sshclient/auth.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::sshclient {

struct ClientConfig {
  std::string user;
  std::vector<AuthMethod> auth;
  HostKeyCallbackFunc hostKeyCallback;
  std::chrono::milliseconds timeout{30000};  // bounds each wait of the handshake
  // A stop request shuts the transport, so the handshake (and a route's
  // hops) fails at once with "operation was canceled".
  std::stop_token stop;
};

// Takes `fd`: closed on failure; on success the caller passes it on to
// Connection::Start (libssh never closes it). `address`
// is the dialled "host:port"; `remote` the peer's network address. Failures
// read "ssh: handshake failed: %w".
Result<ssh_session> ClientHandshake(int fd, const std::string& address, const std::string& remote,
                                    const ClientConfig& cfg);

// The public key of a connected session's server.
Result<PublicKey> ServerPublicKey(ssh_session s);

}  // namespace tq::sshclient
