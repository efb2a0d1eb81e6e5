#pragma once
// The browser transport (`tessivane-quorl --serve`): the same back end behind
// an HTTP + WebSocket server on 127.0.0.1, for headless machines and the
// browser tests.
//
// Contract:
// - Listens on 127.0.0.1 only, on the given port (0: the kernel picks one).
// - Every request needs the per-run token: as "?token=" (the printed URL,
//   answered with a cookie and a redirect that drops it from the address) or
//   as the cookie after that. A wrong or missing token gets 401. The Host
//   header must name this server and an Origin header, required on the
//   WebSocket, must be this server's own origin; otherwise 403.
// - Serves the embedded page (index.html with the shell runtime injected) and
//   one WebSocket at "/__quorl/ws" that carries the bridge messages. The
//   life-cycle operations are never reachable: only Backend::Methods are.
// - Dialogs go to the page that connected last (the browser's prompt), or to
//   a Dialogs set with SetDialogs; they are never skipped.
// - Run blocks: it starts the back end (Startup on its own thread), serves
//   until Quit or Stop, then refuses calls, runs Shutdown and returns.
// - Stop and the context's members may be called from any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "desktop/backend.hpp"
#include "desktop/dialogs.hpp"
#include "uicontext/context.hpp"

namespace tq::desktop {

struct ServeOptions {
  uint16_t port = 0;
  std::string token;  // empty: 32 random bytes in hex
  int ioThreads = 2;
};

class ServeTransport {
 public:
  static Result<std::unique_ptr<ServeTransport>> Start(std::shared_ptr<Backend> backend, ServeOptions options = {});
  ~ServeTransport();
  ServeTransport(const ServeTransport&) = delete;
  ServeTransport& operator=(const ServeTransport&) = delete;

  uint16_t Port() const;
  const std::string& Token() const;
  // "http://127.0.0.1:PORT/?token=TOKEN", the address to open.
  std::string URL() const;
  std::shared_ptr<uicontext::Context> Context() const;
  void SetDialogs(std::shared_ptr<Dialogs> dialogs);

  // Serves until Quit or Stop; 0 after a clean run, 1 when Startup failed.
  int Run();
  void Stop();

  struct Impl;

 private:
  explicit ServeTransport(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace tq::desktop
