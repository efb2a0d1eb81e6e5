/*
 * Finds credentials in the stores or asks for them, and has the page confirm host keys. A getter
 * tries the keychain and then the vault where its mode allows, and falls back to a prompt. A page
 * prompt puts a one-slot queue into a table under a new request ID, emits an event carrying that
 * ID, and waits; the response looks the ID up and fills the queue. Each table has its own mutex,
 * shared by prompts, responses and listener registration. The listeners must be registered before
 * answers sent as page events can arrive.
 */
#include "sessions/prompts.hpp"

#include "core/format.hpp"
#include "core/random.hpp"
#include "secrets/keychain.hpp"
#include "secrets/vault.hpp"
#include "sessions/manager.hpp"

namespace tq::sessions {

namespace {

class keychainSource : public SecretSource {
 public:
  explicit keychainSource(std::shared_ptr<secrets::KeychainStore> k) : k_(std::move(k)) {}
  Result<std::string> Get(const std::string& name) override { return k_->GetSecret(name); }
  Status Set(const std::string& name, std::string_view value) override { return k_->SetSecret(name, value); }

 private:
  std::shared_ptr<secrets::KeychainStore> k_;
};

class vaultSource : public SecretSource {
 public:
  explicit vaultSource(std::shared_ptr<secrets::SecretStore> v) : v_(std::move(v)) {}
  Result<std::string> Get(const std::string& name) override { return v_->GetSecret(name); }
  Status Set(const std::string& name, std::string_view value) override { return v_->SetSecret(name, value); }
  bool Usable() const override { return v_->IsUnlocked(); }

 private:
  std::shared_ptr<secrets::SecretStore> v_;
};

// A stored value counts only when it was read without error and is not empty.
std::optional<std::string> readFrom(SecretSource* src, const std::string& name) {
  if (src == nullptr || !src->Usable()) return std::nullopt;
  auto v = src->Get(name);
  if (!v || v->empty()) return std::nullopt;
  return std::move(*v);
}

void storeAnswer(const CredentialStores& stores, const std::string& name, const std::string& value) {
  // The vault is written only when there is no keychain source or its write failed, so an answer
  // the keychain took is not copied. A failed vault write is ignored: the answer still serves the
  // current connect.
  if (stores.keychain && stores.keychain->Set(name, value)) return;
  if (stores.vault && stores.vault->Usable()) (void)stores.vault->Set(name, value);
}

}  // namespace

std::shared_ptr<SecretSource> KeychainSource(std::shared_ptr<secrets::KeychainStore> keychain) {
  return std::make_shared<keychainSource>(std::move(keychain));
}
std::shared_ptr<SecretSource> VaultSource(std::shared_ptr<secrets::SecretStore> vault) {
  return std::make_shared<vaultSource>(std::move(vault));
}

// Readers and writers must share this form, or a saved answer is not found again: profile "p1" and
// kind "password" give "profile:p1:password".
std::string secretName(const std::string& profileID, const std::string& kind) {
  return Sprintf("profile:%s:%s", profileID, kind);
}

// A missing, empty or failed read in the keychain moves on to the vault, so the final error does
// not tell these cases apart.
Result<std::string> readStoredSecret(const CredentialStores& stores, const std::string& name) {
  if (auto v = readFrom(stores.keychain.get(), name)) return std::move(*v);
  if (auto v = readFrom(stores.vault.get(), name)) return std::move(*v);
  return Fail("secret not found");
}

SecretGetter buildSecretCallback(const CredentialStores& stores, const std::string& profileID,
                                 const std::string& kind, const std::string& mode, PromptFunc prompt) {
  struct Cache {
    std::mutex mu;
    std::string text;
    // Kept apart from text so that an empty answer also counts as given and is not asked for
    // twice.
    bool set = false;
  };
  // Held by shared pointer so that copies of the returned getter share one answer; a newly built
  // getter starts with none.
  auto cache = std::make_shared<Cache>();
  return [stores, profileID, kind, mode, prompt = std::move(prompt), cache]() -> Result<std::string> {
    const std::string name = secretName(profileID, kind);
    if (mode == models::kSecretSaved) {
      for (SecretSource* src : {stores.keychain.get(), stores.vault.get()}) {
        if (auto v = readFrom(src, name)) {
          if (stores.audit) stores.audit->LogSecretAccess(profileID, kind);
          return std::move(*v);
        }
      }
    }
    if (mode == models::kSecretSessionOnly) {
      std::lock_guard lock(cache->mu);
      if (cache->set) return cache->text;
    }
    // Reached in saved mode when neither store gave a value, in session-only mode while no answer
    // is cached, and in other modes at each call.
    if (!prompt) return Failf("no %s available and no prompt callback provided", kind);
    auto answer = prompt(Sprintf("Enter %s:", kind));
    // A failed prompt leaves here before anything is stored or cached, so the next call asks
    // again.
    if (!answer) return answer;
    if (mode == models::kSecretSaved) {
      storeAnswer(stores, name, *answer);
    } else if (mode == models::kSecretSessionOnly) {
      std::lock_guard lock(cache->mu);
      cache->text = *answer;
      cache->set = true;
    }
    return answer;
  };
}

Result<std::string> promptAndStoreSecret(const CredentialStores& stores, const std::string& profileID,
                                         const std::string& kind, const std::string& mode, const PromptFunc& prompt,
                                         const std::string& message) {
  if (!prompt) return Failf("no %s available and no prompt callback provided", kind);
  auto answer = prompt(message);
  if (!answer) return answer;
  // Refused before storing, since readFrom treats an empty stored value as missing.
  if (answer->empty()) return Failf("%s cannot be empty", kind);
  if (mode == models::kSecretSaved) storeAnswer(stores, secretName(profileID, kind), *answer);
  return answer;
}

// ---- The manager's prompt tables ----

Result<bool> Manager::promptHostKey(const std::string& sessionID, const std::string& host, const std::string& keyType,
                                    const std::string& fingerprint, std::stop_token stop) {
  {
    std::shared_lock lock(mu_);
    if (!ctx_ && !eventSink_) return Fail("host key prompt unavailable");
  }
  const std::string requestID = NewUUID();
  auto q = std::make_shared<OneSlot<bool>>();
  {
    // The slot must be in the table before the event goes out, or a quick answer finds no entry
    // and is dropped. An existing table is kept, as emplacing again would discard other waiting
    // prompts.
    std::lock_guard lock(hostKeyMu_);
    if (!hostKeyChans_) hostKeyChans_.emplace();
    (*hostKeyChans_)[requestID] = q;
  }
  // Takes the entry out on each way out, so a late answer finds nothing. It refers to requestID,
  // which is declared earlier and so outlives it.
  struct Remove {
    Manager* m;
    const std::string& id;
    ~Remove() {
      std::lock_guard lock(m->hostKeyMu_);
      if (m->hostKeyChans_) m->hostKeyChans_->erase(id);
    }
  } remove{this, requestID};
  Json p = Json::object();
  p["requestID"] = requestID;
  p["sessionID"] = sessionID;
  p["host"] = host;
  p["keyType"] = keyType;
  p["fingerprint"] = fingerprint;
  emitEvent("session:hostkey:verify", std::move(p));
  auto answer = q->Wait(hostKeyTimeout_, stop);
  if (answer) return *answer;
  // The session was closed meanwhile: nobody is left to trust the key for.
  if (stop.stop_requested()) return false;
  return Fail("host key prompt timed out waiting for user response");
}

// Gives nothing on both timeout and stop, so the caller checks its own stop token to tell them
// apart; a user's cancel comes back as a response with cancelled set.
std::optional<secretPromptResponse> Manager::awaitSecret(const std::string& sessionID, const std::string& title,
                                                         const std::string& message, std::chrono::milliseconds within,
                                                         std::stop_token stop) {
  const std::string requestID = NewUUID();
  auto q = std::make_shared<OneSlot<secretPromptResponse>>();
  {
    std::lock_guard lock(secretMu_);
    if (!secretChans_) secretChans_.emplace();
    (*secretChans_)[requestID] = q;
  }
  struct Remove {
    Manager* m;
    const std::string& id;
    ~Remove() {
      std::lock_guard lock(m->secretMu_);
      if (m->secretChans_) m->secretChans_->erase(id);
    }
  } remove{this, requestID};
  Json p = Json::object();
  p["requestID"] = requestID;
  p["sessionID"] = sessionID;
  p["title"] = title;
  p["message"] = message;
  emitEvent("session:secret:prompt", std::move(p));
  return q->Wait(within, stop);
}

// Copies the slot's pointer under the lock and offers after releasing it: the slot lives on even
// if the prompt gives up and erases its entry in between. An unknown or expired ID is ignored.
void Manager::RespondHostKey(const std::string& requestID, bool accepted) {
  std::shared_ptr<OneSlot<bool>> q;
  {
    std::lock_guard lock(hostKeyMu_);
    if (!hostKeyChans_) return;
    auto it = hostKeyChans_->find(requestID);
    if (it == hostKeyChans_->end()) return;
    q = it->second;
  }
  q->Offer(accepted);
}

void Manager::RespondSecret(const std::string& requestID, const std::string& value, bool cancelled) {
  std::shared_ptr<OneSlot<secretPromptResponse>> q;
  {
    std::lock_guard lock(secretMu_);
    if (!secretChans_) return;
    auto it = secretChans_->find(requestID);
    if (it == secretChans_->end()) return;
    q = it->second;
  }
  q->Offer(secretPromptResponse{value, cancelled});
}

void Manager::handleHostKeyResponse(const std::vector<Json>& items) {
  if (items.empty() || !items[0].is_object()) return;
  const Json& m = items[0];
  const std::string requestID = JsonString(m, "requestID");
  auto it = m.find("accepted");
  // Only a JSON true accepts the key: a missing field, the string "true" or the number 1 all count
  // as a refusal.
  const bool accepted = it != m.end() && it->is_boolean() && it->get<bool>();
  RespondHostKey(requestID, accepted);
}

void Manager::handleSecretResponse(const std::vector<Json>& items) {
  if (items.empty() || !items[0].is_object()) return;
  const Json& m = items[0];
  auto it = m.find("cancelled");
  // Without a boolean flag the response is taken as an answer, not as a cancel.
  const bool cancelled = it != m.end() && it->is_boolean() && it->get<bool>();
  RespondSecret(JsonString(m, "requestID"), JsonString(m, "value"), cancelled);
}

void Manager::registerHostKeyResponseListener() {
  std::shared_ptr<uicontext::Context> ctx;
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  if (!ctx) return;
  {
    std::lock_guard lock(hostKeyMu_);
    if (!hostKeyChans_) hostKeyChans_.emplace();
    if (hostKeyListenerRegistered_) return;
    // Set before On is called, so two callers at once register only one listener.
    hostKeyListenerRegistered_ = true;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  auto cancel = ctx->On("session:hostkey:response", [weak](const std::vector<Json>& items) {
    if (auto m = weak.lock()) m->handleHostKeyResponse(items);
  });
  std::lock_guard lock(hostKeyMu_);
  hostKeyListenerCancel_ = std::move(cancel);
}

void Manager::registerSecretResponseListener() {
  std::shared_ptr<uicontext::Context> ctx;
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  if (!ctx) return;
  {
    std::lock_guard lock(secretMu_);
    if (!secretChans_) secretChans_.emplace();
    if (secretListenerRegistered_) return;
    secretListenerRegistered_ = true;
  }
  // A weak pointer, so a listener still registered does not keep the manager alive.
  std::weak_ptr<Manager> weak = weak_from_this();
  auto cancel = ctx->On("session:secret:response", [weak](const std::vector<Json>& items) {
    if (auto m = weak.lock()) m->handleSecretResponse(items);
  });
  std::lock_guard lock(secretMu_);
  secretListenerCancel_ = std::move(cancel);
}

}  // namespace tq::sessions
