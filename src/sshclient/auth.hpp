#pragma once
// Authentication methods of a connection: the agent's keys, a private key
// file, a password, keyboard-interactive answers with automatic one-time
// codes. The handshake (handshake.hpp) tries them in list order.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "core/error.hpp"
#include "core/time.hpp"
#include "models/models.hpp"
#include "sshclient/agent.hpp"

namespace tq::sshclient {

// A credential getter: may ask the operator, so it may block or fail.
using SecretGetter = std::function<Result<std::string>()>;
// Answers one keyboard-interactive round.
using ChallengeHandler = std::function<Result<std::vector<std::string>>(
    const std::string& name, const std::string& instruction, const std::vector<std::string>& prompts,
    const std::vector<bool>& echos)>;

using KeyPtr = std::shared_ptr<ssh_key_struct>;

struct AuthMethod {
  enum class Kind { Agent, PublicKey, Password, KeyboardInteractive };
  Kind kind = Kind::Password;
  std::shared_ptr<AgentClient> agent;  // Agent
  KeyPtr key;                          // PublicKey
  SecretGetter password;               // Password
  ChallengeHandler challenge;          // KeyboardInteractive
  // The RFC 4252 method name.
  std::string Name() const;
};

// Loads a private key file (PEM or OpenSSH format), asking the passphrase
// getter once when it does not load without one.
Result<KeyPtr> parsePrivateKey(const std::string& path, const SecretGetter& passphrase);

// True when a lower-cased prompt asks for a one-time code.
bool isTOTPPrompt(const std::string& lowerPrompt);

// RFC 6238 code (30-second step, HMAC-SHA-1, 6 digits) of a Base32 secret.
Result<std::string> GenerateTOTP(const std::string& secret, int64_t unixSeconds);

// The keyboard-interactive handler: one-time-code prompts get a code when a
// secret is set, every other prompt the password getter's text.
ChallengeHandler KeyboardInteractiveHandler(std::string totpSecret, SecretGetter password,
                                            std::function<int64_t()> clock = {});

// A public-key method backed by the agent; the agent must hold keys.
Result<AuthMethod> agentAuthMethod();

// The ordered methods of an SSH block. When the agent method is made, its
// clean-up (closing the agent connection) is stored in *agentCleanup.
Result<std::vector<AuthMethod>> buildAuthMethods(const SecretGetter& password, const SecretGetter& passphrase,
                                                 const models::SSHConfig& cfg, std::function<void()>* agentCleanup);

}  // namespace tq::sshclient
