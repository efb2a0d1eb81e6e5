// Arbitrary bytes as lines from an IRC server: each line parsed with its tags,
// its server-time read, CTCP actions unwrapped, and a parsed message written
// back out (which must refuse anything that would break the line).
#include <cstdint>
#include <string>
#include <string_view>

#include "ircclient/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::ircclient;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  while (!all.empty()) {
    size_t nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxReceiveLine) continue;  // the reader gives up on such a peer first
    auto m = ParseMessage(line);
    if (!m) continue;
    (void)ServerTime(*m);
    (void)m->Tag("time");
    (void)m->Param(1);
    const std::string& last = m->Last();
    if (IsAction(last)) (void)ActionText(last);
    for (const auto& [k, v] : m->Tags) (void)UnescapeTagValue(v);
    (void)IsValidCommand(m->Command);
    if (!m->Params.empty()) (void)SameName(m->Params.front(), m->From.Nick);
    if (auto out = FormatMessage(m->Command, m->Params); out) {
      std::string_view again(*out);
      if (again.size() >= 2) again.remove_suffix(2);
      (void)ParseMessage(again);
    }
  }
  return 0;
}
