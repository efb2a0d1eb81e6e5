#include "secrets/keychain.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/format.hpp"
#include "core/random.hpp"

namespace tq::secrets {
namespace {

// Items are matched by their attributes only, so entries stay readable
// whatever schema name wrote them.
const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.tessivanequorl.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Runs one libsecret call with a cancellable that a watchdog cancels when
// the deadline passes. `timedOut` tells the caller why the call ended.
template <class F>
auto Bounded(std::chrono::milliseconds timeout, bool& timedOut, F&& call) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool fired = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, timeout, [&] { return done; })) {
      fired = true;
      g_cancellable_cancel(cancel);
    }
  });
  auto result = call(cancel);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  g_object_unref(cancel);
  timedOut = fired;
  return result;
}

Error FromGError(GError* err, bool timedOut, std::chrono::milliseconds timeout) {
  if (timedOut) {
    if (err) g_error_free(err);
    return Errorf("the credential store did not answer within %d ms", int64_t(timeout.count()));
  }
  if (err == nullptr) return Error("the credential store failed without a reason");
  g_dbus_error_strip_remote_error(err);
  Error e(err->message ? std::string(err->message) : std::string("unknown error"));
  g_error_free(err);
  return e;
}

Error NotFound() { return Error::Kind(kKeychainNotFound, "secret not found in keyring"); }

bool IsPlainText(std::string_view v) {
  if (v.find('\0') != std::string_view::npos) return false;
  return g_utf8_validate(v.data(), gssize(v.size()), nullptr);
}

}  // namespace

KeychainStore::KeychainStore(std::string serviceName, std::chrono::milliseconds callTimeout)
    : serviceName_(std::move(serviceName)), callTimeout_(callTimeout) {}

Status KeychainStore::SetSecret(const std::string& name, std::string_view value) const {
  if (value.size() > kMaxKeychainValueSize) {
    return Failf("keychain: failed to store secret %q: %w", name,
                 Errorf("value is %d bytes, the credential store takes at most %d", value.size(),
                        kMaxKeychainValueSize));
  }
  if (serviceName_.size() > kMaxKeychainServiceNameSize) {
    return Failf("keychain: failed to store secret %q: %w", name,
                 Errorf("service name is %d bytes, the credential store takes at most %d", serviceName_.size(),
                        kMaxKeychainServiceNameSize));
  }
  std::string label = serviceName_ + ":" + name;
  SecretValue* secret =
      secret_value_new(value.data(), gssize(value.size()), IsPlainText(value) ? "text/plain" : "application/octet-stream");
  GError* err = nullptr;
  bool timedOut = false;
  gboolean ok = Bounded(callTimeout_, timedOut, [&](GCancellable* c) {
    return secret_password_store_binary_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, c, &err,
                                             "service", serviceName_.c_str(), "account", name.c_str(), nullptr);
  });
  secret_value_unref(secret);
  if (!ok) return Failf("keychain: failed to store secret %q: %w", name, FromGError(err, timedOut, callTimeout_));
  if (err) g_error_free(err);
  return Ok();
}

Result<std::string> KeychainStore::GetSecret(const std::string& name) const {
  GError* err = nullptr;
  bool timedOut = false;
  SecretValue* secret = Bounded(callTimeout_, timedOut, [&](GCancellable* c) {
    return secret_password_lookup_binary_sync(Schema(), c, &err, "service", serviceName_.c_str(), "account",
                                              name.c_str(), nullptr);
  });
  if (secret == nullptr) {
    if (err == nullptr && !timedOut) return Failf("keychain: failed to retrieve secret %q: %w", name, NotFound());
    return Failf("keychain: failed to retrieve secret %q: %w", name, FromGError(err, timedOut, callTimeout_));
  }
  if (err) g_error_free(err);
  gsize len = 0;
  const gchar* data = secret_value_get(secret, &len);
  std::string out(data, len);
  secret_value_unref(secret);  // libsecret clears its own copy
  return out;
}

Status KeychainStore::DeleteSecret(const std::string& name) const {
  GError* err = nullptr;
  bool timedOut = false;
  gboolean removed = Bounded(callTimeout_, timedOut, [&](GCancellable* c) {
    return secret_password_clear_sync(Schema(), c, &err, "service", serviceName_.c_str(), "account", name.c_str(),
                                      nullptr);
  });
  if (!removed) {
    if (err == nullptr && !timedOut) return Failf("keychain: failed to delete secret %q: %w", name, NotFound());
    return Failf("keychain: failed to delete secret %q: %w", name, FromGError(err, timedOut, callTimeout_));
  }
  if (err) g_error_free(err);
  return Ok();
}

bool KeychainStore::Available() const {
  if (!SetSecret(kKeychainProbeName, "probe")) return false;
  (void)DeleteSecret(kKeychainProbeName);
  return true;
}

}  // namespace tq::secrets
