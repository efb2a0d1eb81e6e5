#pragma once
// The desktop shell: one GTK 3 window with the application menu and a
// WebKitGTK 4.1 view of the embedded page on the custom scheme "quorl"
// (quorl://app/index.html: origin "quorl://app", a secure context, local
// storage kept in the data folder).
//
// Contract:
// - RunWindow owns the GTK main loop and must be called on the process's main
//   thread; it returns when the window has closed and Shutdown has run.
// - Page calls arrive through a script-message handler and run on the bridge's
//   pool; answers and events go back by evaluating script on the GTK thread.
//   The context's members may be called from any thread; dialogs and the
//   clipboard are run on the GTK thread while the caller waits.
// - Startup runs on a thread of its own while the page loads; DomReady after
//   each load, off the GTK thread; the menu's actions off the GTK thread too.
// - Navigation never leaves quorl://app: http and https links open in the
//   user's browser (GIO), anything else is refused.
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "desktop/backend.hpp"

namespace tq::desktop {

struct WindowOptions {
  std::string title = "Tessivane Quorl";
  int width = 1400;
  int height = 900;
  int minWidth = 1024;
  int minHeight = 600;
  uint8_t background[4] = {26, 26, 46, 255};  // #1a1a2e until the page paints
  // Where the web view keeps local storage; empty: the data folder's "webview".
  std::string webDataDir;
  // Script run in the page after each load (benchmarks); never set by the program.
  std::string afterLoadScript;
};

// Opens the window and runs until it closes. Fails at once when no display can
// be opened; otherwise ends with 0, or 1 when Startup failed.
Result<int> RunWindow(std::shared_ptr<Backend> backend, const WindowOptions& options = {});

// Shows why the program cannot start in a modal message dialog, when a
// display can be opened (else does nothing), and returns once it is closed.
// For failures before RunWindow; call on the main thread.
void ShowStartFailure(const std::string& message);

}  // namespace tq::desktop
