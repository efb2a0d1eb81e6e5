// The desktop shell's UI context as the back end sees it: the event bus in both
// directions, native dialogs, the clipboard, opening a URL, and quitting.
//
// Contract:
// - Implemented by the desktop shell (GTK window) and by the browser transport
//   (--serve); tests use FakeContext-style implementations of their own.
// - Every member may be called from any thread. Emit never blocks on the page and
//   never calls back into the caller; handlers registered with On run on a
//   transport thread, never while the context holds a lock the handler may need.
// - On returns an unsubscribe function; calling it more than once is harmless, and
//   after it returns the handler is not running and will not run again.
// - Dialogs: a cancelled dialog answers an empty path, not an error.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tq::uicontext {

struct FileFilter {
  std::string displayName;
  std::string pattern;  // "*.quorl;*.json"
};

struct OpenDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::string defaultDirectory;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
};

// Items of a page event: the page may send several data items with one event;
// most listeners read only the first.
using EventHandler = std::function<void(const std::vector<tq::Json>& items)>;
using Unsubscribe = std::function<void()>;

class Context {
 public:
  virtual ~Context() = default;

  // Back end -> page.
  virtual void Emit(std::string_view event, const tq::Json& payload) = 0;
  // Page -> back end.
  virtual Unsubscribe On(std::string event, EventHandler handler) = 0;

  virtual tq::Result<std::string> OpenFileDialog(const OpenDialogOptions& options) = 0;
  virtual tq::Result<std::string> SaveFileDialog(const SaveDialogOptions& options) = 0;

  virtual tq::Result<std::string> ClipboardGetText() = 0;
  virtual tq::Status ClipboardSetText(const std::string& text) = 0;
  // Only http and https URLs are opened; anything else is refused.
  virtual tq::Status BrowserOpenURL(const std::string& url) = 0;
  virtual void Quit() = 0;
  // A page has said, as it connected, that it acknowledges the events a peer
  // can drive: they are paced from the first one.
  virtual bool PageAcknowledges() const { return false; }
};

// The subscription table both transports share: page events are delivered here
// and fanned out to the handlers subscribed for that name.
class EventHub {
 public:
  EventHub();
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  Unsubscribe On(std::string event, EventHandler handler);
  // Calls every handler of the event, outside the hub's lock.
  void Deliver(std::string_view event, const std::vector<tq::Json>& items);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tq::uicontext
