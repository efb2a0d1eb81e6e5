#pragma once
// The browser transport (`tessivane-quorl --serve`): the same back end behind
// an HTTP + WebSocket server on 127.0.0.1, for headless machines and the
// browser tests.
//
// Contract:
// - Listens on 127.0.0.1 only, on the given port (0: the kernel picks one).
// - The per-run token is never a cookie (a browser sends cookies to every
//   port of a host). The printed address carries it in its fragment,
//   "http://127.0.0.1:PORT/#token=TOKEN", which the browser never sends; the
//   page keeps it in its own origin's session storage and offers it on the
//   WebSocket as the subprotocol "quorl.token.TOKEN" beside "quorl"
//   (Sec-WebSocket-Protocol: quorl, quorl.token.TOKEN). The server answers
//   "quorl" and never echoes the token. An upgrade without the right token
//   gets 401.
// - The page's files are served without the token: they hold nothing of the
//   user's, and nothing that reaches the back end is served without it. The
//   Host header must name this server and an Origin header, required on the
//   WebSocket, must be this server's own origin; otherwise 403.
// - Connections that have not shown the token (every plain HTTP connection)
//   are few and short-lived: at most kMaxUnauthenticated at once (more wait
//   in the kernel's backlog, holding no descriptor of ours), each request
//   must arrive within kRequestDeadline, and such a connection is closed
//   after kUnauthenticatedLifetime. When the process runs out of
//   descriptors the accept loop waits kAcceptBackoff before it tries again.
// - Serves the embedded page (index.html with the shell runtime injected) and
//   one WebSocket at "/__quorl/ws" that carries the bridge messages. The
//   life-cycle operations are never reachable: only Backend::Methods are.
// - A dialog or an address to open that a page's call asks for goes to that
//   page (the browser's prompt), or to a Dialogs set with SetDialogs; they
//   are never skipped. Asked outside a page's call, they go to the page
//   that connected last.
// - Run blocks: it starts the back end (Startup on its own thread), serves
//   until Quit or Stop, then refuses calls, runs Shutdown and returns.
// - Stop and the context's members may be called from any thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "desktop/backend.hpp"
#include "desktop/dialogs.hpp"
#include "uicontext/context.hpp"

namespace tq::desktop {

inline constexpr std::string_view kPageProtocol = "quorl";
inline constexpr std::string_view kTokenProtocolPrefix = "quorl.token.";
inline constexpr size_t kMaxUnauthenticated = 64;
inline constexpr std::chrono::seconds kRequestDeadline{5};
inline constexpr std::chrono::seconds kUnauthenticatedLifetime{20};
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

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
  // Connections open now that have not shown the token.
  size_t UnauthenticatedConnections() const;
  const std::string& Token() const;
  // What the bridge holds now for calls, page events and the pages' outboxes.
  size_t BytesHeld() const;
  // "http://127.0.0.1:PORT/#token=TOKEN", the address to open.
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
