#pragma once
// What the two page transports serve: the bound object's operations and the
// application object's hooks. main.cpp adapts the service and the application
// object to this; tests use small targets of their own.
//
// Contract:
// - Call may run on any thread, concurrently with other calls; it may block
//   (a dialog, a readiness wait) and must not throw.
// - Methods lists the names the page may call: the transports build the page's
//   binding from it and refuse every other name. Life-cycle operations are
//   never in it and never reach Call from a transport.
// - OrderedMethods names those of them that act on one session (writes,
//   resizes, sends) and take its ID as their first argument: the bridge runs
//   the calls of one session in the order the page sent them.
// - PacedEvents names the events the page acknowledges as it takes them in
//   ("session:event:ack"); the page learns the list from the transport.
// - Startup runs once on a thread of its own while the page loads; DomReady
//   after each page load; Shutdown once, after the page can no longer call.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "uicontext/context.hpp"

namespace tq::desktop {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Result<Json> Call(std::string_view method, const Json& args) = 0;
  virtual std::vector<std::string> Methods() const = 0;
  virtual std::vector<std::string> OrderedMethods() const { return {}; }
  virtual std::vector<std::string> PacedEvents() const { return {}; }

  virtual Status Startup(std::shared_ptr<uicontext::Context> ctx) = 0;
  virtual void DomReady() = 0;
  virtual void Shutdown() = 0;
  // Menu actions.
  virtual void EmitOpenAbout() = 0;
  virtual void RequestQuit() = 0;
};

}  // namespace tq::desktop
