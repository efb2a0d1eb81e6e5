// Automatic reconnection: a session whose connection ended by itself is
// connected again in the background, under the same ID, after delays that
// double from 1 s up to 30 s, until it succeeds or its attempts are used up.
//
// One reconnect task per session at a time: scheduling cancels the previous
// task's wait and prompt, and a drop reported while a task is still
// connecting is left to that task, which schedules again when it ends.
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/time.hpp"
#include "sessions/manager.hpp"

namespace tq::sessions {

namespace {

constexpr int64_t kDefaultReconnectTries = 5;
constexpr int64_t kMaxReconnectDelaySec = 30;

Json stateEvent(const std::string& id, const char* state) {
  Json p = Json::object();
  p["sessionID"] = id;
  p["state"] = state;
  return p;
}

}  // namespace

int64_t Manager::maxReconnectAttempts(const models::Profile* p) {
  if (p == nullptr) return kDefaultReconnectTries;
  int64_t n = 0;
  if (p->Protocol == models::kProtocolSSH && p->SSH) n = p->SSH->MaxReconnectTries;
  if (p->Protocol == models::kProtocolTelnet && p->Telnet) n = p->Telnet->MaxReconnectTries;
  if (p->Protocol == models::kProtocolIRC && p->IRC) n = p->IRC->MaxReconnectTries;
  return n > 0 ? n : kDefaultReconnectTries;
}

int64_t reconnectDelaySec(int64_t attempt) {
  if (attempt <= 1) return 1;
  if (attempt > 6) return kMaxReconnectDelaySec;
  return std::min<int64_t>(int64_t(1) << (attempt - 1), kMaxReconnectDelaySec);
}

bool Manager::scheduleReconnect(const std::shared_ptr<Session>& s) { return scheduleReconnectFrom(s, 0); }

bool Manager::scheduleReconnectFrom(const std::shared_ptr<Session>& s, uint64_t task) {
  std::function<void()> previous;
  std::stop_source cancel;
  int64_t n = 0, max = 0;
  uint64_t gen = 0;
  {
    std::unique_lock lock(mu_);
    if (!isCurrentLocked(s)) return true;
    if (task == 0 && s->reconnectRunning) {
      // A task is still connecting: its end decides what comes next.
      s->reconnectAgain = true;
      return true;
    }
    max = maxReconnectAttempts(s->profile.get());
    n = ++s->reconnectCount;
    if (n > max) {
      s->Info.State = models::kStateDisconnected;
      s->reconnectRunning = false;
      lock.unlock();
      Json closed = Json::object();
      closed["sessionID"] = s->id;
      emitEvent("session:closed", std::move(closed));
      Json p = stateEvent(s->id, models::kStateDisconnected);
      p["error"] = "auto-reconnect failed after maximum attempts";
      emitEvent("session:state", std::move(p));
      return true;
    }
    s->Info.State = models::kStateReconnecting;
    s->Info.Error.clear();
    previous = std::move(s->cancelReconn);
    s->cancelReconn = [cancel]() mutable { cancel.request_stop(); };
    s->reconnectRunning = true;
    s->reconnectAgain = false;
    gen = ++s->reconnectGen;
  }
  if (previous) previous();
  const int64_t delay = reconnectDelaySec(n);
  Json p = stateEvent(s->id, models::kStateReconnecting);
  p["attempt"] = n;
  p["maxRetries"] = max;
  p["delaySec"] = delay;
  emitEvent("session:state", std::move(p));
  startCounted([self = shared_from_this(), s, token = cancel.get_token(), delay, gen] {
    self->runReconnect(s, token, std::chrono::seconds(delay), gen);
  });
  return true;
}

PromptFunc Manager::buildInteractiveSecretCallback(const std::string& id, std::stop_token cancel) {
  std::weak_ptr<Manager> weak = weak_from_this();
  return [weak, id, cancel](const std::string& message) -> Result<std::string> {
    auto m = weak.lock();
    if (!m) return Fail("credential prompt cancelled during reconnect");
    auto answer = m->awaitSecret(id, "Reconnection Credentials", message, m->reconnectPromptTimeout_, cancel);
    if (!answer) {
      if (cancel.stop_requested()) return Fail("credential prompt cancelled during reconnect: reconnection cancelled");
      return Fail("credential prompt timed out during reconnect");
    }
    if (answer->cancelled) return Fail("credential prompt cancelled during reconnect");
    return answer->value;
  };
}

void Manager::runReconnect(const std::shared_ptr<Session>& s, std::stop_token cancel, std::chrono::milliseconds delay,
                           uint64_t gen) {
  auto endTask = [&] {
    std::unique_lock lock(mu_);
    if (s->reconnectGen == gen) s->reconnectRunning = false;
  };
  if (!sleepFor(delay, cancel)) return endTask();

  std::shared_ptr<const models::Profile> profile;
  std::vector<std::shared_ptr<SessionClient>> dropped;
  {
    std::unique_lock lock(mu_);
    if (!isCurrentLocked(s) || s->reconnectGen != gen) {
      if (s->reconnectGen == gen) s->reconnectRunning = false;
      return;
    }
    // The clients of the connection that ended are not used again.
    for (Slot slot : {Slot::SSH, Slot::Telnet, Slot::Raw, Slot::IRC, Slot::SFTP}) {
      if (auto& c = s->client(slot)) dropped.push_back(std::move(c));
    }
    s->Info.State = models::kStateConnecting;
    profile = s->profile;
  }
  for (auto& c : dropped) c->Close();  // already ended; releases what they still hold
  dropped.clear();
  emitEvent("session:state", stateEvent(s->id, models::kStateConnecting));

  Status result;
  const std::string protocol = profile ? profile->Protocol : std::string();
  if (protocol != models::kProtocolSSH && protocol != models::kProtocolTelnet &&
      protocol != models::kProtocolRAW && protocol != models::kProtocolIRC) {
    result = Failf("unsupported protocol for reconnect: %s", protocol);
  } else {
    result = runConnector(s, profile, buildInteractiveSecretCallback(s->id, cancel), protocol, true, 0, 0);
  }

  std::unique_lock lock(mu_);
  if (!isCurrentLocked(s)) {
    if (s->reconnectGen == gen) s->reconnectRunning = false;
    lock.unlock();
    closeSession(s);  // closes what the attempt attached after the close
    return;
  }
  if (!result) {
    if (cancel.stop_requested()) {
      // Cancelled by the user while connecting: stays "disconnected".
      if (s->reconnectGen == gen) s->reconnectRunning = false;
      s->Info.Error = result.error().Text();
      return;
    }
    s->Info.State = models::kStateError;
    s->Info.Error = result.error().Text();
    lock.unlock();
    Json p = stateEvent(s->id, models::kStateError);
    p["error"] = result.error().Text();
    emitEvent("session:state", std::move(p));
    scheduleReconnectFrom(s, gen);
    return;
  }
  s->reconnectCount = 0;
  s->Info.State = models::kStateConnected;
  s->Info.ConnectedAt = Time::Now();
  // The spent handle goes: a later CancelReconnect finds nothing pending.
  s->cancelReconn = nullptr;
  const bool again = s->reconnectAgain;
  s->reconnectAgain = false;
  if (s->reconnectGen == gen) s->reconnectRunning = false;
  lock.unlock();
  emitEvent("session:state", stateEvent(s->id, models::kStateConnected));
  // The new connection dropped before this task was done with it.
  if (again) handleSessionClosed(s->id);
}

void Manager::CancelReconnect(const std::string& id) {
  std::function<void()> cancel;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    Session& s = *it->second;
    if (!s.cancelReconn) return;  // nothing pending: the session is left as it is
    cancel = std::move(s.cancelReconn);
    s.cancelReconn = nullptr;
    s.reconnectCount = 0;
    s.Info.State = models::kStateDisconnected;
  }
  cancel();
  emitEvent("session:state", stateEvent(id, models::kStateDisconnected));
}

}  // namespace tq::sessions
