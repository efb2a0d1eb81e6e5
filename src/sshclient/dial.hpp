#pragma once
// Byte streams to an SSH server: direct TCP with a connect time-out, through
// a SOCKS5 proxy (RFC 1928/1929) or an HTTP CONNECT proxy. Every wait on
// the network is bounded by the deadline the caller gives.
#include <chrono>
#include <string>

#include "core/error.hpp"
#include "models/models.hpp"

namespace tq::sshclient {

using Deadline = std::chrono::steady_clock::time_point;

// A connected TCP socket to host:port (an address "host:port" or
// "[v6]:port"); the connect is bounded by `timeout`. TCP_NODELAY is set.
Result<int> DialTCP(const std::string& address, std::chrono::milliseconds timeout);

// The route choice of an SSH block: "http" → HTTP CONNECT, "socks5" →
// SOCKS5 (proxyType compared without case), anything else → direct.
Result<int> dialTarget(const std::string& address, std::chrono::milliseconds timeout, const models::SSHConfig& cfg);
Result<int> dialSOCKS5(const std::string& address, std::chrono::milliseconds timeout, const models::SSHConfig& cfg);
Result<int> dialHTTPProxy(const std::string& address, std::chrono::milliseconds timeout,
                          const models::SSHConfig& cfg);

// Socket helpers bounded by a deadline.
Status WriteAll(int fd, std::string_view data, Deadline deadline);
Result<std::string> ReadExact(int fd, size_t n, Deadline deadline);

// The text form of the peer's address of a socket ("ip:port"), or empty.
std::string PeerAddress(int fd);

}  // namespace tq::sshclient
