/*
 * Sets SIG_IGN under a static once_flag, so repeated or concurrent calls install it once.
 */
#include "net/signals.hpp"

#include <csignal>
#include <mutex>

namespace tq::net {

void IgnoreSIGPIPE() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGPIPE, &sa, nullptr);
  });
}

}  // namespace tq::net
