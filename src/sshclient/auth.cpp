/*
 * Turns an SSH block's settings into an ordered list of authentication methods. buildAuthMethods
 * puts a usable agent first and then follows the configured names. A private key is read and
 * decrypted while the list is built, whereas passwords and prompt answers stay callbacks that run
 * when a method is used. An agent that cannot be used is passed over, but a key file that does not
 * load fails the whole build.
 */
#include "sshclient/auth.hpp"

#include <sys/stat.h>

#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"

namespace tq::sshclient {

// Agent and PublicKey share a name because the server sees both as public-key authentication; code
// that must tell them apart has to look at kind.
std::string AuthMethod::Name() const {
  switch (kind) {
    case Kind::Agent:
    case Kind::PublicKey: return "publickey";
    case Kind::Password: return "password";
    case Kind::KeyboardInteractive: return "keyboard-interactive";
  }
  return "";
}

namespace {

constexpr int64_t kMaxKeyFile = 1048576;

// Refuses every prompt, so OpenSSL never falls back to asking on a terminal.
int NoPrompt(const char*, char*, size_t, int, int, void*) { return -1; }

// The deleter ties the libssh key to the shared pointer, so it is freed once the last AuthMethod
// copy holding it is gone.
KeyPtr Wrap(ssh_key k) { return KeyPtr(k, [](ssh_key p) { ssh_key_free(p); }); }

}  // namespace

Result<KeyPtr> parsePrivateKey(const std::string& path, const SecretGetter& passphrase) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return Failf("unable to stat key file: %w", Errorf("stat %s: %s", path, std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return Fail("key path is a directory");
  if (st.st_size > kMaxKeyFile)
    return Failf("key file is too large: %d bytes exceeds %d bytes", static_cast<int64_t>(st.st_size), kMaxKeyFile);
  std::ifstream f(path, std::ios::binary);
  if (!f) return Failf("unable to read key file: %w", Errorf("open %s: %s", path, std::strerror(errno)));
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  // The last block is usually short, which makes read report failure although bytes arrived, hence
  // the gcount test. A 70000-byte file gives 65536 bytes, then 4464, then 0, which ends the loop.
  // The size limit is applied again inside because the file can grow after stat.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    data.append(buf, static_cast<size_t>(f.gcount()));
    if (data.size() > static_cast<size_t>(kMaxKeyFile))
      return Failf("key file is too large: %d bytes exceeds %d bytes", static_cast<int64_t>(data.size()), kMaxKeyFile);
  }
  if (f.bad()) return Failf("unable to read key file: %w", Errorf("read %s: failed", path));
  ssh_key key = nullptr;
  // The first attempt passes no passphrase, and NoPrompt turns libssh's request for one into a
  // failure. From here on, every return wipes the file's text first.
  int rc = ssh_pki_import_privkey_base64(data.c_str(), nullptr, NoPrompt, nullptr, &key);
  if (rc == SSH_OK && key != nullptr) {
    Wipe(data);
    return Wrap(key);
  }
  // This guess from the text only picks the wording of the error below; it does not decide whether
  // the passphrase getter is called.
  Error parseErr("ssh: no key found");
  if (data.find("ENCRYPTED") != std::string::npos || data.find("OPENSSH PRIVATE KEY") != std::string::npos)
    parseErr = Error("ssh: this private key is passphrase protected");
  if (!passphrase) {
    Wipe(data);
    return Failf("key is encrypted and no passphrase callback provided: %w", parseErr);
  }
  auto pass = passphrase();
  if (!pass) {
    Wipe(data);
    return Failf("failed to get passphrase: %w", pass.error());
  }
  rc = ssh_pki_import_privkey_base64(data.c_str(), pass->c_str(), NoPrompt, nullptr, &key);
  Wipe(*pass);
  Wipe(data);
  if (rc != SSH_OK || key == nullptr)
    return Failf("failed to parse encrypted key: %w", Error("x509: decryption password incorrect"));
  return Wrap(key);
}

// Plain substring search, so the caller must lower-case the prompt first: "enter otp:" matches,
// "Enter OTP:" does not.
bool isTOTPPrompt(const std::string& p) {
  static const char* const kPhrases[] = {"verification code", "otp",           "one-time",   "one time",
                                         "two-factor",        "two factor",    "2fa",        "totp",
                                         "authenticator",     "security code", "6-digit",    "6 digit"};
  for (const char* ph : kPhrases) {
    if (p.find(ph) != std::string::npos) return true;
  }
  return false;
}

Result<std::string> GenerateTOTP(const std::string& secret, int64_t unixSeconds) {
  // Base32 works in groups of eight characters, so a secret written without padding is filled up:
  // 26 characters get six '=' signs. Its standard alphabet is upper case, hence the conversion
  // that follows.
  std::string s(TrimSpace(secret));
  while (s.size() % 8 != 0) s += '=';
  s = ToUpper(s);
  auto key = Base32Decode(s);
  if (!key) return Fail("Decoding of secret as base32 failed.");
  // Times before the epoch count as step 0. Integer division keeps the counter constant for 30
  // seconds: 59 gives 1 and 60 gives 2.
  uint64_t counter = static_cast<uint64_t>(unixSeconds < 0 ? 0 : unixSeconds) / 30;
  uint8_t msg[8];
  // Fills from the last byte backwards, so the counter is big-endian whatever the host's byte
  // order; counter 1 becomes seven zero bytes and a 1.
  for (int i = 7; i >= 0; i--) {
    msg[i] = static_cast<uint8_t>(counter & 0xFF);
    counter >>= 8;
  }
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg, sizeof msg, mac, &macLen) == nullptr ||
      macLen < 20) {
    Wipe(*key);
    return Fail("HMAC-SHA1 failed");
  }
  Wipe(*key);
  // The low four bits of the last MAC byte choose an offset from 0 to 15, so the four bytes read
  // end at index 18 at most, inside the 20 bytes checked above. Masking with 0x7F drops the top
  // bit and keeps the number within 31 bits.
  int off = mac[macLen - 1] & 0x0F;
  uint32_t bin = (uint32_t(mac[off] & 0x7F) << 24) | (uint32_t(mac[off + 1]) << 16) | (uint32_t(mac[off + 2]) << 8) |
                 uint32_t(mac[off + 3]);
  // Leading zeros are part of the code: 1234005678 leaves 5678, which is returned as "005678".
  return Sprintf("%06d", bin % 1000000);
}

ChallengeHandler KeyboardInteractiveHandler(std::string totpSecret, SecretGetter password,
                                            std::function<int64_t()> clock) {
  if (!clock) clock = [] { return Time::Now().Unix(); };
  // The handler owns its secret and getters, so it can outlive this call. It gives one answer per
  // prompt, in prompt order; the first failure discards the round, and a round without prompts
  // succeeds with an empty list.
  return [totpSecret = std::move(totpSecret), password = std::move(password), clock](
             const std::string&, const std::string&, const std::vector<std::string>& prompts,
             const std::vector<bool>&) -> Result<std::vector<std::string>> {
    std::vector<std::string> answers;
    for (const auto& prompt : prompts) {
      std::string lower = ToLower(prompt);
      // Without a secret, a one-time-code prompt falls through to the password getter like any
      // other prompt.
      if (!totpSecret.empty() && isTOTPPrompt(lower)) {
        auto code = GenerateTOTP(totpSecret, clock());
        if (!code) return Failf("failed to generate TOTP code: %w", code.error());
        answers.push_back(*code);
        continue;
      }
      if (!password) return Fail("no password available");
      auto pw = password();
      if (!pw) return std::unexpected(pw.error());
      answers.push_back(std::move(*pw));
    }
    return answers;
  };
}

// Listing the identities up front keeps an agent without keys from becoming a method. Success
// leaves the connection open inside the method.
Result<AuthMethod> agentAuthMethod() {
  auto agent = connectAgent();
  if (!agent) return std::unexpected(agent.error());
  auto ids = (*agent)->List();
  if (!ids) {
    (*agent)->Close();
    return std::unexpected(ids.error());
  }
  if (ids->empty()) {
    (*agent)->Close();
    return Fail("agent holds no keys");
  }
  AuthMethod m;
  m.kind = AuthMethod::Kind::Agent;
  m.agent = *agent;
  return m;
}

Result<std::vector<AuthMethod>> buildAuthMethods(const SecretGetter& password, const SecretGetter& passphrase,
                                                 const models::SSHConfig& cfg, std::function<void()>* agentCleanup) {
  std::vector<AuthMethod> out;
  if (cfg.AgentAuth) {
    auto m = agentAuthMethod();
    if (m) {
      // The clean-up holds its own reference and closes the socket even while copies of the method
      // exist. It may already be set when a later step makes this function return an error.
      auto agent = m->agent;
      if (agentCleanup != nullptr) *agentCleanup = [agent] { agent->Close(); };
      out.push_back(std::move(*m));
    }
  }
  // An unset or empty list means the default order. Names outside the three handled below are
  // ignored, and a repeated name adds its method again.
  std::vector<std::string> names = cfg.AuthMethods && !cfg.AuthMethods->empty()
                                        ? *cfg.AuthMethods
                                        : std::vector<std::string>{"publickey", "password", "keyboard-interactive"};
  for (const auto& name : names) {
    if (name == "publickey") {
      if (cfg.PrivateKeyPath.empty()) continue;
      auto key = parsePrivateKey(cfg.PrivateKeyPath, passphrase);
      if (!key) return Failf("failed to parse private key %s: %w", cfg.PrivateKeyPath, key.error());
      AuthMethod m;
      m.kind = AuthMethod::Kind::PublicKey;
      m.key = *key;
      out.push_back(std::move(m));
    } else if (name == "password") {
      if (!password) continue;
      AuthMethod m;
      m.kind = AuthMethod::Kind::Password;
      m.password = password;
      out.push_back(std::move(m));
    } else if (name == "keyboard-interactive") {
      if (!password) continue;
      AuthMethod m;
      m.kind = AuthMethod::Kind::KeyboardInteractive;
      m.challenge = KeyboardInteractiveHandler(cfg.TOTPSecret, password);
      out.push_back(std::move(m));
    }
  }
  // Reached, for example, when the agent is unusable, no key path is set and there is no password
  // getter.
  if (out.empty()) return Fail("no authentication methods available");
  return out;
}

}  // namespace tq::sshclient
