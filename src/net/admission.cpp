/*
 * Reads the kernel's TCP_INFO counters to tell whether a socket has carried bytes, and sets the
 * listener option that delays accept until data comes.
 */
#include "net/admission.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

namespace tq::net {

namespace {

bool tcpInfo(int fd, tcp_info& info) {
  socklen_t len = sizeof info;
  // A kernel that fills in a shorter structure counts as a failure; the counters read below all
  // lie at or before tcpi_bytes_received.
  return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         len >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
}

}  // namespace

bool SentNothing(int fd) {
  tcp_info info{};
  // Not a TCP socket we can ask: count it as silent, it is closed first.
  if (!tcpInfo(fd, info)) return true;
  return info.tcpi_bytes_received == 0;
}

bool CarriedNothing(int fd) {
  tcp_info info{};
  if (!tcpInfo(fd, info)) return true;
  // Data sent but not yet acknowledged shows up in tcpi_unacked, not in tcpi_bytes_acked.
  return info.tcpi_bytes_received == 0 && info.tcpi_bytes_acked == 0 && info.tcpi_unacked == 0;
}

bool HoldUntilSpoken(int listenerFd) {
  const int seconds = static_cast<int>(kSilentHold.count());
  return ::setsockopt(listenerFd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) == 0;
}

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace tq::net
