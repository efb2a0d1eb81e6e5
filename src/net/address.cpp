/*
 * Joins and splits host:port text and renders socket addresses in that same form. Both socket
 * queries go through AddressOf, then SockAddrText, then JoinHostPort, so IPv6 brackets are decided
 * in one place.
 */
#include "net/address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/format.hpp"

namespace tq::net {

std::string JoinHostPort(std::string_view host, int64_t port) {
  // A colon marks the host as IPv6, so it must arrive without brackets.
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  if (text.empty()) return false;
  if (text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= text.size() || text[close + 1] != ':') return false;
    std::string_view p = text.substr(close + 2);
    if (p.find(':') != std::string_view::npos) return false;
    // For "[::1]:22" the bracket closes at index 4, so the three characters from index 1 give
    // "::1" and the port is "22". The outputs are set only on success.
    host = std::string(text.substr(1, close - 1));
    port = std::string(p);
    return true;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (text.find(':') != colon) return false;  // an IPv6 literal without brackets
  host = std::string(text.substr(0, colon));
  // The port is neither checked nor required to be non-empty: "host:" succeeds with an empty port.
  port = std::string(text.substr(colon + 1));
  return true;
}

std::string SockAddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    // Ports are stored in network byte order, hence ntohs.
    return JoinHostPort(host, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof host);
    return JoinHostPort(host, ntohs(in->sin6_port));
  }
  return "?";
}

namespace {

template <class F>
std::string AddressOf(int fd, F get) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  // Other families, such as Unix sockets, give empty text here instead of "?".
  if (ss.ss_family != AF_INET && ss.ss_family != AF_INET6) return "";
  return SockAddrText(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

std::string PeerAddress(int fd) { return AddressOf(fd, ::getpeername); }
std::string LocalAddress(int fd) { return AddressOf(fd, ::getsockname); }

}  // namespace tq::net
