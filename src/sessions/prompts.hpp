#pragma once
// Credentials and prompts for the connectors.
//
// Secret getters: built per connect attempt for one profile, one kind and one
// secret mode. Only the mode "saved" reads storage (keychain store, then the
// unlocked vault), and only such a read writes the "secret.access" audit
// entry. "session-only" asks once and keeps the answer for the attempt;
// every other mode asks at every call. A getter never logs what it reads or
// is typed.
//
// One-slot queues: a prompt waits on its own queue; an answer is offered
// without ever blocking the answering thread (the page's event thread), and
// a second answer to the same request is dropped.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "audit/audit.hpp"
#include "core/error.hpp"
#include "sessions/connector.hpp"

namespace tq::secrets {
class SecretStore;
class KeychainStore;
}  // namespace tq::secrets

namespace tq::sessions {

// One place a credential may be kept.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  virtual Result<std::string> Get(const std::string& name) = 0;
  virtual Status Set(const std::string& name, std::string_view value) = 0;
  // False while the source cannot be used (a locked vault).
  virtual bool Usable() const { return true; }
};

std::shared_ptr<SecretSource> KeychainSource(std::shared_ptr<secrets::KeychainStore> keychain);
std::shared_ptr<SecretSource> VaultSource(std::shared_ptr<secrets::SecretStore> vault);

struct CredentialStores {
  std::shared_ptr<SecretSource> keychain;  // null: no keychain store
  std::shared_ptr<SecretSource> vault;     // null: no vault
  std::shared_ptr<audit::Logger> audit;    // null: no entries
};

// "profile:%s:%s".
std::string secretName(const std::string& profileID, const std::string& kind);

SecretGetter buildSecretCallback(const CredentialStores& stores, const std::string& profileID,
                                 const std::string& kind, const std::string& mode, PromptFunc prompt);
Result<std::string> promptAndStoreSecret(const CredentialStores& stores, const std::string& profileID,
                                         const std::string& kind, const std::string& mode, const PromptFunc& prompt,
                                         const std::string& message);
// Keychain store, then the unlocked vault; no prompt, no audit entry.
Result<std::string> readStoredSecret(const CredentialStores& stores, const std::string& name);

template <class T>
class OneSlot {
 public:
  // Never blocks; false (the answer dropped) when the slot is already full.
  bool Offer(T value) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_ = std::move(value);
    }
    cv_.notify_all();
    return true;
  }
  // The answer, or nothing when `within` passed or `stop` was requested.
  std::optional<T> Wait(std::chrono::milliseconds within, std::stop_token stop = {}) {
    // Registered before the lock is taken: it runs at once when the stop
    // was already requested.
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + within;
    cv_.wait_until(lock, deadline, [&] { return value_.has_value() || stop.stop_requested(); });
    if (!value_) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

struct secretPromptResponse {
  std::string value;
  bool cancelled = false;
};

}  // namespace tq::sessions
