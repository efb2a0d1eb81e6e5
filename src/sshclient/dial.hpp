#pragma once
// Byte streams to an SSH server: direct TCP with a connect time-out, through
// a SOCKS5 proxy (RFC 1928/1929) or an HTTP CONNECT proxy. Every wait on
// the network is bounded by the deadline the caller gives.
#include <chrono>
#include <stop_token>
#include <string>

#include "core/error.hpp"
#include "models/models.hpp"
#include "net/address.hpp"
#include "net/dial.hpp"

namespace tq::sshclient {

using Deadline = std::chrono::steady_clock::time_point;

// A connected TCP socket to host:port (an address "host:port" or
// "[v6]:port"); the connect is bounded by `timeout` and ends early when
// `stop` is asked to stop. TCP_NODELAY is set.
Result<int> DialTCP(const std::string& address, std::chrono::milliseconds timeout, std::stop_token stop = {});

// The route choice of an SSH block: "http" → HTTP CONNECT, "socks5" →
// SOCKS5 (proxyType compared without case), anything else → direct. The
// proxy exchange shares the connect time-out and the stop token.
Result<int> dialTarget(const std::string& address, std::chrono::milliseconds timeout, const models::SSHConfig& cfg,
                       std::stop_token stop = {});
Result<int> dialSOCKS5(const std::string& address, std::chrono::milliseconds timeout, const models::SSHConfig& cfg,
                       std::stop_token stop = {});
Result<int> dialHTTPProxy(const std::string& address, std::chrono::milliseconds timeout,
                          const models::SSHConfig& cfg, std::stop_token stop = {});

// The proxy exchanges on a connection already open to the proxy, bounded by
// the deadline and the stop token; the socket stays open either way. The
// SOCKS5 one (greeting, username/password when a user name is set, CONNECT
// to `target`) fails with the cause dialSOCKS5 wraps; the HTTP CONNECT one
// fails with dialHTTPProxy's own texts and takes no byte behind the
// response head (those are the tunnel's). At most 4096 bytes of response
// head are read; a SOCKS5 reply is read by its own lengths (262 bytes at most).
Status SocksHandshake(int fd, const std::string& target, const models::SSHConfig& cfg, Deadline d,
                      const std::stop_token& stop);
Status HTTPConnectHandshake(int fd, const std::string& target, const models::SSHConfig& cfg, Deadline d,
                            const std::stop_token& stop);

// Socket helpers bounded by a deadline (and a stop token).
using net::PeerAddress;
using net::ReadExact;
using net::WriteAll;

}  // namespace tq::sshclient
