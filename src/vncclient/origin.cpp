/*
 * Keeps the process-wide list of page origins and decides whether a request's Origin header may
 * open the relay's WebSocket. The list is set and read as a whole copy under one mutex, so a
 * caller works on its own snapshot and a later change does not reach it.
 */
#include <mutex>

#include "core/strings.hpp"
#include "core/url.hpp"
#include "vncclient/client.hpp"

namespace tq::vncclient {
namespace {

std::mutex originsMu;
std::vector<std::string>& Origins() {
  static std::vector<std::string> origins = {"quorl://app"};
  return origins;
}

}  // namespace

void SetPageOrigins(std::vector<std::string> origins) {
  std::lock_guard lock(originsMu);
  Origins() = std::move(origins);
}

std::vector<std::string> PageOrigins() {
  std::lock_guard lock(originsMu);
  return Origins();
}

bool AllowProxyOrigin(std::string_view origin, const std::vector<std::string>& pageOrigins) {
  if (origin.empty()) return true;
  auto u = ParseURL(origin);
  if (!u) return false;
  std::string scheme = ToLower(u->scheme);
  if (scheme.empty()) return false;
  // A page served over HTTP from a loopback host passes whatever the list says; other http origins
  // still need an entry.
  if ((scheme == "http" || scheme == "https") && IsLoopbackHost(u->Hostname())) return true;
  for (const auto& entry : pageOrigins) {
    auto p = ParseURL(entry);
    if (!p || ToLower(p->scheme) != scheme) continue;
    if (p->host.empty() || ToLower(p->host) == ToLower(u->host)) return true;
  }
  return false;
}

}  // namespace tq::vncclient
