// Arbitrary bytes as everything an IRC server sends to one chat session, or
// as lines typed into it. The first byte picks the road and the settings.
//   high bit clear: the rest is the server's side of the connection, after
//     which it closes. The connection reaches the client through the tunnel
//     seam (a socketpair), so registration, the channel state, the events
//     for the page and the end of the stream all run as they do for real.
//   high bit set: each line of the rest is typed into a room, a private tab
//     or the server tab of a client that has not connected, so the commands
//     are parsed and queued but nothing is sent.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "../support/scripted_peer.hpp"
#include "core/json.hpp"
#include "ircclient/client.hpp"

namespace {

using namespace tq::ircclient;

class PeerTunnel : public Tunnel {
 public:
  explicit PeerTunnel(std::span<const uint8_t> script) : peer_(script) {}
  tq::Result<UniqueFd> Dial(const std::string&, int, std::chrono::milliseconds) override {
    int fd = peer_.Take();
    if (fd < 0) return tq::Fail("no peer");
    return UniqueFd(fd);
  }
  void Close() override {}

 private:
  tq::fuzzing::ScriptedPeer peer_;
};

struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

Config Settings(uint8_t knobs) {
  Config cfg;
  cfg.Server = "irc.example";
  cfg.Nick = "quorl";
  cfg.ConnectTimeout = std::chrono::seconds(5);
  cfg.ConnectedDelay = std::chrono::milliseconds(knobs & 1 ? 0 : 20);
  if (knobs & 2) cfg.AutoJoinRooms = {"#a", "#b"};
  if (knobs & 4) {
    cfg.NickServIdentify = true;
    cfg.NickServPassword = "pw";
  }
  cfg.OnEvent = [](const Event& e) { (void)tq::DumpJSON(tq::Json(e)); };
  return cfg;
}

void Typed(uint8_t knobs, std::string_view text) {
  auto client = Client::New(Settings(knobs));
  static const char* const kTargets[] = {"#room", "nick", "server", ""};
  size_t i = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string line(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    (void)client->HandleInput(kTargets[i++ % 4], line);
  }
  (void)client->Rooms();
}

void Served(uint8_t knobs, std::span<const uint8_t> script) {
  auto ended = std::make_shared<Ended>();
  Config cfg = Settings(knobs);
  cfg.SSHTunnel = true;
  cfg.SSHHost = "jump.example";
  cfg.SSHPassword = "pw";
  cfg.SSHTunnelOpener = [script](const TunnelRequest&) -> tq::Result<std::unique_ptr<Tunnel>> {
    return std::unique_ptr<Tunnel>(new PeerTunnel(script));
  };
  // The stream always ends, and its end is reported here.
  cfg.OnError = [ended](const tq::Error&) {
    std::lock_guard lock(ended->mu);
    ended->done = true;
    ended->cv.notify_all();
  };
  auto client = Client::New(std::move(cfg));
  if (client->Connect()) {
    (void)client->Rooms();
    (void)client->Users("#a");
    std::unique_lock lock(ended->mu);
    ended->cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended->done; });
  }
  client->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t knobs = data[0];
  if (knobs & 0x80) {
    Typed(knobs, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    Served(knobs, std::span<const uint8_t>(data + 1, size - 1));
  }
  return 0;
}
