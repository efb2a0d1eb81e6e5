/*
 * Runs the page's named operations against one shared object and carries credential prompts
 * between the page and waiting connection threads. Call finds the operation, checks its arguments,
 * waits on the readiness latch unless the operation is a life-cycle one, and runs it, turning
 * exceptions into error results. A prompt goes the other way: promptSecret files a one-answer
 * queue under a fresh ID, emits an event and sleeps until RespondSecret or Shutdown fills that
 * queue or the time runs out. mu_ covers the filled fields, readyMu_ the latch and secretMu_ the
 * prompts and the listener; they are taken one after another, not nested.
 */
#include "service/service.hpp"

#include <exception>
#include <system_error>

#include "core/format.hpp"
#include "core/memory.hpp"
#include "core/random.hpp"
#include "service/dispatch.hpp"
#include "service/keelmaw_state.hpp"

namespace tq::service {

// One answer slot: offers never block, a second offer while the first is
// unread is dropped.
struct Service::SecretQueue {
  std::mutex mu;
  std::condition_variable cv;
  bool has = false;
  std::string value;
  bool cancelled = false;

  void Offer(std::string v, bool c) {
    {
      std::lock_guard lock(mu);
      // has is not reset after reading, so the first answer stays final: when a reply and
      // Shutdown's cancel race, the waiter gets one of them whole, not a mix.
      if (has) return;
      has = true;
      value = std::move(v);
      cancelled = c;
    }
    cv.notify_all();
  }
};

// The reserve lets a call that runs out of memory fail and unwind instead of
// ending the process (core/memory.hpp).
Service::Service() { tq::InstallAllocationReserve(); }

Service::~Service() {
  // A subscription still held would call into a freed object.
  uicontext::Unsubscribe cancel;
  {
    std::lock_guard lock(secretMu_);
    // Moved out under the lock but called after it: a response handler running right now needs
    // secretMu_ in RespondSecret, and an unsubscribe that waited for it would deadlock.
    cancel = std::move(secretListenerCancel_);
  }
  if (cancel) cancel();
}

std::string AppVersion() { return TQ_APP_VERSION; }
std::string UpdateManifestURL() { return TQ_UPDATE_MANIFEST_URL; }

std::string PlatformOS() { return "linux"; }

std::string PlatformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// ---- dispatcher ----

tq::Result<tq::Json> Service::Call(std::string_view method, const tq::Json& args) {
  try {
    const Operation* op = FindOperation(method);
    if (op == nullptr) return tq::Failf("unknown method %q", method);
    if (!args.is_array()) return tq::Failf("%s: arguments must be a JSON array", method);
    // Name, shape and count are tested before the readiness wait, so a malformed call fails at
    // once even during start-up. SetContext has arity 1, so an empty array is refused with
    // "expected 1 argument(s), got 0".
    if (args.size() != op->arity) {
      return tq::Failf("%s: expected %d argument(s), got %d", method, op->arity, args.size());
    }
    // Life-cycle operations skip the latch; otherwise a Shutdown sent during start-up would hang
    // until start-up ended.
    if (!op->lifecycle) {
      auto ready = waitReady();
      if (!ready) return tq::Fail(ready.error());
    }
    auto r = op->run(*this, args);
    tq::RefillAllocationReserve();
    return r;
  } catch (const std::bad_alloc&) {
    // This handler and the next must stand before the one for std::exception, their base class, or
    // they would not be reached. The refill comes first because building the error text needs
    // memory too.
    tq::RefillAllocationReserve();
    return tq::Failf("%s: out of memory", method);
  } catch (const std::system_error& e) {
    // A thread, a descriptor or memory the call could not have.
    tq::RefillAllocationReserve();
    return tq::Failf("%s: out of resources: %s", method, e.what());
  } catch (const std::exception& e) {
    return tq::Failf("%s: internal error: %s", method, e.what());
  } catch (...) {
    return tq::Failf("%s: internal error", method);
  }
}

// An unknown name also gives false, so false does not prove that the operation exists.
bool Service::IsLifecycleOperation(std::string_view method) {
  const Operation* op = FindOperation(method);
  return op != nullptr && op->lifecycle;
}

std::vector<std::string> Service::OperationNames() {
  std::vector<std::string> names;
  for (const Operation* op : AllOperations()) names.emplace_back(op->name);
  return names;
}

std::vector<std::string> Service::SessionOrderedOperationNames() {
  std::vector<std::string> names;
  for (const Operation* op : AllOperations())
    if (op->sessionOrdered) names.emplace_back(op->name);
  return names;
}

// ---- start-up ----

void Service::Fill(Deps deps) {
  std::unique_lock lock(mu_);
  if (!deps.keelmaw) deps.keelmaw = std::make_shared<tq::service::KeelmawState>();
  // Must run before deps is moved from, since the move empties deps.sessions.
  uploadBackend_ = makeUploadBackend(deps.sessions);
  deps_ = std::move(deps);
}

void Service::MarkReady() {
  {
    std::lock_guard lock(readyMu_);
    // Set under the mutex even though it is one flag: a waiter that has just tested the condition
    // and is about to sleep would otherwise miss the notification.
    ready_ = true;
  }
  readyCv_.notify_all();
}

void Service::MarkFailed(tq::Error error) {
  {
    std::lock_guard lock(readyMu_);
    startupError_ = std::move(error);
  }
  readyCv_.notify_all();
}

bool Service::IsReady() const {
  std::lock_guard lock(readyMu_);
  return ready_;
}

tq::Status Service::waitReady() {
  std::unique_lock lock(readyMu_);
  // There is no time limit, so start-up has to end in MarkReady or MarkFailed. If both were
  // called, ready_ wins below. The error is copied out, not moved, because later calls report it
  // again.
  readyCv_.wait(lock, [&] { return ready_ || startupError_.has_value(); });
  if (ready_) return tq::Ok();
  return tq::Fail(*startupError_);
}

// The returned copy keeps the store alive after the lock is released. It is null until Fill has
// run, so callers test it; the accessors below work the same way.
std::shared_ptr<storage::Store> Service::store() const {
  std::shared_lock lock(mu_);
  return deps_.store;
}
std::shared_ptr<secrets::SecretStore> Service::vault() const {
  std::shared_lock lock(mu_);
  return deps_.secretStore;
}
std::shared_ptr<secrets::KeychainStore> Service::keychain() const {
  std::shared_lock lock(mu_);
  return deps_.keychainStore;
}
std::shared_ptr<audit::Logger> Service::auditLog() const {
  std::shared_lock lock(mu_);
  return deps_.auditLog;
}
std::shared_ptr<preferences::Manager> Service::prefs() const {
  std::shared_lock lock(mu_);
  return deps_.prefs;
}
std::shared_ptr<uicontext::Context> Service::context() const {
  std::shared_lock lock(mu_);
  return ctx_;
}

void Service::SetPromptTimeout(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  promptTimeout_ = timeout;
}

void Service::SetUpdateSettings(UpdateSettings settings) {
  std::unique_lock lock(mu_);
  updates_ = std::move(settings);
}

// ---- life cycle ----

void Service::SetContext(std::shared_ptr<uicontext::Context> ctx) {
  {
    std::unique_lock lock(mu_);
    ctx_ = std::move(ctx);
  }
  // Called after the lock is released, because it reads ctx_ through context(), which locks mu_
  // again, and a shared_mutex is not recursive.
  RegisterSecretResponseListener();
}

void Service::SetEventSink(EventSink sink) {
  std::unique_lock lock(mu_);
  sink_ = std::move(sink);
}

void Service::RegisterSecretResponseListener() {
  auto ctx = context();
  if (!ctx) return;
  {
    std::lock_guard lock(secretMu_);
    if (secretListenerRegistered_) return;
    // Claimed before subscribing, so that two concurrent callers cannot both subscribe.
    secretListenerRegistered_ = true;
  }
  // The destructor unsubscribes, and an unsubscribed handler never runs
  // again, so the handler may hold the object plainly.
  auto cancel = ctx->On(kSecretResponseEvent, [this](const std::vector<tq::Json>& items) {
    if (items.empty() || !items.front().is_object()) return;
    const tq::Json& m = items.front();
    RespondSecret(tq::JsonString(m, "requestID"), tq::JsonString(m, "value"), tq::JsonBool(m, "cancelled"));
  });
  bool stale = false;
  {
    std::lock_guard lock(secretMu_);
    // Between the two locked blocks Shutdown may have cleared the flag, and another caller may
    // even have registered anew. Only a claimed flag with an empty handle means this subscription
    // is still the wanted one.
    if (secretListenerRegistered_ && !secretListenerCancel_) {
      secretListenerCancel_ = std::move(cancel);
    } else {
      stale = true;  // Shutdown ran meanwhile
    }
  }
  if (stale && cancel) cancel();
}

void Service::RespondSecret(const std::string& requestID, const std::string& value, bool cancelled) {
  std::shared_ptr<SecretQueue> queue;
  {
    std::lock_guard lock(secretMu_);
    auto it = secretChans_.find(requestID);
    // A reply that comes after the time-out, a first answer or Shutdown may find no entry and is
    // ignored.
    if (it == secretChans_.end()) return;
    queue = it->second;
  }
  queue->Offer(cancelled ? std::string() : value, cancelled);
}

void Service::emitEvent(std::string_view name, const tq::Json& payload) {
  EventSink sink;
  std::shared_ptr<uicontext::Context> ctx;
  {
    std::shared_lock lock(mu_);
    sink = sink_;
    ctx = ctx_;
  }
  if (sink) sink(name, payload);
  if (ctx) ctx->Emit(name, payload);
}

PromptFunc Service::PromptSecretFunc() {
  // A strong pointer could form a cycle if the session manager, which deps_ owns, kept the
  // function. The Service must itself be held by a shared_ptr, or weak stays empty and each prompt
  // fails with kErrNoPromptContext.
  std::weak_ptr<Service> weak = weak_from_this();
  return [weak](const std::string& message) -> tq::Result<std::string> {
    auto self = weak.lock();
    if (!self) return tq::Fail(kErrNoPromptContext);
    return self->promptSecret(message);
  };
}

tq::Result<std::string> Service::promptSecret(const std::string& message) {
  std::chrono::milliseconds timeout;
  {
    std::shared_lock lock(mu_);
    if (!ctx_ && !sink_) return tq::Fail(kErrNoPromptContext);
    timeout = promptTimeout_;
  }
  std::string id = tq::NewUUID();
  auto queue = std::make_shared<SecretQueue>();
  {
    std::lock_guard lock(secretMu_);
    // Filed before the event goes out, since the reply may arrive while emitEvent is still
    // running.
    secretChans_[id] = queue;
  }
  emitEvent(kSecretPromptEvent, tq::Json{{"requestID", id}, {"message", message}, {"title", "Credentials Required"}});

  bool answered;
  std::string value;
  bool cancelled = false;
  {
    std::unique_lock lock(queue->mu);
    answered = queue->cv.wait_for(lock, timeout, [&] { return queue->has; });
    if (answered) {
      value = std::move(queue->value);
      cancelled = queue->cancelled;
    }
  }
  {
    std::lock_guard lock(secretMu_);
    auto it = secretChans_.find(id);
    // Runs after an answer and after a time-out alike. Shutdown may already have swapped the map
    // out, so a missing entry is normal.
    if (it != secretChans_.end() && it->second == queue) secretChans_.erase(it);
  }
  if (!answered) return tq::Fail(kErrPromptTimedOut);
  if (cancelled) return tq::Fail(kErrPromptCancelled);
  return value;
}

void Service::Shutdown() {
  uploads_.CancelFor("");
  uicontext::Unsubscribe cancel;
  std::map<std::string, std::shared_ptr<SecretQueue>> pending;
  {
    std::lock_guard lock(secretMu_);
    cancel = std::move(secretListenerCancel_);
    // Registration tests this handle for emptiness, so it is nulled explicitly instead of relying
    // on what the move leaves behind.
    secretListenerCancel_ = nullptr;
    secretListenerRegistered_ = false;
    pending.swap(secretChans_);
  }
  if (cancel) cancel();
  for (auto& [id, queue] : pending) queue->Offer("", true);
}

// ---- lifecycle rows ----

namespace {

// The argument would be a C++ object or function, which JSON cannot carry. Keeping the rows makes
// the names resolve and fail with this text, not as unknown methods.
tq::Result<tq::Json> RefuseFromPage(std::string_view op) {
  return tq::Failf("%s takes a value the page cannot supply", op);
}

const Operation kLifecycle[] = {
    {"SetContext", 1, [](Service&, const tq::Json&) { return RefuseFromPage("SetContext"); }, true, "o"},
    {"SetEventSink", 1, [](Service&, const tq::Json&) { return RefuseFromPage("SetEventSink"); }, true, "o"},
    {"RegisterSecretResponseListener", 0,
     [](Service& s, const tq::Json&) -> tq::Result<tq::Json> {
       s.RegisterSecretResponseListener();
       return tq::Json(nullptr);
     },
     true},
    {"Shutdown", 0,
     [](Service& s, const tq::Json&) -> tq::Result<tq::Json> {
       s.Shutdown();
       return tq::Json(nullptr);
     },
     true},
    TQ_SERVICE_OP(RespondSecret),
};

}  // namespace

std::span<const Operation> LifecycleOperations() { return kLifecycle; }

}  // namespace tq::service
