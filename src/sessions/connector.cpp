/*
 * Gives code that is opening a connection its link to the session manager: secrets, prompts, sinks
 * for output, errors and closing, and the slots that hold the session's clients. The sinks may be
 * called long after the connection was made, so they hold the manager and the session weakly and
 * do nothing once these are gone. Output passes through the recorder, then the page event, then
 * the output window that sets the pace. Slots, session state and the recorder pointer are accessed
 * under the manager's lock, while events, file writes and client calls happen outside it.
 */
#include "sessions/connector.hpp"

#include "core/codec.hpp"
#include "core/format.hpp"
#include "sessions/manager.hpp"

namespace tq::sessions {

Status SessionClient::Write(std::span<const uint8_t>) { return Fail("not supported"); }
// Succeeds without doing anything, so a client with no terminal can be sent a resize like any
// other.
Status SessionClient::Resize(int64_t, int64_t) { return Ok(); }

// Zero and negative sizes take the fallback, and large ones stop at 65535. A bare cast would wrap:
// 65616 would become 80.
uint16_t terminalDimension(int64_t n, uint16_t fallback) {
  if (n <= 0) return fallback;
  return n > 65535 ? uint16_t(65535) : uint16_t(n);
}

std::shared_ptr<storage::Store> ConnectContext::Store() const { return manager_->Store(); }

// Without a profile the ID passed on is empty; the two methods below do the same.
SecretGetter ConnectContext::Secret(const std::string& kind, const std::string& mode) const {
  return buildSecretCallback(manager_->Credentials(), profile_ ? profile_->ID : std::string(), kind, mode, prompt_);
}

Result<std::string> ConnectContext::PromptAndStoreSecret(const std::string& kind, const std::string& mode,
                                                         const std::string& message) const {
  return promptAndStoreSecret(manager_->Credentials(), profile_ ? profile_->ID : std::string(), kind, mode, prompt_,
                              message);
}

Result<std::string> ConnectContext::StoredSecret(const std::string& kind) const {
  return readStoredSecret(manager_->Credentials(), secretName(profile_ ? profile_->ID : std::string(), kind));
}

// The callback copies the ID and stop value, so it does not depend on this context. Without a
// manager nobody can be asked, and it returns an error, not an answer.
HostKeyPromptFunc ConnectContext::HostKeyPrompt() const {
  std::weak_ptr<Manager> weak = manager_;
  return [weak, id = id_, stop = stop_](const std::string& host, const std::string& keyType,
                                        const std::string& fingerprint) -> Result<bool> {
    auto m = weak.lock();
    if (!m) return Fail("host key prompt unavailable");
    return m->promptHostKey(id, host, keyType, fingerprint, stop);
  };
}

std::function<void(std::span<const uint8_t>)> ConnectContext::OutputSink() const {
  std::weak_ptr<Manager> wm = manager_;
  std::weak_ptr<Session> ws = session_;
  std::shared_ptr<OutputWindow> win = session_ ? session_->output : nullptr;
  return [wm, ws, win, id = id_](std::span<const uint8_t> block) {
    auto m = wm.lock();
    if (!m) return;
    // Recorded before it is shown: a stop that follows what the page saw
    // finds it in the file.
    if (auto s = ws.lock()) {
      std::shared_ptr<recording::Recorder> rec;
      {
        // Only the pointer is copied under the lock; the shared ownership keeps the recorder alive
        // while the block is written outside it.
        std::shared_lock lock(m->mu_);
        rec = s->recorder;
      }
      if (rec) rec->WriteOutput(block);
    }
    Json p = Json::object();
    p["sessionID"] = id;
    // Terminal output is raw bytes, and a block can end in the middle of a character, so it
    // travels as Base64.
    p["data"] = Base64Encode(block);
    m->emitEvent("session:data", std::move(p));
    // Let go before the wait below, so a sink held up by a slow page does not keep the manager
    // alive.
    m.reset();
    // At the page's pace: waits while it is far behind.
    if (win) win->Sent(int64_t(block.size()));
  };
}

namespace {

// The check runs with the lock held and must not take it again. A closed session, or one the
// caller no longer speaks for, keeps its state, and no event is sent.
void reportError(Manager& m, std::shared_mutex& mu, const std::shared_ptr<Session>& s, const Error& err,
                 const std::function<bool(Session&)>& stillOurs) {
  {
    std::unique_lock lock(mu);
    if (s->closed || !stillOurs(*s)) return;
    s->Info.State = models::kStateError;
    s->Info.Error = err.Text();
  }
  Json p = Json::object();
  p["sessionID"] = s->id;
  p["state"] = models::kStateError;
  p["error"] = err.Text();
  m.emitEvent("session:state", std::move(p));
}

}  // namespace

std::function<void(const Error&)> ConnectContext::ErrorSink() const {
  std::weak_ptr<Manager> wm = manager_;
  std::weak_ptr<Session> ws = session_;
  return [wm, ws](const Error& err) {
    auto m = wm.lock();
    auto s = ws.lock();
    if (!m || !s) return;
    // Compares the session itself and not just its ID, so an error from an old session is not
    // reported on a newer one registered under the same ID.
    reportError(*m, m->mu_, s, err, [&](Session& rec) {
      auto it = m->sessions_.find(rec.id);
      return it != m->sessions_.end() && it->second == s;
    });
  };
}

// Reports only while the slot still holds the client in the cell, so a late error from a replaced
// client is ignored. The cell is read when the error arrives, not when the sink is made.
std::function<void(const Error&)> ConnectContext::ErrorSinkFor(Slot slot, std::shared_ptr<ClientCell> cell) const {
  std::weak_ptr<Manager> wm = manager_;
  std::weak_ptr<Session> ws = session_;
  return [wm, ws, slot, cell](const Error& err) {
    auto m = wm.lock();
    auto s = ws.lock();
    if (!m || !s) return;
    // Taken before the registry's lock, so it is never released under it.
    auto mine = cell->client.lock();
    // The test for null matters: a client already gone would otherwise compare equal to an empty
    // slot.
    reportError(*m, m->mu_, s, err, [&](Session& rec) { return mine && rec.client(slot) == mine; });
  };
}

std::function<void()> ConnectContext::CloseSink() const {
  std::weak_ptr<Manager> wm = manager_;
  return [wm, id = id_] {
    if (auto m = wm.lock()) m->handleSessionClosed(id);
  };
}

// Checking that the session is current and storing the client happen under one lock, so a close
// cannot slip in between. On failure the client is closed here, and the caller need not do it.
Status ConnectContext::Attach(Slot slot, std::shared_ptr<SessionClient> client) const {
  std::pair<int64_t, int64_t> pending{0, 0};
  {
    std::unique_lock lock(manager_->mu_);
    if (!manager_->isCurrentLocked(session_)) {
      // Released first, because closing a client can take time or lead back to code that needs
      // this lock.
      lock.unlock();
      client->Close();
      return Failf("session %q was closed while connecting", id_);
    }
    session_->client(slot) = client;
    // A size requested before the terminal existed is collected here and applied once the lock is
    // released. A pair with a zero means there is none.
    if (TraitsOf(slot).terminal) pending = session_->consumePendingResizeLocked();
  }
  if (pending.first > 0 && pending.second > 0) (void)client->Resize(pending.first, pending.second);
  return Ok();
}

// Clears the slot only if it still holds this client, and returns false if another has taken its
// place. The client is not closed.
bool ConnectContext::Detach(Slot slot, const std::shared_ptr<SessionClient>& client) const {
  std::unique_lock lock(manager_->mu_);
  auto& held = session_->client(slot);
  if (held != client) return false;
  held.reset();
  return true;
}

}  // namespace tq::sessions

namespace tq::sessions {

// The page gets the block before the login script does. The first call may wait for a slow page,
// and the script then waits with it.
std::function<void(std::span<const uint8_t>)> ConnectContext::TerminalOutputSink() const {
  auto out = OutputSink();
  std::weak_ptr<Session> ws = session_;
  return [out = std::move(out), ws](std::span<const uint8_t> block) {
    out(block);
    if (auto s = ws.lock()) s->offerLoginOutput(block);
  };
}

void ConnectContext::StartLoginScript(std::vector<models::LoginScriptStep> steps) const {
  if (steps.empty()) return;
  manager_->startLoginScript(session_, std::move(steps));
}

void ConnectContext::Spawn(std::function<void()> fn) const { manager_->startCounted(std::move(fn)); }

// Needs a session, unlike OutputSink, which allows for none.
std::shared_ptr<EventPacer> ConnectContext::Pacer() const { return session_->events; }

// A payload that is not an object is replaced by an empty one, since the session ID needs a key to
// go under. That ID overwrites any "sessionID" the caller has set.
void ConnectContext::Emit(std::string_view event, Json payload) const {
  if (!payload.is_object()) payload = Json::object();
  payload["sessionID"] = id_;
  manager_->emitEvent(event, std::move(payload));
}

}  // namespace tq::sessions
