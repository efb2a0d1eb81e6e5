#pragma once
#include <thread>

namespace tq {

// Ends the wait for a worker thread: joins it, unless the caller is that
// thread itself (a last owner released on its own reader), which detaches.
inline void JoinOrDetach(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace tq
