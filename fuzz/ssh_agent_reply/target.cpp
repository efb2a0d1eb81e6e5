// Arbitrary bytes as everything an SSH agent answers: the identities list is
// asked for over a socket whose other end sends the input and then closes, so
// every short or malformed answer ends in an error, never a wait.
#include <cstdint>
#include <span>

#include "../support/scripted_peer.hpp"
#include "sshclient/agent.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzzing::ScriptedPeer peer(std::span<const uint8_t>(data, size));
  int fd = peer.Take();
  if (fd < 0) return 0;
  tq::sshclient::AgentClient agent(fd);
  auto ids = agent.List();
  if (ids) {
    size_t total = 0;
    for (const auto& id : *ids) total += id.blob.size() + id.comment.size();
    (void)total;
  }
  // A second ask on the same connection reads whatever the first left.
  (void)agent.List();
  agent.Close();
  return 0;
}
