// IRC sessions: credentials (server, NickServ, tunnel), the profile's
// auto-join rooms merged with the rooms open last time, events to the page,
// and the open rooms remembered. A /quit typed by the user ends the session
// without an automatic reconnection.
#include <unistd.h>


#include "core/format.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "ircclient/rooms.hpp"
#include "ircclient/ssh_opener.hpp"
#include "sessions/irc.hpp"
#include "sessions/manager.hpp"
#include "sessions/tunnel.hpp"
#include "storage/store.hpp"

namespace tq::sessions {

namespace {

// The initializer is positional, so the order of these texts must follow the fields of
// TunnelTexts.
constexpr TunnelTexts kIRCTunnel{"irc-ssh-password",
                                 "irc-ssh-passphrase",
                                 "IRC SSH password: %w",
                                 "reading IRC SSH key metadata: %w",
                                 "IRC SSH key path is a directory",
                                 "IRC SSH key is too large: %d bytes exceeds %d bytes",
                                 "reading IRC SSH key: %w"};

// The event goes out through emitCounted, so the session's pacer counts it before the page can
// acknowledge it. Chat events and the notice about unsaved rooms both take this path.
void emitIRCEvent(Manager& m, EventPacer& pacer, const std::string& id, const ircclient::Event& e) {
  Json p = Json::object();
  p["sessionID"] = id;
  p["event"] = e;
  m.emitCounted(pacer, kIRCEvent, std::move(p));
}

// Holds no state of its own: what belongs to one attempt lives in Connect's locals and in the
// callbacks it puts into the client's configuration, so one object can serve many sessions.
class ircConnector : public Connector {
 public:
  Status Connect(ConnectContext& ctx) const override {
    const models::Profile* profile = ctx.Profile();
    if (profile == nullptr || !profile->IRC) return Fail("IRC configuration missing");
    const models::IRCConfig& block = *profile->IRC;

    ircclient::Config cfg;
    // Secrets are fetched before a client exists, so a missing one ends the attempt with nothing
    // to close.
    if (block.ServerPasswordRequired) {
      auto pw = ctx.Secret("irc-server-password", block.ServerPasswordMode)();
      if (!pw) return Failf("IRC server password: %w", pw.error());
      cfg.ServerPass = std::move(*pw);
    }
    if (block.NickServIdentify) {
      auto pw = ctx.Secret("irc-nickserv-password", block.NickServMode)();
      if (!pw) return Failf("NickServ password: %w", pw.error());
      cfg.NickServPassword = std::move(*pw);
    }
    std::vector<std::string> rooms = block.AutoJoinRooms.value_or(std::vector<std::string>{});
    auto store = ctx.Store();
    // Without a store or a profile ID there is no key to remember rooms under. The flag then turns
    // off both the loading here and the saving in OnRoomsChanged.
    const bool remember = store && !profile->ID.empty();
    if (remember) {
      auto last = store->GetIRCLastRooms(profile->ID);
      if (!last) return Failf("loading remembered IRC rooms: %w", last.error());
      rooms = ircclient::MergeRooms({rooms, *last});
    }

    cfg.Server = profile->Host;
    cfg.Port = int(profile->Port);
    cfg.Nick = block.Nick;
    cfg.User = profile->Username.empty() ? block.Nick : profile->Username;
    cfg.RealName = block.RealName;
    cfg.UseTLS = block.UseTLS;
    cfg.AutoJoinRooms = std::move(rooms);
    cfg.NickServIdentify = block.NickServIdentify;
    cfg.NickServAccount = block.NickServAccount;
    cfg.SSHTunnel = block.SSHTunnel;
    cfg.SSHHost = block.SSHHost;
    // Zero or a negative port means the SSH default, 22.
    cfg.SSHPort = block.SSHPort > 0 ? int(block.SSHPort) : 22;
    cfg.SSHUsername = block.SSHUsername;
    cfg.SSHAuthMethod = block.SSHAuthMethod;
    cfg.SSHAgentAuth = block.SSHAgentAuth;
    cfg.SSHTunnelOpener = ircclient::SSHTunnelOpener(tunnelHostKeyCheck(ctx));
    if (block.SSHTunnel) {
      auto creds = collectTunnelCredentials(
          ctx, {block.SSHAuthMethod, block.SSHSecretMode, block.SSHPrivateKey, block.SSHAgentAuth}, kIRCTunnel);
      if (!creds) return std::unexpected(creds.error());
      cfg.SSHPassword = std::move(creds->password);
      cfg.SSHPrivateKey = std::move(creds->privateKey);
      cfg.SSHPassphrase = std::move(creds->passphrase);
      cfg.SSHAgentFD = creds->agentFd;
    }
    if (profile->ConnectTimeout > 0) cfg.ConnectTimeout = std::chrono::seconds(profile->ConnectTimeout);
    // Runs after the plain settings, so it can override the connect timeout, but before the
    // callbacks are assigned, so it cannot replace those.
    if (ircTimings) ircTimings(cfg);

    // The client keeps these callbacks and the manager keeps the client through its session. A
    // strong pointer here would close that circle and neither would be released.
    std::weak_ptr<Manager> wm = ctx.Owner().weak_from_this();
    const std::string id = ctx.SessionID();
    // The error sink is built before the client exists, so it gets this cell now and the client is
    // filled in below.
    auto cell = std::make_shared<ClientCell>();
    auto pacer = ctx.Pacer();
    cfg.OnEvent = [wm, id, pacer](const ircclient::Event& e) {
      if (auto m = wm.lock()) emitIRCEvent(*m, *pacer, id, e);
    };
    // A server that floods is read at the page's pace.
    cfg.Pace = [pacer] { pacer->Hold(); };
    cfg.OnError = ctx.ErrorSinkFor(Slot::IRC, cell);
    // A quit typed by the user arrives as mayReconnect = false, which skips scheduleReconnect even
    // if the profile asks for it.
    cfg.OnClose = [wm, id](const ircclient::CloseInfo& info) {
      if (auto m = wm.lock()) m->handleSessionClosed(id, !info.UserQuit);
    };
    if (remember) {
      // The store is held strongly, so rooms can still be saved when the manager is gone. A failed
      // save is only shown as a system line; the session goes on.
      cfg.OnRoomsChanged = [wm, id, pacer, store, profileID = profile->ID](const std::vector<std::string>& names) {
        auto st = store->SaveIRCLastRooms(profileID, names);
        if (st) return;
        auto m = wm.lock();
        if (!m) return;
        ircclient::Event e;
        e.Type = "system";
        e.Target = "server";
        e.Text = "Could not remember open IRC rooms: " + st.error().Text();
        e.Timestamp = Time::Now().UnixMilli();
        emitIRCEvent(*m, *pacer, id, e);
      };
    }

    auto client = ircclient::Client::New(std::move(cfg));
    auto adapter = std::make_shared<IRCSessionClient>(client);
    // Set before Connect, so an error reported during the handshake already finds its client.
    cell->client = adapter;
    Status st;
    {
      // A close during the blocking Connect closes the client from the closing thread. If the stop
      // came earlier, the callback runs at once, before Connect. Leaving the block waits for a
      // callback still running on another thread.
      std::stop_callback stop(ctx.StopToken(), [client] { client->Close(); });
      st = client->Connect();
    }
    if (!st) {
      // The client was not attached to the session, so closeSession would not find it; it has to
      // be closed here.
      client->Close();
      return st;
    }
    return ctx.Attach(Slot::IRC, adapter);
  }
};

}  // namespace

std::function<void(ircclient::Config&)> ircTimings;

std::shared_ptr<const Connector> NewIRCConnector() { return std::make_shared<ircConnector>(); }

}  // namespace tq::sessions
