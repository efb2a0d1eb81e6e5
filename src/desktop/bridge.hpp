#pragma once
// The page bridge shared by both transports: the page's message forms, the
// dispatcher that runs every call off the transport's thread, and the ordered
// delivery of page events to the back end's subscribers.
//
// Messages (one JSON object each):
//   page -> back  {"id":N,"method":"CreateProfile","args":[...]}
//                 {"event":"session:secret:response","data":...}      (one item)
//                 {"event":"...","data":first,"items":[first,...]}     (several)
//                 {"dialog":N,"answer":...}                             (browser transport)
//                 {"loaded":true}            the page has loaded        (browser transport)
//   back -> page  {"id":N,"result":...} | {"id":N,"error":"text"}
//                 {"event":"session:output","data":{...}}
// Call arguments, results and event payloads are never logged: they carry
// passwords. The trace (TQ_DESKTOP_TRACE) records method and event names only.
//
// Threads: Dispatch and DeliverEvent return at once. Calls run on a pool that
// grows on demand (a call may block on a dialog or a prompt for minutes, so a
// fixed pool could starve the answer that would free it); events run on one
// thread of their own, in the order they arrived. Reply functions are called
// on pool threads and must not block.
//
// Order: the back end names the methods that act on one session (writes,
// resizes, sends; Backend::OrderedMethods). Their calls are keyed by their
// first argument, the session ID, and each key has one serial queue: a call
// starts only once the earlier calls with that key have ended, so keystrokes
// reach a session in the order the page sent them, over either transport. A
// transport hands calls to Dispatch in the order they came. Every other call,
// and ordered calls of other sessions, run in parallel.
//
// Bounds: at most kMaxQueuedCalls calls wait for a worker, holding at most
// kMaxQueuedCallBytes of arguments between them; one session's queue holds at
// most kMaxQueuedSessionCalls calls and kMaxQueuedSessionBytes of arguments.
// A call over a bound is answered at once with "too many calls in progress"
// and not run.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "desktop/backend.hpp"
#include "uicontext/context.hpp"

namespace tq::desktop {

inline constexpr size_t kMaxPageMessage = 64 * 1024 * 1024;
inline constexpr size_t kMaxWorkers = 128;
inline constexpr size_t kMaxQueuedCalls = 4096;
inline constexpr size_t kMaxQueuedCallBytes = 256 * 1024 * 1024;
inline constexpr size_t kMaxQueuedSessionCalls = 4096;
inline constexpr size_t kMaxQueuedSessionBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxQueuedEvents = 4096;

struct PageCall {
  int64_t id = 0;
  std::string method;
  Json args = Json::array();
  size_t size = 0;  // the message's length, counted against the queue bounds
};
struct PageEvent {
  std::string name;
  std::vector<Json> items;
};
struct PageDialogAnswer {
  int64_t id = 0;
  Json answer;
};
struct PageLoaded {};
using PageMessage = std::variant<PageCall, PageEvent, PageDialogAnswer, PageLoaded>;

// Parses one message from the page. Anything malformed (not an object, a
// missing or mistyped member, an id that is not a non-negative integer, too
// large) is an error and must be dropped by the caller.
Result<PageMessage> ParsePageMessage(std::string_view text);

std::string ResultMessage(int64_t id, const Json& result);
std::string ErrorMessage(int64_t id, std::string_view text);
std::string EventMessage(std::string_view event, const Json& payload);

// Only absolute http and https URLs with a host and without blanks or control
// characters may be handed to the user's browser.
Status CheckBrowserURL(std::string_view url);

// The text a call to a name outside the page's binding fails with.
std::string MethodNotAvailable(std::string_view method);

// The transport's tag of the page whose call runs on this thread (given to
// Dispatch or Handle), or 0 outside a call and for calls without a tag. A
// transport with several pages uses it to put a dialog to the page that
// asked for it.
uint64_t CurrentPage();

class Bridge {
 public:
  using Reply = std::function<void(std::string message)>;

  explicit Bridge(std::shared_ptr<Backend> backend);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The names the page may call, sorted.
  const std::vector<std::string>& PageMethods() const { return methods_; }
  bool IsPageMethod(std::string_view method) const;

  // Runs the call on the pool (behind the earlier calls of its session when
  // its method is ordered) and sends its answer through reply. `page` tags
  // the calling page for CurrentPage.
  void Dispatch(PageCall call, Reply reply, uint64_t page = 0);
  bool IsOrdered(std::string_view method) const;
  // Hands the event to the subscribers on the event thread.
  void DeliverEvent(PageEvent event);
  // Parses and acts on a call or an event; the transport's own messages (a
  // dialog answer, the page's load) are returned to it. Malformed input is an
  // error (and nothing is done).
  Result<std::optional<PageMessage>> Handle(std::string_view text, Reply reply, uint64_t page = 0);

  uicontext::EventHub& Events();
  Backend& Target() { return *backend_; }

  // Refuses new calls and events from now on.
  void Refuse();
  // Refuses, then waits up to `grace` for calls that are still running; any
  // left are abandoned (they own what they use).
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  struct Pool;
  std::shared_ptr<Backend> backend_;
  std::vector<std::string> methods_;
  std::vector<std::string> ordered_;
  std::shared_ptr<Pool> pool_;
};

// Start-up's outcome, awaited by the page-loaded hook: DomReady runs after
// Startup has returned, so its event meets a filled back end, and not at all
// when start-up failed.
class StartupLatch {
 public:
  void Set(bool ok) {
    std::lock_guard lock(mu_);
    done_ = true;
    ok_ = ok;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return ok_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
};

// A line-per-fact trace for tests and benchmarks, written to the file named by
// TQ_DESKTOP_TRACE when it is set ("<unix ms> <fact>"). Names only, no data.
void Trace(std::string_view fact);

// One diagnostic line on standard error with date and time.
void Log(std::string_view text);

}  // namespace tq::desktop
