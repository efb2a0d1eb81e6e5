/*
 * Gathers what an SSH tunnel needs to sign in and builds the host-key check that goes with it.
 * Secrets come from the attempt's getters, a key file is read into memory under a size limit, and
 * the agent is reached over its Unix socket. Failures are worded with the caller's texts, so each
 * kind of session reports them in its own terms. The host-key part wraps the database store in a
 * verifier whose prompt belongs to the session.
 */
#include "sessions/tunnel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/format.hpp"
#include "sessions/manager.hpp"
#include "storage/store.hpp"

namespace tq::sessions {

namespace {

int dialAgent(const char* path) {
  sockaddr_un a{};
  // A path exactly as long as sun_path is refused too, because the closing zero byte needs a
  // place; the strcpy below relies on this check.
  if (std::strlen(path) >= sizeof a.sun_path) return -1;
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads errno, so it must run before any other call that could change it.
Error sysError(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

}  // namespace

namespace {

// The known-hosts records of the database store.
class storeHostKeys : public sshclient::HostKeyStore {
 public:
  explicit storeHostKeys(std::shared_ptr<storage::Store> store) : store_(std::move(store)) {}
  Result<std::optional<models::KnownHost>> GetKnownHost(const std::string& host, int64_t port) override {
    // Without a store the answer is "no record", not an error, so the check can go on to the
    // verifier's policy.
    if (!store_) return std::optional<models::KnownHost>();
    return store_->GetKnownHost(host, port);
  }
  Status SaveKnownHost(const models::KnownHost& record) override {
    // Without a store nothing can be remembered: the key is asked again
    // next time, never trusted silently.
    if (!store_) return Ok();
    return store_->SaveKnownHost(record);
  }

 private:
  std::shared_ptr<storage::Store> store_;
};

}  // namespace

std::shared_ptr<sshclient::HostKeyVerifier> storeHostKeyVerifier(const ConnectContext& ctx,
                                                                 const std::string& policy) {
  auto verifier = std::make_shared<sshclient::HostKeyVerifier>(std::make_shared<storeHostKeys>(ctx.Store()), policy);
  verifier->SetPromptHandler(ctx.HostKeyPrompt());
  return verifier;
}

sshclient::HostKeyCallbackFunc tunnelHostKeyCheck(const ConnectContext& ctx) {
  auto verifier = storeHostKeyVerifier(ctx, "ask");
  return [verifier](const std::string& address, const std::string& remote, const sshclient::PublicKey& key) {
    return verifier->Check(address, remote, key);
  };
}

// Fills only the fields the chosen method needs; the others stay empty and agentFd stays -1. A
// "publickey" setting without a key path is no error: it reads no file and asks for no passphrase.
Result<TunnelCredentials> collectTunnelCredentials(const ConnectContext& ctx, const TunnelSettings& settings,
                                                   const TunnelTexts& texts) {
  TunnelCredentials out;
  if (settings.authMethod == "password") {
    auto pw = ctx.Secret(texts.passwordKind, settings.secretMode)();
    if (!pw) return Failf(texts.passwordFailure, pw.error());
    out.password = std::move(*pw);
  } else if (settings.authMethod == "publickey" && !settings.keyPath.empty()) {
    struct stat st{};
    if (::stat(settings.keyPath.c_str(), &st) != 0) return Failf(texts.metadataFailure, sysError(settings.keyPath.c_str()));
    if (S_ISDIR(st.st_mode)) return Fail(texts.directory);
    // A file of exactly 1048576 bytes passes and one of 1048577 is refused before it is opened.
    if (st.st_size > kMaxTunnelKeyBytes) return Failf(texts.tooLarge, int64_t(st.st_size), kMaxTunnelKeyBytes);
    int fd = ::open(settings.keyPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Failf(texts.readFailure, sysError(settings.keyPath.c_str()));
    std::string data;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // The text is made before the close, which may overwrite errno.
        auto err = sysError(settings.keyPath.c_str());
        ::close(fd);
        return Failf(texts.readFailure, err);
      }
      if (n == 0) break;
      data.append(buf, size_t(n));
      // The file may have grown since the stat, so the limit is checked again on what was really
      // read. At most one buffer of 8192 bytes goes past it.
      if (int64_t(data.size()) > kMaxTunnelKeyBytes) {
        ::close(fd);
        return Failf(texts.tooLarge, int64_t(data.size()), kMaxTunnelKeyBytes);
      }
    }
    ::close(fd);
    out.privateKey = std::move(data);
    // Asked at once, encrypted key or not; a refusal leaves it empty.
    if (auto pp = ctx.Secret(texts.passphraseKind, settings.secretMode)(); pp) out.passphrase = std::move(*pp);
  }
  // The agent is dialled last, so no error return above has a descriptor to close. An unset or
  // empty variable, or a failed dial, leaves -1 and the attempt goes on without the agent.
  if (settings.agentAuth) {
    if (const char* sock = std::getenv("SSH_AUTH_SOCK"); sock != nullptr && *sock != '\0') out.agentFd = dialAgent(sock);
  }
  return out;
}

}  // namespace tq::sessions
