// Telnet sessions: a terminal over the Telnet client, with the profile's
// login script. No credentials are asked: the server's own login prompt is
// answered in the terminal (or by the script).
#include "sessions/manager.hpp"
#include "sessions/stream.hpp"

namespace tq::sessions {

namespace {

class telnetConnector : public Connector {
 public:
  Status Connect(ConnectContext& ctx) const override {
    const models::Profile* profile = ctx.Profile();
    if (profile == nullptr) return Fail("telnet: no profile");
    auto client = telnetclient::Client::NewClient(*profile);
    auto adapter = std::make_shared<TelnetSessionClient>(client);
    auto cell = std::make_shared<ClientCell>();
    cell->client = adapter;
    std::weak_ptr<Manager> wm = ctx.Owner().weak_from_this();
    client->SetCallbacks(ctx.TerminalOutputSink(), ctx.ErrorSinkFor(Slot::Telnet, cell), ctx.CloseSink(),
                         [wm, pacer = ctx.Pacer()](const std::string& text) {
                           // A negotiation flood costs the page a bounded queue.
                           if (auto m = wm.lock()) pacer->Debug(m->pacerEmit(), text);
                         });
    Status st;
    {
      std::stop_callback stop(ctx.StopToken(), [client] { (void)client->Close(); });
      st = client->Connect();
    }
    if (!st) {
      (void)client->Close();
      return st;
    }
    if (auto at = ctx.Attach(Slot::Telnet, adapter); !at) return at;
    if (profile->Telnet && profile->Telnet->LoginScripts && !profile->Telnet->LoginScripts->empty())
      ctx.StartLoginScript(*profile->Telnet->LoginScripts);
    return Ok();
  }
};

}  // namespace

std::shared_ptr<const Connector> NewTelnetConnector() { return std::make_shared<telnetConnector>(); }

}  // namespace tq::sessions
