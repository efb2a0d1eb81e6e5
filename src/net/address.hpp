#pragma once
// host:port text in the usual form: "[v6]:port" when the host holds a colon.
#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr;

namespace tq::net {

std::string JoinHostPort(std::string_view host, int64_t port);
// Splits "host:port" or "[host]:port"; false when the text has no port or an
// IPv6 literal without brackets.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port);
// "ip:port" of an IPv4 or IPv6 socket address, "?" for any other family.
std::string SockAddrText(const sockaddr* sa);
// The peer's or the local address of a socket as "ip:port", or empty.
std::string PeerAddress(int fd);
std::string LocalAddress(int fd);

}  // namespace tq::net
