// Raw TCP sessions: bytes both ways, each block shown to the page with its
// direction and time. Nothing is recorded and no login script runs.
#include "core/codec.hpp"
#include "sessions/manager.hpp"
#include "sessions/stream.hpp"

namespace tq::sessions {

namespace {

class rawConnector : public Connector {
 public:
  Status Connect(ConnectContext& ctx) const override {
    const models::Profile* profile = ctx.Profile();
    if (profile == nullptr) return Fail("raw: no profile");
    auto client = rawclient::Client::NewClient(*profile);
    auto adapter = std::make_shared<RawSessionClient>(client);
    auto cell = std::make_shared<ClientCell>();
    cell->client = adapter;
    std::weak_ptr<Manager> wm = ctx.Owner().weak_from_this();
    client->SetCallbacks(
        [wm, pacer = ctx.Pacer(), id = ctx.SessionID()](std::span<const uint8_t> data, const std::string& direction,
                                                        const Time& at) {
          {
            auto m = wm.lock();
            if (!m) return;
            Json p = Json::object();
            p["sessionID"] = id;
            p["data"] = Base64Encode(data);
            p["direction"] = direction;
            p["timestamp"] = at.UnixMilli();
            m->emitCounted(*pacer, kRawDataEvent, std::move(p));
          }
          // Received blocks come on the reader, which runs at the page's
          // pace; sent ones on the caller of a write, which never waits.
          if (direction == "recv") pacer->Hold();
        },
        ctx.ErrorSinkFor(Slot::Raw, cell), ctx.CloseSink());
    Status st;
    {
      std::stop_callback stop(ctx.StopToken(), [client] { (void)client->Close(); });
      st = client->Connect();
    }
    if (!st) {
      (void)client->Close();
      return st;
    }
    return ctx.Attach(Slot::Raw, adapter);
  }
};

}  // namespace

std::shared_ptr<const Connector> NewRawConnector() { return std::make_shared<rawConnector>(); }

}  // namespace tq::sessions
