// The workbench's state held by the Service: start-up puts an empty one in
// place; the workbench operations own what it holds and add their members.
#pragma once

#include <mutex>

namespace tq::service {

struct KeelmawState {
  std::mutex mu;
};

}  // namespace tq::service
