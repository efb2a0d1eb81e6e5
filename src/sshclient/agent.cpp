/*
 * Lists an SSH agent's identities over a Unix-domain stream socket. connectAgent finds the socket
 * path in the environment, DialAgentSocket opens the descriptor, and an AgentClient then owns it
 * until Close or destruction. List writes one request, reads a four-byte length and then that many
 * bytes, and walks the body with a bounds-checked Reader. A malformed entry fails the whole call,
 * so callers get a complete list or an error.
 */
#include "sshclient/agent.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/format.hpp"
#include "sshclient/dial.hpp"

namespace tq::sshclient {

namespace {

constexpr uint8_t kRequestIdentities = 11;
constexpr uint8_t kIdentitiesAnswer = 12;
constexpr uint32_t kMaxMessage = 256 * 1024;
constexpr uint32_t kMaxKeys = 2048;
constexpr auto kAgentTimeout = std::chrono::seconds(10);

uint32_t Be32(const uint8_t* p) {
  // Widening before the shift matters: a byte of 0x80 or more moved up 24 bits would not fit a
  // signed int. Bytes 00 00 01 02 give 258.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

struct Reader {
  const uint8_t* p;
  size_t n;
  bool U32(uint32_t& v) {
    if (n < 4) return false;
    v = Be32(p);
    p += 4;
    n -= 4;
    return true;
  }
  bool Str(Bytes& out) {
    uint32_t len;
    // U32 has already taken the prefix out of n, so len is compared with what follows it: with n
    // at 10, a length of 6 passes and 7 fails. The prefix stays consumed on failure.
    if (!U32(len) || len > n) return false;
    out.assign(p, p + len);
    p += len;
    n -= len;
    return true;
  }
};

}  // namespace

AgentClient::~AgentClient() { Close(); }

void AgentClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::vector<AgentIdentity>> AgentClient::List() {
  if (fd_ < 0) return Fail("agent connection closed");
  // One deadline covers the write and both reads, so a slow agent cannot restart the clock at each
  // step.
  auto deadline = std::chrono::steady_clock::now() + kAgentTimeout;
  // The explicit size keeps the leading zero bytes, which would otherwise end the string. The
  // length 1 counts just the type byte.
  std::string req("\x00\x00\x00\x01", 4);
  req += static_cast<char>(kRequestIdentities);
  if (auto w = WriteAll(fd_, req, deadline); !w) return Failf("agent: %w", w.error());
  auto head = ReadExact(fd_, 4, deadline);
  if (!head) return Failf("agent: %w", head.error());
  uint32_t len = Be32(reinterpret_cast<const uint8_t*>(head->data()));
  // Rejecting zero here is what makes reading p[0] below valid.
  if (len == 0 || len > kMaxMessage) return Failf("agent: message of %d bytes", len);
  auto body = ReadExact(fd_, len, deadline);
  if (!body) return Failf("agent: %w", body.error());
  const auto* p = reinterpret_cast<const uint8_t*>(body->data());
  if (p[0] != kIdentitiesAnswer) return Failf("agent: unexpected reply type %d", p[0]);
  Reader r{p + 1, body->size() - 1};
  uint32_t count;
  if (!r.U32(count) || count > kMaxKeys) return Fail("agent: malformed identities answer");
  std::vector<AgentIdentity> out;
  for (uint32_t i = 0; i < count; i++) {
    AgentIdentity id;
    Bytes comment;
    if (!r.Str(id.blob) || !r.Str(comment)) return Fail("agent: malformed identities answer");
    id.comment.assign(comment.begin(), comment.end());
    out.push_back(std::move(id));
  }
  return out;
}

Result<int> DialAgentSocket(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Equality is refused too, because the copy includes the terminating NUL.
  if (path.size() >= sizeof a.sun_path) return Fail("socket path too long");
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string(std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The text is taken before close, which may change errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return Failf("dial unix %s: connect: %s", path, e);
  }
  return fd;
}

Result<std::shared_ptr<AgentClient>> connectAgent() {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr || *sock == '\0') return Fail("SSH_AUTH_SOCK not set — SSH agent unavailable");
  auto fd = DialAgentSocket(sock);
  if (!fd) return Failf("unable to connect to SSH agent at %s: %w", sock, fd.error());
  return std::make_shared<AgentClient>(*fd);
}

}  // namespace tq::sshclient
