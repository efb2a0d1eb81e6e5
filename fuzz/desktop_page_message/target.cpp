// Messages from the page (and, under --serve, from anything that holds the
// token): the parser must answer every input with a message or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/bridge.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = tq::desktop::ParsePageMessage(text);
  if (msg) {
    if (auto* call = std::get_if<tq::desktop::PageCall>(&*msg)) {
      (void)tq::desktop::ResultMessage(call->id, call->args);
      (void)tq::desktop::ErrorMessage(call->id, call->method);
    } else if (auto* ev = std::get_if<tq::desktop::PageEvent>(&*msg)) {
      for (const auto& item : ev->items) (void)tq::desktop::EventMessage(ev->name, item);
    }
  }
  (void)tq::desktop::CheckBrowserURL(text);
  return 0;
}
