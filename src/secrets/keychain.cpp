#include "secrets/keychain.hpp"

#include <libsecret/secret.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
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

// Every libsecret call runs on one thread that owns one GLib main context
// for the whole run, through the library's asynchronous functions. The
// synchronous ones make a main context, and so a wakeup descriptor, per
// call; with the process out of descriptors GLib aborts there ("Creating
// pipes for GWakeup"), taking every session with it.
class GLibThread {
 public:
  static GLibThread& Get() {
    static GLibThread* t = new GLibThread();  // lives for the whole run
    return *t;
  }
  GMainContext* Context() const { return ctx_; }

 private:
  GLibThread() {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::thread([this] {
      g_main_context_push_thread_default(ctx_);
      g_main_loop_run(loop_);
    }).detach();
  }
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
};

// Whether a few descriptors are free: a call that needs one (a bus socket)
// fails cleanly instead of leaving GLib without one.
bool DescriptorsLeft() {
  int fds[4];
  int n = 0;
  for (; n < 4; ++n) {
    fds[n] = ::eventfd(0, EFD_CLOEXEC);
    if (fds[n] < 0) break;
  }
  for (int i = 0; i < n; ++i) ::close(fds[i]);
  return n == 4;
}

// One call in flight: started on the GLib thread, finished by its callback.
template <class T>
struct Pending {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  T result{};
  GError* err = nullptr;
  GCancellable* cancel = g_cancellable_new();
  std::function<void(Pending*)> start;
  std::function<T(GAsyncResult*, GError**)> finish;
  ~Pending() {
    g_object_unref(cancel);
    if (err) g_error_free(err);
  }
};

// Runs start (which begins an asynchronous call with the cancellable and
// Complete<T> as its callback) on the GLib thread and waits for its end;
// past the deadline the call is cancelled. `timedOut` tells the caller why
// it ended. Out of descriptors, nothing is started.
template <class T>
Result<T> Bounded(std::chrono::milliseconds timeout, bool& timedOut, GError** errOut,
                  std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)> start,
                  std::function<T(GAsyncResult*, GError**)> finish) {
  timedOut = false;
  if (!DescriptorsLeft()) return Fail("the credential store cannot be reached: too many open files");
  auto p = std::make_shared<Pending<T>>();
  p->finish = std::move(finish);
  struct Hold {
    std::shared_ptr<Pending<T>> p;
    std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)> start;
  };
  auto* hold = new Hold{p, std::move(start)};
  g_main_context_invoke_full(
      GLibThread::Get().Context(), G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* h = static_cast<Hold*>(data);
        // The callback owns one reference until the call ends.
        auto* keep = new std::shared_ptr<Pending<T>>(h->p);
        h->start(
            h->p->cancel,
            [](GObject*, GAsyncResult* res, gpointer user) {
              auto* k = static_cast<std::shared_ptr<Pending<T>>*>(user);
              Pending<T>& pend = **k;
              GError* e = nullptr;
              T r = pend.finish(res, &e);
              {
                std::lock_guard lock(pend.m);
                pend.result = r;
                pend.err = e;
                pend.done = true;
              }
              pend.cv.notify_all();
              delete k;
            },
            keep);
        return G_SOURCE_REMOVE;
      },
      hold, [](gpointer data) { delete static_cast<Hold*>(data); });
  std::unique_lock lock(p->m);
  if (!p->cv.wait_for(lock, timeout, [&] { return p->done; })) {
    timedOut = true;
    g_cancellable_cancel(p->cancel);
    // A cancelled call ends at once; one that does not is left to end alone.
    if (!p->cv.wait_for(lock, std::chrono::seconds(2), [&] { return p->done; })) return T{};
  }
  *errOut = p->err;
  p->err = nullptr;
  return p->result;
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

Error Unreachable(std::string text) { return Error::Kind(kKeychainUnreachable, std::move(text)); }

// Fails when libsecret could only reach a bus by launching one.
Status NeedBus() {
  if (!SessionBusAddress().empty()) return Ok();
  return Fail(Unreachable("no session bus (DBUS_SESSION_BUS_ADDRESS is not set and the runtime folder has no bus)"));
}

// Whether the default collection is there and open: reads only, so it never
// makes a keyring, unlocks one or prompts.
Status ProbeOnce(std::chrono::milliseconds timeout) {
  if (auto st = NeedBus(); !st) return st;
  GError* err = nullptr;
  bool timedOut = false;
  auto service = Bounded<SecretService*>(
      timeout, timedOut, &err,
      [](GCancellable* c, GAsyncReadyCallback done, gpointer user) {
        secret_service_get(SECRET_SERVICE_NONE, c, done, user);
      },
      [](GAsyncResult* r, GError** e) { return secret_service_get_finish(r, e); });
  if (!service) return Fail(Unreachable(service.error().Text()));
  if (*service == nullptr) return Fail(Unreachable(FromGError(err, timedOut, timeout).Text()));
  if (err) g_error_free(err);
  err = nullptr;
  // What the call uses is its own: it may start after a caller that gave up.
  std::shared_ptr<SecretService> held(*service, [](SecretService* s) { g_object_unref(s); });
  auto coll = Bounded<SecretCollection*>(
      timeout, timedOut, &err,
      [held](GCancellable* c, GAsyncReadyCallback done, gpointer user) {
        secret_collection_for_alias(held.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, done, user);
      },
      [](GAsyncResult* r, GError** e) { return secret_collection_for_alias_finish(r, e); });
  if (!coll) return Fail(Unreachable(coll.error().Text()));
  if (*coll == nullptr) {
    if (err != nullptr || timedOut) return Fail(Unreachable(FromGError(err, timedOut, timeout).Text()));
    return Fail(Unreachable("the credential store has no default keyring"));
  }
  if (err) g_error_free(err);
  bool locked = secret_collection_get_locked(*coll);
  g_object_unref(*coll);
  if (locked) return Fail(Unreachable("the default keyring is locked"));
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
  using Answer = KeychainStore::ProbeState::Answer;
  if (st->inFlight) return;
  st->inFlight = true;
  st->startedAt = Clock::now();
  try {
    std::thread([st] {
      auto result = ProbeOnce(st->timeout);
      std::vector<std::function<void()>> call;
      {
        std::lock_guard lock(st->mu);
        bool was = st->answer == Answer::kYes;
        st->answer = result ? Answer::kYes : Answer::kNo;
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
    st->answer = Answer::kNo;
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
  // The thread and its context are made at start-up, while descriptors are plenty.
  if (DescriptorsLeft()) (void)GLibThread::Get();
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
  auto ok = Bounded<gboolean>(
      callTimeout_, timedOut, &err,
      // What the call uses is its own: it may start after a caller that gave up.
      [label, held = std::shared_ptr<SecretValue>(secret_value_ref(secret), secret_value_unref),
       service = serviceName_, account = name](GCancellable* c, GAsyncReadyCallback done, gpointer user) {
        secret_password_store_binary(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), held.get(), c, done, user,
                                     "service", service.c_str(), "account", account.c_str(), nullptr);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_store_finish(r, e); });
  if (!ok) {
    secret_value_unref(secret);
    return Failf("keychain: failed to store secret %q: %w", name, ok.error());
  }
  secret_value_unref(secret);
  if (!*ok) return Failf("keychain: failed to store secret %q: %w", name, FromGError(err, timedOut, callTimeout_));
  if (err) g_error_free(err);
  return Ok();
}

Result<std::string> KeychainStore::GetSecret(const std::string& name) const {
  if (auto st = NeedBus(); !st) return Failf("keychain: failed to retrieve secret %q: %w", name, st.error());
  GError* err = nullptr;
  bool timedOut = false;
  auto found = Bounded<SecretValue*>(
      callTimeout_, timedOut, &err,
      [service = serviceName_, account = name](GCancellable* c, GAsyncReadyCallback done, gpointer user) {
        secret_password_lookup(Schema(), c, done, user, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_lookup_binary_finish(r, e); });
  if (!found) return Failf("keychain: failed to retrieve secret %q: %w", name, found.error());
  SecretValue* secret = *found;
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
  auto cleared = Bounded<gboolean>(
      callTimeout_, timedOut, &err,
      [service = serviceName_, account = name](GCancellable* c, GAsyncReadyCallback done, gpointer user) {
        secret_password_clear(Schema(), c, done, user, "service", service.c_str(), "account", account.c_str(),
                              nullptr);
      },
      [](GAsyncResult* r, GError** e) { return secret_password_clear_finish(r, e); });
  if (!cleared) return Failf("keychain: failed to delete secret %q: %w", name, cleared.error());
  if (!*cleared) {
    if (err == nullptr && !timedOut) return Failf("keychain: failed to delete secret %q: %w", name, NotFound());
    return Failf("keychain: failed to delete secret %q: %w", name, FromGError(err, timedOut, callTimeout_));
  }
  if (err) g_error_free(err);
  return Ok();
}


}  // namespace tq::secrets
