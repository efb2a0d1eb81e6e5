// Local sessions: a shell of this machine in a tab, without a profile. The
// session stays registered when its shell ends, so the tab can start a new
// shell in the folder the old one was last in.
#include "core/format.hpp"
#include "core/random.hpp"
#include "localshell/localshell.hpp"
#include "sessions/manager.hpp"

namespace tq::sessions {

namespace {

class localClient : public SessionClient {
 public:
  explicit localClient(std::shared_ptr<localshell::Client> c) : c_(std::move(c)) {}
  Status Write(std::span<const uint8_t> data) override { return c_->Write(data); }
  Status Resize(int64_t cols, int64_t rows) override {
    return c_->Resize(terminalDimension(cols, 80), terminalDimension(rows, 24));
  }
  void Close() override { c_->Close(); }
  const std::shared_ptr<localshell::Client>& Shell() const { return c_; }

 private:
  std::shared_ptr<localshell::Client> c_;
};

class localShellConnector : public Connector {
 public:
  Status Connect(ConnectContext& ctx) const override {
    auto cell = std::make_shared<ClientCell>();
    std::weak_ptr<Manager> weak = ctx.Owner().weak_from_this();
    auto shell = localshell::NewClient(
        ctx.LocalShell(), terminalDimension(ctx.Cols(), 80), terminalDimension(ctx.Rows(), 24), ctx.LocalCwd(),
        ctx.OutputSink(), ctx.ErrorSinkFor(Slot::Local, cell), [weak, id = ctx.SessionID(), cell] {
          if (auto m = weak.lock()) handleLocalSessionClosed(*m, id, cell);
        });
    auto client = std::make_shared<localClient>(shell);
    cell->client = client;
    // Attached before it starts, so a close during the start closes it.
    if (auto st = ctx.Attach(Slot::Local, client); !st) return st;
    if (auto st = shell->Start(); !st) {
      ctx.Detach(Slot::Local, client);
      return st;
    }
    return Ok();
  }
};

}  // namespace

std::shared_ptr<const Connector> NewLocalShellConnector() { return std::make_shared<localShellConnector>(); }

void handleLocalSessionClosed(Manager& m, const std::string& id, const std::shared_ptr<ClientCell>& cell) {
  // Held outside the lock, so the client is never released under it.
  std::shared_ptr<SessionClient> mine = cell->client.lock();
  {
    std::unique_lock lock(m.mu_);
    auto it = m.sessions_.find(id);
    if (it == m.sessions_.end()) return;
    Session& s = *it->second;
    if (!mine || s.client(Slot::Local) != mine) return;
    s.client(Slot::Local).reset();
    // The one call into a client under the registry's lock: the shell
    // client's own lock is only ever taken after it.
    std::string cwd = static_cast<localClient&>(*mine).Shell()->WorkingDirectory();
    if (!cwd.empty()) s.localCwd = std::move(cwd);
  }
  m.handleSessionClosed(id);
}

Result<std::string> Manager::ConnectLocal(const std::string& shell) {
  models::SessionInfo info;
  info.ID = NewUUID();
  info.ProfileName = kLocalProfileName;
  info.Protocol = models::kProtocolLocal;
  info.Host = kLocalHost;
  info.Port = 0;
  info.State = models::kStateConnecting;
  info.TabName = kLocalTabName;
  info.ConnectedAt = Time::Now();
  auto s = std::make_shared<Session>(info);
  s->localShell = shell;
  {
    std::unique_lock lock(mu_);
    sessions_[s->id] = s;
  }
  Json p = Json::object();
  p["sessionID"] = info.ID;
  p["state"] = models::kStateConnecting;
  emitEvent("session:state", std::move(p));
  startAttempt(s, nullptr, nullptr, models::kProtocolLocal, false, 80, 24);
  return info.ID;
}

Status Manager::RestartLocal(const std::string& id, int64_t cols, int64_t rows) {
  std::shared_ptr<Session> s;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return Failf("sessions: session %q not found", id);
    s = it->second;
    if (s->Info.Protocol != models::kProtocolLocal) return Failf("sessions: session %q is not local", id);
    if (s->client(Slot::Local) || s->Info.State == models::kStateConnecting ||
        s->Info.State == models::kStateConnected)
      return Failf("sessions: local session %q is still running", id);
    s->Info.State = models::kStateConnecting;
    s->Info.Error.clear();
  }
  Json p = Json::object();
  p["sessionID"] = id;
  p["state"] = models::kStateConnecting;
  emitEvent("session:state", std::move(p));
  startAttempt(s, nullptr, nullptr, models::kProtocolLocal, false, cols > 0 ? cols : 80, rows > 0 ? rows : 24);
  return Ok();
}

}  // namespace tq::sessions
