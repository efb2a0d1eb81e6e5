// Arbitrary bytes as what a proxy answers on the way to an SSH server: the
// SOCKS5 exchange or the HTTP CONNECT response head. The first byte picks the
// proxy and the request (with or without credentials, and which kind of target
// address); the rest is the proxy's whole answer, after which it closes.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include <unistd.h>

#include "../support/scripted_peer.hpp"
#include "sshclient/dial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::sshclient;
  if (size == 0) return 0;
  const uint8_t knobs = data[0];
  static const char* const kTargets[] = {"192.0.2.7:22", "[2001:db8::1]:2222", "ssh.example:22",
                                         "h:65535"};
  const std::string target = kTargets[(knobs >> 1) & 3];
  tq::models::SSHConfig cfg;
  if (knobs & 0x08) {
    cfg.ProxyUsername = "user";
    cfg.ProxyPassword = (knobs & 0x10) ? "" : "secret";
  }
  tq::fuzzing::ScriptedPeer peer(std::span<const uint8_t>(data + 1, size - 1));
  int fd = peer.Take();
  if (fd < 0) return 0;
  // The peer always ends its answer, so the deadline is only a backstop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::stop_source stop;
  if (knobs & 1) {
    (void)HTTPConnectHandshake(fd, target, cfg, deadline, stop.get_token());
  } else {
    (void)SocksHandshake(fd, target, cfg, deadline, stop.get_token());
  }
  ::close(fd);
  return 0;
}
