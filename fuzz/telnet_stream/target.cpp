// Arbitrary bytes from a Telnet server through the client's byte and option
// state machine, cut into blocks the way the reader gets them. The first
// byte picks the block size and the session settings, so state carried
// across block ends (IAC, subnegotiation) is covered too.
#include <cstdint>
#include <span>

#include "telnetclient/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  if (size == 0) return 0;
  const uint8_t knobs = data[0];
  models::Profile profile;
  profile.Host = "fuzz.invalid";
  profile.Port = 23;
  models::TelnetConfig telnet;
  telnet.LocalEcho = (knobs & 0x80) != 0;
  telnet.NegotiationDebug = (knobs & 0x40) != 0;
  telnet.TerminalType = (knobs & 0x20) ? "vt100" : "";
  telnet.Encoding = (knobs & 0x10) ? "ISO-8859-1" : "";
  profile.Telnet = telnet;
  auto client = telnetclient::Client::NewClient(profile);
  size_t delivered = 0;
  client->SetCallbacks([&](std::span<const uint8_t> b) { delivered += b.size(); }, nullptr, nullptr,
                       [](const std::string&) {});
  const size_t block = size_t(knobs & 0x0f) * 7 + 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  while (!rest.empty()) {
    const size_t n = rest.size() < block ? rest.size() : block;
    client->Feed(rest.first(n));
    (void)client->LocalEcho();
    rest = rest.subspan(n);
  }
  (void)client->Close();
  return 0;
}
