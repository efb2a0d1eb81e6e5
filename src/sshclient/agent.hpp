#pragma once
// A small client of the SSH agent protocol over the agent's Unix-domain
// socket: enough to list the agent's identities. Signing is left to libssh,
// which is handed its own duplicate of the socket.
#include <memory>
#include <string>
#include <vector>

#include "core/codec.hpp"
#include "core/error.hpp"

namespace tq::sshclient {

struct AgentIdentity {
  Bytes blob;
  std::string comment;
};

class AgentClient {
 public:
  explicit AgentClient(int fd) : fd_(fd) {}
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  int Fd() const { return fd_; }
  Result<std::vector<AgentIdentity>> List();
  void Close();

 private:
  int fd_;
};

// Connects to the agent named by SSH_AUTH_SOCK.
Result<std::shared_ptr<AgentClient>> connectAgent();
// Connects to the agent socket at `path`.
Result<int> DialAgentSocket(const std::string& path);

}  // namespace tq::sshclient
