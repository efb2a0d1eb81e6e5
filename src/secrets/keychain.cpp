#include "secrets/keychain.hpp"

#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/random.hpp"

namespace tq::secrets {
namespace {

using Clock = std::chrono::steady_clock;

// A probe answer this old is asked again by AvailableNow.
constexpr auto kRecheckAfter = std::chrono::seconds(2);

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
    return Error::Kind(kKeychainUnreachable,
                       Sprintf("the credential store did not answer within %d ms", int64_t(timeout.count())));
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

// Fails when libsecret could only reach a bus by launching one.
Status NeedBus() {
  if (!SessionBusAddress().empty()) return Ok();
  return Fail(Error::Kind(kKeychainUnreachable,
                          "no session bus (DBUS_SESSION_BUS_ADDRESS is not set and the runtime folder has no bus)"));
}

// Whether the default collection is there and open: reads only, so it never
// makes a keyring, unlocks one or prompts.
Status ProbeOnce(std::chrono::milliseconds timeout) {
  if (auto st = NeedBus(); !st) return st;
  GError* err = nullptr;
  bool timedOut = false;
  enum class Found { kFailed, kNoDefault, kLocked, kOpen };
  Found found = Bounded(timeout, timedOut, [&](GCancellable* c) {
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, c, &err);
    if (service == nullptr) return Found::kFailed;
    SecretCollection* coll =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, &err);
    g_object_unref(service);
    if (coll == nullptr) return err != nullptr ? Found::kFailed : Found::kNoDefault;
    bool locked = secret_collection_get_locked(coll);
    g_object_unref(coll);
    return locked ? Found::kLocked : Found::kOpen;
  });
  if (found == Found::kFailed || (timedOut && found != Found::kOpen)) {
    return Fail(Error::Kind(kKeychainUnreachable, FromGError(err, timedOut, timeout).Text()));
  }
  if (err) g_error_free(err);
  if (found == Found::kNoDefault) {
    return Fail(Error::Kind(kKeychainUnreachable, "the credential store has no default keyring"));
  }
  if (found == Found::kLocked) return Fail(Error::Kind(kKeychainUnreachable, "the default keyring is locked"));
  return Ok();
}

}  // namespace

std::string SessionBusAddress() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') {
    std::string_view v(env);
    // An explicit "autolaunch:" address would start a bus just the same.
    if (v.starts_with("autolaunch:")) return "";
    return std::string(v);
  }
  // GLib's own second choice: the "bus" socket in the user's runtime folder.
  std::string path = std::string(g_get_user_runtime_dir()) + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid() || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + path;
}

bool TurnOffBusAutolaunch() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env != nullptr && *env != '\0') return false;
  if (!SessionBusAddress().empty()) return false;
  std::string address = "unix:path=" + std::string(g_get_user_runtime_dir()) + "/bus";
  return ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 0) == 0;
}

struct KeychainStore::ProbeState {
  enum class Answer { kUnknown, kYes, kNo };
  std::mutex mu;
  std::condition_variable cv;
  Answer answer = Answer::kUnknown;
  std::string reason = "not probed yet";
  uint64_t answers = 0;
  bool inFlight = false;
  Clock::time_point startedAt{};
  Clock::time_point answeredAt{};
  std::vector<std::function<void()>> listeners;
  std::chrono::milliseconds timeout{};
};

namespace {

// Starts a probe on a thread of its own unless one runs; takes st->mu held.
void StartProbeLocked(const std::shared_ptr<KeychainStore::ProbeState>& st) {
  if (st->inFlight) return;
  st->inFlight = true;
  st->startedAt = Clock::now();
  try {
    std::thread([st] {
      auto result = ProbeOnce(st->timeout);
      std::vector<std::function<void()>> call;
      {
        std::lock_guard lock(st->mu);
        bool was = st->answer == KeychainStore::ProbeState::Answer::kYes;
        st->answer = result ? KeychainStore::ProbeState::Answer::kYes : KeychainStore::ProbeState::Answer::kNo;
        st->reason = result ? std::string() : result.error().Text();
        ++st->answers;
        st->inFlight = false;
        st->answeredAt = Clock::now();
        if (result && !was) call = st->listeners;
      }
      st->cv.notify_all();
      for (auto& fn : call) {
        try {
          fn();
        } catch (...) {
        }
      }
    }).detach();
  } catch (const std::system_error& e) {
    st->inFlight = false;
    st->answer = KeychainStore::ProbeState::Answer::kNo;
    st->reason = std::string("cannot start the availability probe: ") + e.what();
    ++st->answers;
    st->answeredAt = Clock::now();
    st->cv.notify_all();
  }
}

}  // namespace

KeychainStore::KeychainStore(std::string serviceName, std::chrono::milliseconds callTimeout,
                             std::chrono::milliseconds probeWait)
    : serviceName_(std::move(serviceName)),
      callTimeout_(callTimeout),
      probeWait_(probeWait),
      probe_(std::make_shared<ProbeState>()) {
  probe_->timeout = callTimeout;
}

KeychainStore::~KeychainStore() {
  // A probe that is still running must not call back into an owner that is gone.
  std::lock_guard lock(probe_->mu);
  probe_->listeners.clear();
}

bool KeychainStore::Available() const {
  std::unique_lock lock(probe_->mu);
  const uint64_t seen = probe_->answers;
  StartProbeLocked(probe_);
  probe_->cv.wait_until(lock, probe_->startedAt + probeWait_, [&] { return probe_->answers != seen; });
  return probe_->answers != seen && probe_->answer == ProbeState::Answer::kYes;
}

bool KeychainStore::AvailableNow() const {
  std::lock_guard lock(probe_->mu);
  if (probe_->answer == ProbeState::Answer::kUnknown || Clock::now() - probe_->answeredAt > kRecheckAfter) {
    StartProbeLocked(probe_);
  }
  return probe_->answer == ProbeState::Answer::kYes;
}

void KeychainStore::ProbeInBackground() const {
  std::lock_guard lock(probe_->mu);
  StartProbeLocked(probe_);
}

std::string KeychainStore::UnavailableReason() const {
  std::lock_guard lock(probe_->mu);
  if (probe_->answer == ProbeState::Answer::kUnknown && probe_->inFlight) return "it has not answered yet";
  return probe_->reason;
}

uint64_t KeychainStore::Answers() const {
  std::lock_guard lock(probe_->mu);
  return probe_->answers;
}

void KeychainStore::OnAvailable(std::function<void()> listener) {
  std::lock_guard lock(probe_->mu);
  probe_->listeners.push_back(std::move(listener));
}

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
  // Storing into a default collection that is missing or locked would make
  // the keyring daemon ask the user for a password: refuse instead.
  if (auto st = ProbeOnce(callTimeout_); !st) return Failf("keychain: failed to store secret %q: %w", name, st.error());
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
  if (auto st = NeedBus(); !st) return Failf("keychain: failed to retrieve secret %q: %w", name, st.error());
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
  if (auto st = NeedBus(); !st) return Failf("keychain: failed to delete secret %q: %w", name, st.error());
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

}  // namespace tq::secrets
