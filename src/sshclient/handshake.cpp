/*
 * Turns a connected socket into an authenticated libssh session, or into an error. ClientHandshake
 * sets up the session, runs the key exchange, hands the server's key to the caller's callback and
 * only then lets Authenticate offer credentials. Authenticate walks the configured methods in
 * order, with TryMethod running one at a time and the server's allowed list read again after each.
 * A stop request shuts the socket, so a blocked libssh call returns, and every failure after the
 * handover leaves through one cleanup path.
 */
#include "sshclient/handshake.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "net/dial.hpp"
#include "sshclient/handed_socket.hpp"
#include "sshclient/liberror.hpp"

namespace tq::sshclient {

namespace {

std::string LibError(ssh_session s) { return LibErrorText(s); }

// Agent and PublicKey share one bit because the server offers both as the single method
// "publickey". Authenticate tests this mask against the server's list.
int MethodMask(const AuthMethod& m) {
  switch (m.kind) {
    case AuthMethod::Kind::Agent:
    case AuthMethod::Kind::PublicKey: return SSH_AUTH_METHOD_PUBLICKEY;
    case AuthMethod::Kind::Password: return SSH_AUTH_METHOD_PASSWORD;
    case AuthMethod::Kind::KeyboardInteractive: return SSH_AUTH_METHOD_INTERACTIVE;
  }
  return 0;
}

// One attempt of one method: an auth code, or the error of a getter.
Result<int> TryMethod(ssh_session s, const AuthMethod& m) {
  switch (m.kind) {
    case AuthMethod::Kind::Agent: {
      // The session gets a duplicate, so the agent object keeps its own descriptor. The duplicate
      // is closed here only when libssh did not take it. An agent that cannot be used counts as a
      // denial, so the next method still gets its turn.
      int fd = ::dup(m.agent->Fd());
      if (fd < 0) return SSH_AUTH_DENIED;
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      if (ssh_set_agent_socket(s, fd) != SSH_OK) {
        ::close(fd);
        return SSH_AUTH_DENIED;
      }
      return ssh_userauth_agent(s, nullptr);
    }
    case AuthMethod::Kind::PublicKey: return ssh_userauth_publickey(s, nullptr, m.key.get());
    case AuthMethod::Kind::Password: {
      auto pw = m.password();
      if (!pw) return std::unexpected(pw.error());
      int rc = ssh_userauth_password(s, nullptr, pw->c_str());
      // The result is held in rc so that the password is wiped before returning, whatever the
      // server answered.
      Wipe(*pw);
      return rc;
    }
    case AuthMethod::Kind::KeyboardInteractive: {
      int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      int rounds = 0;
      while (rc == SSH_AUTH_INFO) {
        // Bounds a server that keeps asking: 64 rounds are answered, and the 65th request ends the
        // method as denied.
        if (++rounds > 64) return SSH_AUTH_DENIED;
        std::string name = ssh_userauth_kbdint_getname(s) ? ssh_userauth_kbdint_getname(s) : "";
        std::string instruction = ssh_userauth_kbdint_getinstruction(s) ? ssh_userauth_kbdint_getinstruction(s) : "";
        int n = ssh_userauth_kbdint_getnprompts(s);
        std::vector<std::string> prompts;
        std::vector<bool> echos;
        for (int i = 0; i < n; i++) {
          char echo = 0;
          const char* p = ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
          prompts.emplace_back(p != nullptr ? p : "");
          echos.push_back(echo != 0);
        }
        std::vector<std::string> answers;
        // A round may carry no prompts. The challenge is then skipped, but the empty reply below
        // must still be sent for the exchange to go on.
        if (n > 0) {
          auto a = m.challenge(name, instruction, prompts, echos);
          if (!a) {
            // Finish the round with empty answers so the server's state
            // machine moves on; the method counts as refused.
            for (int i = 0; i < n; i++) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), "");
            ssh_userauth_kbdint(s, nullptr, nullptr);
            return std::unexpected(a.error());
          }
          answers = std::move(*a);
        }
        for (int i = 0; i < n; i++) {
          // Missing answers are sent as empty strings: with three prompts and two answers, prompt
          // 2 gets "". Surplus answers are ignored.
          const std::string& ans = static_cast<size_t>(i) < answers.size() ? answers[static_cast<size_t>(i)] : "";
          ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), ans.c_str());
        }
        for (auto& a : answers) Wipe(a);
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
      }
      return rc;
    }
  }
  return SSH_AUTH_DENIED;
}

Status Authenticate(ssh_session s, const ClientConfig& cfg) {
  // The "none" request comes first because the server's refusal carries the method list that
  // ssh_userauth_list returns. A server that needs no credentials accepts here.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Ok();
  if (rc == SSH_AUTH_ERROR) return Fail(LibError(s));
  int allowed = ssh_userauth_list(s, nullptr);
  std::vector<std::string> tried = {"none"};
  std::optional<Error> lastErr;
  for (const auto& m : cfg.auth) {
    if ((allowed & MethodMask(m)) == 0) continue;
    auto r = TryMethod(s, m);
    if (std::find(tried.begin(), tried.end(), m.Name()) == tried.end()) tried.push_back(m.Name());
    if (!r) {
      // A getter's error is not fatal: later methods are still tried. It is reported at the end
      // only if no later method ran through to a server verdict, since that clears it.
      lastErr = r.error();
      if (!ssh_is_connected(s)) return Fail(LibError(s));
      allowed = ssh_userauth_list(s, nullptr);
      continue;
    }
    lastErr.reset();
    if (*r == SSH_AUTH_SUCCESS) return Ok();
    if (*r == SSH_AUTH_ERROR) return Fail(LibError(s));
    // A partial success also lands here. If a key is accepted but a password is required too, the
    // new list allows the password, and an entry later in cfg.auth can supply it. Earlier entries
    // are not revisited.
    allowed = ssh_userauth_list(s, nullptr);
  }
  if (lastErr) return std::unexpected(*lastErr);
  return Failf("ssh: unable to authenticate, attempted methods [%s], no supported methods remain", Join(tried, " "));
}

}  // namespace

Result<PublicKey> ServerPublicKey(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) return Fail("no server host key");
  PublicKey out;
  enum ssh_keytypes_e t = ssh_key_type(key);
  // For ECDSA the name is taken from the key itself, so that it includes the curve, as in
  // "ecdsa-sha2-nistp256".
  if (t == SSH_KEYTYPE_ECDSA_P256 || t == SSH_KEYTYPE_ECDSA_P384 || t == SSH_KEYTYPE_ECDSA_P521) {
    const char* n = ssh_pki_key_ecdsa_name(key);
    out.type = n != nullptr ? n : "";
  } else {
    const char* n = ssh_key_type_to_char(t);
    out.type = n != nullptr ? n : "";
  }
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    ssh_key_free(key);
    return Fail("cannot encode server host key");
  }
  auto blob = Base64Decode(b64);
  ssh_string_free_char(b64);
  ssh_key_free(key);
  if (!blob) return Fail("cannot encode server host key");
  out.blob = std::move(*blob);
  return out;
}

// Takes over fd at once: every failure path disposes of it, so the caller must not close it. On
// success the caller owns the returned session.
Result<ssh_session> ClientHandshake(int fd, const std::string& address, const std::string& remote,
                                    const ClientConfig& cfg) {
  auto fail = [](const Error& e) { return Failf("ssh: handshake failed: %w", e); };
  ssh_session s = ssh_new();
  if (s == nullptr) {
    ::close(fd);
    return fail(Error("cannot create session"));
  }
  std::string host, port;
  if (!SplitHostPort(address, host, port)) host = address;
  // Rounds up to whole seconds, with a minimum of one: 1500 ms gives 2, 2000 ms stays 2, and 0
  // gives 1.
  long timeoutSec = std::max<long>(1, static_cast<long>((cfg.timeout.count() + 999) / 1000));
  int off = 0, on = 1;
  socket_t sock = fd;
  // Keeps ssh_connect from reading the ssh configuration files, so only the options set here
  // apply.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
  ssh_options_set(s, SSH_OPTIONS_HOST, host.empty() ? "localhost" : host.c_str());
  ssh_options_set(s, SSH_OPTIONS_USER, cfg.user.c_str());
  if (ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutSec) != SSH_OK) {
    ::close(fd);
    ssh_free(s);
    return fail(Error("cannot set the connection time-out"));
  }
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &on);
  if (ssh_options_set(s, SSH_OPTIONS_FD, &sock) != SSH_OK) {
    ::close(fd);
    ssh_free(s);
    return fail(Error("cannot use the connection"));
  }
  // From here the session owns fd. A stop request shuts it, so every wait
  // of libssh's blocking session ends at once; the guard goes before fd.
  HandedSocket handed(fd);
  auto guard = std::make_unique<net::ShutdownOnStop>(cfg.stop, fd);
  auto abandon = [&](Error e) {
    // Fired is read before the guard is destroyed, and the guard goes before libssh can close the
    // socket, or a late stop could shut a reused descriptor number. After a stop, the cancellation
    // replaces whatever error the broken socket caused.
    bool stopped = guard->Fired();
    guard.reset();
    ssh_disconnect(s);
    ssh_free(s);
    handed.CloseIfStillOurs();
    return fail(stopped ? net::CancelledError() : std::move(e));
  };
  if (cfg.stop.stop_requested()) return abandon(net::CancelledError());
  if (ssh_connect(s) != SSH_OK) return abandon(Error(LibError(s)));
  auto key = ServerPublicKey(s);
  // A missing callback is a failure, so no host key is accepted by default.
  Status verdict = key ? (cfg.hostKeyCallback ? cfg.hostKeyCallback(address, remote, *key)
                                              : Status(Fail("ssh: must specify HostKeyCallback")))
                       : Status(std::unexpected(key.error()));
  if (!verdict) return abandon(verdict.error());
  if (cfg.stop.stop_requested()) return abandon(net::CancelledError());
  auto auth = Authenticate(s, cfg);
  if (!auth) return abandon(auth.error());
  // A stop that came during the last step still ends the attempt.
  if (cfg.stop.stop_requested()) return abandon(net::CancelledError());
  return s;
}

}  // namespace tq::sshclient
