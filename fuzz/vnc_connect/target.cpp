// Arbitrary bytes as what reaches the VNC relay from outside. The first byte
// picks the road:
//   even: the rest is everything the VNC server sends, after which it closes:
//     the client connects through the tunnel seam (a socketpair), waits for
//     the greeting, starts its relay with it and is closed again;
//   odd: the rest is the Origin header of a request to the relay, judged by
//     the relay's origin rule.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "../support/scripted_peer.hpp"
#include "core/url.hpp"
#include "vncclient/client.hpp"

namespace {

using namespace tq::vncclient;

class PeerTunnel : public Tunnel {
 public:
  explicit PeerTunnel(std::span<const uint8_t> script) : peer_(script) {}
  tq::Result<int> DialTCP(const std::string&) override {
    int fd = peer_.Take();
    if (fd < 0) return tq::Fail("no peer");
    return fd;
  }
  void Close() override {}

 private:
  tq::fuzzing::ScriptedPeer peer_;
};

void Served(std::span<const uint8_t> script) {
  Config cfg;
  cfg.VNCPort = 5900;
  cfg.SSHTunnel = true;
  cfg.SSHHost = "jump.example";
  cfg.SSHPort = 22;
  cfg.SSHPassword = "pw";
  cfg.ConnectTimeout = std::chrono::seconds(5);
  cfg.PageOrigins = std::vector<std::string>{};
  cfg.SSHHostKeyCallback = [](const std::string&, const std::string&, std::span<const uint8_t>) { return tq::Ok(); };
  cfg.SSHConnector = [script](const TunnelSettings&) -> tq::Result<std::shared_ptr<Tunnel>> {
    return std::make_shared<PeerTunnel>(script);
  };
  auto client = Client::NewClient(cfg);
  (void)client->Connect(cfg);
  client->Close();
}

void Origin(std::string_view origin) {
  static const std::vector<std::string> kPage = {"quorl://app", "quorl://", "https://page.example:8443"};
  (void)AllowProxyOrigin(origin, kPage);
  if (auto u = tq::ParseURL(origin)) {
    (void)tq::IsLoopbackHost(u->Hostname());
    (void)u->Port();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    Origin(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } else {
    Served(std::span<const uint8_t>(data + 1, size - 1));
  }
  return 0;
}
