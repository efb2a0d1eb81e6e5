/*
 * Serves SSH logins on one background thread, one connection at a time, using libssh. Start
 * prepares a host key and a listening socket, then launches the thread; it polls for clients and
 * takes each through key exchange, prompts and one shell or exec request. Answers are stored under
 * a mutex for the test to read, while the stop flag ends the loops. The destructor has to join the
 * thread before it frees the libssh listener.
 */
#include "support/sshd/otp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libssh/libssh.h>
#include <libssh/server.h>

namespace tq::testsupport {

std::unique_ptr<OtpServer> OtpServer::Start(std::vector<std::string> prompts, Check check) {
  auto s = std::unique_ptr<OtpServer>(new OtpServer());
  s->prompts_ = std::move(prompts);
  s->check_ = std::move(check);
  std::string key = s->dir_ / "host_ed25519";
  if (Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}).status != 0) return nullptr;
  // Our own listener on a port the kernel picks; libssh accepts on it.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Once listening, the socket queues clients even before the thread accepts, so the port can be
  // used as soon as Start returns.
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (lfd >= 0) ::close(lfd);
    return nullptr;
  }
  s->port_ = ntohs(a.sin_port);
  ssh_bind b = ssh_bind_new();
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
  // From here the listener object owns the socket, and ssh_bind_free closes it; that is why the
  // failure path below has no close of its own.
  ssh_bind_set_fd(b, lfd);
  if (ssh_bind_listen(b) != SSH_OK) {
    ssh_bind_free(b);
    return nullptr;
  }
  s->bind_ = b;
  // The thread reads port, prompts, check and listener without a lock, so they are all set before
  // it starts.
  s->thread_ = std::thread([p = s.get()] { p->Serve(); });
  return s;
}

OtpServer::~OtpServer() {
  stop_ = true;
  // Serve still uses bind_ until it returns. After a failed Start there is no thread and bind_ may
  // be null, so both are checked.
  if (thread_.joinable()) thread_.join();
  if (bind_ != nullptr) ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::vector<std::vector<std::string>> OtpServer::Answers() {
  std::lock_guard lk(mu_);
  return answers_;
}

void OtpServer::Serve() {
  auto b = static_cast<ssh_bind>(bind_);
  while (!stop_) {
    pollfd p{ssh_bind_get_fd(b), POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ while no client is connecting.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssh_session s = ssh_new();
    if (ssh_bind_accept(b, s) == SSH_OK) Handle(s);
    ssh_disconnect(s);
    ssh_free(s);
  }
}

void OtpServer::Handle(void* raw) {
  auto s = static_cast<ssh_session>(raw);
  long timeout = 10;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_handle_key_exchange(s) != SSH_OK) return;
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_INTERACTIVE);
  bool authed = false;
  // A rejected answer keeps the loop going, so a client may try again on the same connection.
  while (!authed && !stop_) {
    ssh_message m = ssh_message_get(s);
    if (m == nullptr) return;
    if (ssh_message_type(m) == SSH_REQUEST_AUTH && ssh_message_subtype(m) == SSH_AUTH_METHOD_INTERACTIVE) {
      // The client's opening request carries no answers and gets the prompts; its next message is
      // the response handled in the other branch.
      if (!ssh_message_auth_kbdint_is_response(m)) {
        std::vector<const char*> ps;
        std::vector<char> echo;
        for (auto& pr : prompts_) {
          ps.push_back(pr.c_str());
          // Zero tells the client not to show what is typed for this prompt.
          echo.push_back(0);
        }
        ssh_message_auth_interactive_request(m, "", "", static_cast<unsigned>(ps.size()), ps.data(), echo.data());
      } else {
        std::vector<std::string> got;
        int n = ssh_userauth_kbdint_getnanswers(s);
        for (int i = 0; i < n; i++) {
          const char* a = ssh_userauth_kbdint_getanswer(s, static_cast<unsigned>(i));
          // A missing answer is kept as an empty entry so later answers stay at their prompt's
          // position.
          got.emplace_back(a != nullptr ? a : "");
        }
        {
          // Recorded before the check runs, so rejected answers are visible too. The lock is
          // released before check_, which may therefore call Answers().
          std::lock_guard lk(mu_);
          answers_.push_back(got);
        }
        if (check_(got)) {
          ssh_message_auth_reply_success(m, 0);
          authed = true;
        } else {
          ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
          ssh_message_reply_default(m);
        }
      }
    } else {
      // Clients often begin with a "none" request to learn the methods; this refusal names
      // keyboard-interactive as the one to use.
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
  }
  ssh_channel ch = nullptr;
  while (!stop_) {
    ssh_message m = ssh_message_get(s);
    if (m == nullptr) return;
    int type = ssh_message_type(m);
    // One session channel per connection; a second open falls through to the default reply.
    if (type == SSH_REQUEST_CHANNEL_OPEN && ssh_message_subtype(m) == SSH_CHANNEL_SESSION && ch == nullptr) {
      ch = ssh_message_channel_request_open_reply_accept(m);
    } else if (type == SSH_REQUEST_CHANNEL && ch != nullptr) {
      int sub = ssh_message_subtype(m);
      ssh_message_channel_request_reply_success(m);
      // Other channel requests, such as env or pty-req, are just accepted and the loop waits for
      // the next one.
      if (sub == SSH_CHANNEL_REQUEST_EXEC || sub == SSH_CHANNEL_REQUEST_SHELL) {
        ssh_channel_write(ch, "otp-ok\n", 7);
        ssh_channel_request_send_exit_status(ch, 0);
        ssh_channel_send_eof(ch);
        ssh_channel_close(ch);
        // Freed here because the return below skips the free at the end of the loop.
        ssh_message_free(m);
        // Let the client see the close before the connection goes.
        char buf[64];
        ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 2000);
        ssh_channel_free(ch);
        return;
      }
    } else {
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
  }
}

}  // namespace tq::testsupport
