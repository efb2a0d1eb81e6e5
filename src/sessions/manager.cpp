/*
 * Keeps the registry of sessions and takes each one from its connect attempt to its close. Connect
 * registers a record and returns; a detached thread then picks the connector for the protocol,
 * runs it, and finishAttempt sets the resulting state and emits it. Clients report a lost
 * connection through handleSessionClosed, while deliberate closes go through closeSession, which
 * empties the record and stops the attempt. The lock mu_ guards the registry and the records'
 * changing fields; clients, recorders and event receivers are called here after it is released,
 * because they may call back into the manager. Shutdown depends on the count of running threads in
 * attempts_.
 */
#include "sessions/manager.hpp"

#include <thread>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/time.hpp"
#include "secrets/keychain.hpp"
#include "secrets/vault.hpp"

namespace tq::sessions {

namespace {

Error notFound(const std::string& id) { return Errorf("sessions: session %q not found", id); }

// Returns the bare payload, so that a caller can add fields to it, as finishAttempt does with
// "error".
Json stateEvent(const std::string& id, const char* state) {
  Json p = Json::object();
  p["sessionID"] = id;
  p["state"] = state;
  return p;
}

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<storage::Store> store, std::shared_ptr<secrets::SecretStore> vault,
                                    std::shared_ptr<secrets::KeychainStore> keychain,
                                    std::shared_ptr<audit::Logger> auditLog,
                                    std::shared_ptr<recording::Store> recordStore, ManagerOptions options) {
  std::shared_ptr<Manager> m(new Manager());
  m->store_ = std::move(store);
  m->secretStore_ = std::move(vault);
  m->keychainStore_ = std::move(keychain);
  m->auditLog_ = std::move(auditLog);
  m->recordStore_ = std::move(recordStore);
  // Credentials given in the options replace the whole set: keychain, vault and audit log are then
  // not derived from the stores passed above.
  if (options.credentials) {
    m->credentials_ = *options.credentials;
  } else {
    // A missing store gives a null source, not a source around a null store.
    m->credentials_.keychain = m->keychainStore_ ? KeychainSource(m->keychainStore_) : nullptr;
    m->credentials_.vault = m->secretStore_ ? VaultSource(m->secretStore_) : nullptr;
    m->credentials_.audit = m->auditLog_;
  }
  m->connectors_ = options.connectors.empty() ? DefaultConnectors() : std::move(options.connectors);
  m->hostKeyTimeout_ = options.hostKeyTimeout;
  m->shutdownWait_ = options.shutdownWait;
  m->sleep_ = std::move(options.sleep);
  m->reconnectPromptTimeout_ = options.reconnectPromptTimeout;
  return m;
}

Manager::~Manager() = default;

// The display name wins. Without one, user "root" on host "db1" gives "root@db1", and an empty
// user name gives "db1" alone.
std::string Manager::createTabName(const models::Profile& p) {
  if (!p.DisplayName.empty()) return p.DisplayName;
  if (p.Username.empty()) return p.Host;
  return Sprintf("%s@%s", p.Username, p.Host);
}

void Manager::SetContext(std::shared_ptr<uicontext::Context> ctx) {
  {
    // The context is stored first because registerDataAckListener reads it back from ctx_.
    std::unique_lock lock(mu_);
    ctx_ = std::move(ctx);
  }
  registerHostKeyResponseListener();
  registerSecretResponseListener();
  registerDataAckListener();
}

void Manager::registerDataAckListener() {
  std::shared_ptr<uicontext::Context> ctx;
  uicontext::Unsubscribe old;
  {
    std::shared_lock lock(mu_);
    ctx = ctx_;
  }
  // The new subscriptions are made before the old ones are cancelled, so there is no gap in which
  // an acknowledgement would be lost. With a null context the new ones stay empty and the exchange
  // below only removes the old.
  uicontext::Unsubscribe cancel, cancelEvents, oldEvents;
  if (ctx) {
    // The manager holds the context and the context holds these listeners, so a strong pointer
    // would keep the manager alive for good.
    std::weak_ptr<Manager> weak = weak_from_this();
    cancel = ctx->On("session:data:ack", [weak](const std::vector<Json>& items) {
      if (auto m = weak.lock()) m->handleDataAck(items);
    });
    cancelEvents = ctx->On("session:event:ack", [weak](const std::vector<Json>& items) {
      if (auto m = weak.lock()) m->handleEventAck(items);
    });
  }
  {
    std::unique_lock lock(mu_);
    old = std::exchange(dataAckCancel_, std::move(cancel));
    oldEvents = std::exchange(eventAckCancel_, std::move(cancelEvents));
  }
  if (old) old();
  if (oldEvents) oldEvents();
}

// {"sessionID": id, "events": n}: the next n of the session's paced events taken in.
void Manager::handleEventAck(const std::vector<Json>& items) {
  if (items.empty() || !items[0].is_object()) return;
  const Json& a = items[0];
  auto id = a.find("sessionID");
  auto n = a.find("events");
  // A malformed message is ignored whole: a missing key, an ID that is not a string, or a count
  // that is not an integer, such as the text "5".
  if (id == a.end() || !id->is_string() || n == a.end() || !n->is_number_integer()) return;
  if (id->get_ref<const std::string&>().empty()) {
    // A page that acknowledges has started: new sessions are paced from their first event.
    pageAcks_ = true;
    return;
  }
  if (auto pacer = pacerOf(id->get<std::string>())) pacer->Acked(pacerEmit(), n->get<int64_t>());
}

// Once the page has sent an acknowledgement with an empty session ID the answer stays true; until
// then the context is asked.
bool Manager::pageAcknowledges() const {
  if (pageAcks_) return true;
  std::shared_lock lock(mu_);
  return ctx_ && ctx_->PageAcknowledges();
}

// The shared pointer lets the caller use the pacer after the lock is released, even if the session
// is removed meanwhile. An unknown ID gives null.
std::shared_ptr<EventPacer> Manager::pacerOf(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second->events;
}

std::shared_ptr<OutputWindow> Manager::outputOf(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second->output;
}

// The returned function holds a plain pointer to the manager, so it is for use during a call that
// keeps the manager alive and not for storing.
EventPacer::Emit Manager::pacerEmit() const {
  return [this](std::string_view name, Json payload) { emitEvent(name, std::move(payload)); };
}

void Manager::emitCounted(EventPacer& pacer, std::string_view name, Json payload) const {
  // Counted before it is sent: the page may acknowledge the event at once, and the next line moves
  // the payload away.
  pacer.Sent(payload);
  emitEvent(name, std::move(payload));
}

// {"sessionID": id, "bytes": n}: n bytes of the session's output taken in.
void Manager::handleDataAck(const std::vector<Json>& items) {
  if (items.empty() || !items[0].is_object()) return;
  const Json& a = items[0];
  auto id = a.find("sessionID");
  auto bytes = a.find("bytes");
  if (id == a.end() || !id->is_string() || bytes == a.end() || !bytes->is_number_integer()) return;
  // Acknowledged bytes open the session's output window; event counts go to the pacer instead. A
  // late message for a removed session finds no window and is dropped.
  if (auto win = outputOf(id->get<std::string>())) win->Acked(bytes->get<int64_t>());
}

void Manager::SetEventSink(EventSink sink) {
  std::unique_lock lock(mu_);
  eventSink_ = std::move(sink);
}

void Manager::emitEvent(std::string_view name, Json payload) const {
  EventSink sink;
  std::shared_ptr<uicontext::Context> ctx;
  {
    // Both receivers are copied under the lock and called without it, so they may call back into
    // the manager.
    std::shared_lock lock(mu_);
    sink = eventSink_;
    ctx = ctx_;
  }
  if (sink) {
    // An exception from the sink is swallowed so that the context below still gets the event.
    try {
      sink(std::string(name), payload);
    } catch (...) {
    }
  }
  if (ctx) {
    try {
      ctx->Emit(name, payload);
    } catch (...) {
      // An event the page cannot take is dropped; the session goes on.
    }
  }
}

// The caller must hold mu_. The record itself is compared, not just its ID, and a record marked
// closed does not count even while it is still in the registry.
bool Manager::isCurrentLocked(const std::shared_ptr<Session>& s) const {
  auto it = sessions_.find(s->id);
  return it != sessions_.end() && it->second == s && !s->closed;
}

// ---- Connect attempts ----

Result<std::string> Manager::Connect(models::Profile profile, PromptFunc prompt) {
  // Returns the new ID without waiting for the connection. The outcome comes later as a
  // "session:state" event, connected or error.
  const Time now = Time::Now();
  models::SessionInfo info;
  info.ID = NewUUID();
  info.ProfileID = profile.ID;
  info.ProfileName = profile.DisplayName;
  info.Protocol = profile.Protocol;
  info.Host = profile.Host;
  info.Port = profile.Port;
  info.State = models::kStateConnecting;
  info.TabName = createTabName(profile);
  info.ConnectedAt = now;
  auto s = std::make_shared<Session>(info);
  // The record and the attempt each hold their own copy: the caller may go on
  // changing its profile, and a close clears the record's.
  s->profile = std::make_shared<const models::Profile>(profile);
  // Must come before the record is registered and the attempt starts, so that the session's first
  // paced event is already counted against the page.
  if (pageAcknowledges()) s->events->ExpectAcks();
  {
    std::unique_lock lock(mu_);
    sessions_[s->id] = s;
  }
  // Emitted before the thread starts, so "connecting" cannot arrive after the attempt's own
  // result.
  emitEvent("session:state", stateEvent(s->id, models::kStateConnecting));
  // Copied first because the call below moves the profile, and the order in which arguments are
  // evaluated is not fixed.
  std::string protocol = profile.Protocol;
  startAttempt(s, std::make_shared<const models::Profile>(std::move(profile)), std::move(prompt), std::move(protocol),
               true, 0, 0);
  return info.ID;
}

void Manager::startAttempt(std::shared_ptr<Session> s, std::shared_ptr<const models::Profile> profile,
                           PromptFunc prompt, std::string protocol, bool fromProfile, int64_t cols, int64_t rows) {
  {
    std::lock_guard lock(attemptsMu_);
    // Counted before the thread exists, so Shutdown cannot miss an attempt that is about to start.
    ++attempts_;
  }
  auto self = shared_from_this();
  try {
    std::thread([self, s = std::move(s), profile = std::move(profile), prompt = std::move(prompt),
                 protocol = std::move(protocol), fromProfile, cols, rows]() mutable {
      self->runAttempt(s, std::move(profile), std::move(prompt), protocol, fromProfile, cols, rows);
      // The thread lets go of its session before it is counted as finished, so that the session is
      // not released after Shutdown has returned.
      s.reset();
      std::lock_guard lock(self->attemptsMu_);
      if (--self->attempts_ == 0) self->attemptsIdle_.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(attemptsMu_);
      if (--attempts_ == 0) attemptsIdle_.notify_all();
    }
    finishAttempt(s, Fail(std::string("failed to start connect thread: ") + e.what()));
  }
}

void Manager::runAttempt(const std::shared_ptr<Session>& s, std::shared_ptr<const models::Profile> profile,
                         PromptFunc prompt, const std::string& protocol, bool fromProfile, int64_t cols,
                         int64_t rows) {
  finishAttempt(s, runConnector(s, std::move(profile), std::move(prompt), protocol, fromProfile, cols, rows));
}

Status Manager::runConnector(const std::shared_ptr<Session>& s, std::shared_ptr<const models::Profile> profile,
                             PromptFunc prompt, const std::string& protocol, bool fromProfile, int64_t cols,
                             int64_t rows) {
  const ConnectorEntry* entry = nullptr;
  for (const auto& e : connectors_) {
    // The first entry that matches both the protocol and the origin wins. A connector for sessions
    // without a profile is therefore not chosen for a profile that names the same protocol.
    if (e.protocol == protocol && e.fromProfile == fromProfile && e.connector) {
      entry = &e;
      break;
    }
  }
  Status result;
  if (entry == nullptr) {
    result = Failf("unsupported protocol %q", protocol);
  } else {
    ConnectContext ctx;
    ctx.manager_ = shared_from_this();
    ctx.session_ = s;
    ctx.id_ = s->id;
    ctx.profile_ = std::move(profile);
    ctx.prompt_ = std::move(prompt);
    ctx.cols_ = cols;
    ctx.rows_ = rows;
    {
      // These fields are cleared or changed under mu_ by a close, so the connector gets its own
      // copies and does not read the record.
      std::shared_lock lock(mu_);
      ctx.stop_ = s->attempt.get_token();
      ctx.localShell_ = s->localShell;
      ctx.localCwd_ = s->localCwd;
    }
    // An exception leaving a detached thread would end the whole process. Here it becomes a failed
    // result, which finishAttempt shows as the session's error.
    try {
      result = entry->connector->Connect(ctx);
    } catch (const std::exception& e) {
      result = Fail(std::string("connector failed: ") + e.what());
    } catch (...) {
      result = Fail("connector failed");
    }
  }
  return result;
}

void Manager::finishAttempt(const std::shared_ptr<Session>& s, const Status& result) {
  std::unique_lock lock(mu_);
  // The user may have closed or replaced the session while the connector was working. Its result
  // then no longer matters, and no state event is sent.
  if (!isCurrentLocked(s)) {
    // closeSession takes mu_ itself, so the lock has to be released first.
    lock.unlock();
    // Closed meanwhile: release whatever the connector attached after the close.
    closeSession(s);
    return;
  }
  if (!result) {
    s->Info.State = models::kStateError;
    s->Info.Error = result.error().Text();
    lock.unlock();
    Json p = stateEvent(s->id, models::kStateError);
    p["error"] = result.error().Text();
    emitEvent("session:state", std::move(p));
    return;
  }
  s->Info.State = models::kStateConnected;
  // Replaces the time Connect set when the attempt began with the time the connection was ready.
  s->Info.ConnectedAt = Time::Now();
  // A copy, because the log is written after the lock is released, when another call may already
  // be changing the record.
  const models::SessionInfo info = s->Info;
  lock.unlock();
  // Logged first: whoever sees the session connected finds it in the log.
  if (auditLog_) auditLog_->LogConnect(info.ProfileID, info.ID, info.Protocol, info.Host);
  emitEvent("session:state", stateEvent(s->id, models::kStateConnected));
}

// ---- Closing ----

void Manager::closeSession(const std::shared_ptr<Session>& s) {
  // May run more than once for a session. The recorder, the clients and the reconnect's cancel
  // function are moved out under the lock, so a second call closes only what was added since, such
  // as a client attached after a close.
  std::function<void()> cancelReconn;
  std::shared_ptr<recording::Recorder> recorder;
  std::array<std::shared_ptr<SessionClient>, kSlotCount> clients;
  {
    std::unique_lock lock(mu_);
    s->closed = true;
    cancelReconn = std::move(s->cancelReconn);
    s->cancelReconn = nullptr;
    recorder = std::move(s->recorder);
    s->recorder = nullptr;
    clients.swap(s->clients);
    // Reconnect reads a missing profile on a session that is not local as a sign that another call
    // is already closing it.
    s->profile.reset();
    s->localShell.clear();
    s->localCwd.clear();
    s->reconnectCount = 0;
    s->pendingResizeCols = s->pendingResizeRows = 0;
    s->Info.State = models::kStateDisconnected;
  }
  // A reader waiting for the page lets go before its client is closed.
  s->output->Close();
  s->events->Close();
  // Outside the lock: a client's close notice takes it.
  s->attempt.request_stop();
  if (cancelReconn) cancelReconn();
  if (recorder) (void)recorder->Close();
  for (auto& c : clients) {
    if (c) c->Close();
  }
}

Status Manager::Disconnect(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(notFound(id));
    s = it->second;
    // Removed and marked closed before its clients are closed, so their close notices end early in
    // handleSessionClosed and do not log a second disconnect or schedule a reconnect.
    sessions_.erase(it);
    s->closed = true;
  }
  closeSession(s);
  if (auditLog_) auditLog_->LogDisconnect(id);
  return Ok();
}

// Replaces the session with a new one under a new ID, connected from the same profile; only the
// tab name and the pin are carried over.
Status Manager::Reconnect(const std::string& id, PromptFunc prompt) {
  std::shared_ptr<Session> s;
  std::shared_ptr<const models::Profile> profile;
  std::string tabName, protocol;
  bool pinned;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(notFound(id));
    s = it->second;
    // Taken before closeSession, which clears the record's pointer; the copy keeps the profile
    // alive for the new Connect.
    profile = s->profile;
    tabName = s->Info.TabName;
    pinned = s->Info.Pinned;
    protocol = s->Info.Protocol;
  }
  if (!profile) {
    // A local session has no profile: its shell is started again in place.
    if (protocol == models::kProtocolLocal) return RestartLocal(id, 0, 0);
    // Being closed by another call.
    return std::unexpected(notFound(id));
  }
  closeSession(s);
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    // The lock was free during the close, so another call may have removed the entry already. Only
    // this very record is erased.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  auto newID = Connect(*profile, std::move(prompt));
  if (!newID) return std::unexpected(newID.error());
  std::unique_lock lock(mu_);
  // The new session may already have been closed, so it is looked up again and not assumed to be
  // there.
  if (auto it = sessions_.find(*newID); it != sessions_.end()) {
    it->second->Info.TabName = tabName;
    it->second->Info.Pinned = pinned;
  }
  return Ok();
}

void Manager::CloseAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, s] : sessions_) {
      // Marked under the same lock that empties the registry, so a close notice or a finishing
      // attempt finds the session gone. The closing itself takes mu_ again and so waits until the
      // lock is free.
      s->closed = true;
      all.push_back(s);
    }
    sessions_.clear();
  }
  for (auto& s : all) closeSession(s);
}

void Manager::Shutdown() {
  // Comes first because it asks the running attempts to stop; the rest of the method releases what
  // they may still be waiting for.
  CloseAll();
  uicontext::Unsubscribe ackCancel, eventAckCancel;
  {
    std::unique_lock lock(mu_);
    ackCancel = std::exchange(dataAckCancel_, nullptr);
    eventAckCancel = std::exchange(eventAckCancel_, nullptr);
  }
  if (ackCancel) ackCancel();
  if (eventAckCancel) eventAckCancel();
  uicontext::Unsubscribe hostCancel, secretCancel;
  std::optional<std::map<std::string, std::shared_ptr<OneSlot<bool>>>> hostOld;
  std::optional<std::map<std::string, std::shared_ptr<OneSlot<secretPromptResponse>>>> secretOld;
  {
    std::lock_guard lock(hostKeyMu_);
    hostCancel = std::move(hostKeyListenerCancel_);
    hostKeyListenerCancel_ = nullptr;
    hostKeyListenerRegistered_ = false;
    // The waiting prompts are taken out under their lock and answered after it is released.
    // Answering false lets an attempt blocked on a host key question return instead of holding up
    // the wait below.
    hostOld = std::exchange(hostKeyChans_, std::map<std::string, std::shared_ptr<OneSlot<bool>>>{});
  }
  if (hostCancel) hostCancel();
  if (hostOld)
    for (auto& [rid, q] : *hostOld) q->Offer(false);
  {
    std::lock_guard lock(secretMu_);
    secretCancel = std::move(secretListenerCancel_);
    secretListenerCancel_ = nullptr;
    secretListenerRegistered_ = false;
    // As with the host keys: each open secret prompt gets an empty answer, so its waiter wakes up.
    secretOld = std::exchange(secretChans_, std::map<std::string, std::shared_ptr<OneSlot<secretPromptResponse>>>{});
  }
  if (secretCancel) secretCancel();
  if (secretOld)
    for (auto& [rid, q] : *secretOld) q->Offer(secretPromptResponse{"", true});
  // Every attempt has been told to stop; let them come back.
  std::unique_lock lock(attemptsMu_);
  // Bounded by shutdownWait_. Threads still running after that keep the manager alive through
  // their own shared pointer and count down when they finish.
  attemptsIdle_.wait_for(lock, shutdownWait_, [&] { return attempts_ == 0; });
}

// Each of the four protocols has the switch in its own settings block; a missing block, another
// protocol or no profile at all means no automatic reconnect.
bool Manager::shouldAutoReconnect(const models::Profile* p) {
  if (p == nullptr) return false;
  if (p->Protocol == models::kProtocolSSH) return p->SSH && p->SSH->AutoReconnect;
  if (p->Protocol == models::kProtocolTelnet) return p->Telnet && p->Telnet->AutoReconnect;
  if (p->Protocol == models::kProtocolRAW) return p->RAW && p->RAW->AutoReconnect;
  if (p->Protocol == models::kProtocolIRC) return p->IRC && p->IRC->AutoReconnect;
  return false;
}

void Manager::handleSessionClosed(const std::string& id, bool mayReconnect) {
  std::shared_ptr<Session> s;
  std::shared_ptr<const models::Profile> profile;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    // A session closed on purpose is already marked or removed, so its client's notice ends here.
    if (it == sessions_.end() || it->second->closed) return;
    s = it->second;
    // The record stays in the registry as disconnected, so it can still be listed, restarted or
    // reconnected.
    s->Info.State = models::kStateDisconnected;
    profile = s->profile;
  }
  if (auditLog_) auditLog_->LogDisconnect(id);
  // The order matters: a reconnect is scheduled only if both the caller and the profile allow it.
  // When scheduling succeeds, the events below are left out because the session is not over.
  if (mayReconnect && shouldAutoReconnect(profile.get()) && scheduleReconnect(s)) return;
  Json closed = Json::object();
  closed["sessionID"] = id;
  emitEvent("session:closed", std::move(closed));
  emitEvent("session:state", stateEvent(id, models::kStateDisconnected));
}

// ---- Input and size ----

Status Manager::WriteToSession(const std::string& id, std::span<const uint8_t> data) {
  return writeToSession(id, data, true);
}

// With record false the bytes go to the client but not to the recorder; login scripts use this.
Status Manager::writeToSession(const std::string& id, std::span<const uint8_t> data, bool record) {
  std::shared_ptr<recording::Recorder> recorder;
  std::shared_ptr<SessionClient> target;
  {
    std::shared_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(notFound(id));
    recorder = it->second->recorder;
    // Takes the first filled slot, in slot order, whose traits accept input.
    for (size_t i = 0; i < kSlotCount && !target; ++i) {
      if (kSlotTraits[i].acceptsInput && it->second->clients[i]) target = it->second->clients[i];
    }
  }
  // Written before the check for a client, so the recording also has input that no client
  // received.
  if (recorder && record) recorder->WriteInput(data);
  if (!target) return Failf("sessions: no active client for session %q", id);
  return target->Write(data);
}

Status Manager::ResizeSession(const std::string& id, int64_t cols, int64_t rows) {
  std::shared_ptr<SessionClient> target;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(notFound(id));
    Session& s = *it->second;
    for (size_t i = 0; i < kSlotCount && !target; ++i) {
      if (kSlotTraits[i].terminal && s.clients[i]) target = s.clients[i];
    }
    // The profile is checked as well because the raw client's slot is still empty while it is
    // connecting.
    const bool raw = s.client(Slot::Raw) || (s.profile && s.profile->Protocol == models::kProtocolRAW);
    // Without a terminal the size is kept in the record, the latest call replacing the one before,
    // and the call succeeds. Raw sessions have no use for a terminal size, so nothing is kept for
    // them.
    if (!target && !raw) {
      s.pendingResizeCols = cols;
      s.pendingResizeRows = rows;
    }
  }
  if (!target) return Ok();
  return target->Resize(cols, rows);
}

// ---- Queries ----

Result<models::SessionInfo> Manager::GetSession(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(notFound(id));
  // A copy taken under the lock; later changes to the session do not show in it.
  return it->second->Info;
}

// Like GetSession, but an unknown ID gives an empty optional and not an error.
std::optional<models::SessionInfo> Manager::GetSessionInfo(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second->Info;
}

std::vector<models::SessionInfo> Manager::ListSessions() const {
  std::shared_lock lock(mu_);
  std::vector<models::SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s->Info);
  return out;
}

// Changes only the record and emits no event, so the page learns of the new name by asking again.
Status Manager::RenameSession(const std::string& id, const std::string& tabName) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(notFound(id));
  it->second->Info.TabName = tabName;
  return Ok();
}

Status Manager::PinSession(const std::string& id, bool pinned) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::unexpected(notFound(id));
  it->second->Info.Pinned = pinned;
  return Ok();
}

// An unknown session and an empty slot both give null. The shared pointer keeps the client object
// alive after the lock is released, though a close may already have closed it.
std::shared_ptr<SessionClient> Manager::clientOf(const std::string& id, Slot slot) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  return it->second->clients[size_t(slot)];
}


}  // namespace tq::sessions
