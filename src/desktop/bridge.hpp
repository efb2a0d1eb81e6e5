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
//                 {"hello":{"acks":true}}    the page's handshake
//   back -> page  {"id":N,"result":...} | {"id":N,"error":"text"}
//                 {"event":"session:output","data":{...}}
//                 {"dropped":{"events":N}} | {"dropped":{"pageEvents":N}}
// Call arguments, results and event payloads are never logged: they carry
// passwords. The trace (TQ_DESKTOP_TRACE) records method and event names only.
//
// Handshake: the page says once, before its first call, how it takes events
// ({"hello":{"acks":true}}: it acknowledges the paced events). The bridge
// keeps that as it reads the message, so a session the page opens later is
// paced from its first event, however far start-up has got. The back end's
// list of paced event names goes to the page the other way (the window's boot
// object, the browser transport's hello: "paced").
//
// Threads: Dispatch and DeliverEvent return at once. Calls run on a pool that
// grows on demand (a call may block on a dialog or a prompt for minutes, so a
// fixed pool could starve the answer that would free it); events run on one
// thread of their own, in the order they arrived. Reply functions are called
// on pool threads and must not block. A thread that cannot be had fails the
// call that needed it ("cannot start a worker for the call: ..."), and an
// event that finds no thread is dropped and reported; the program goes on.
//
// Order: the back end names the methods that act on one session (writes,
// resizes, sends; Backend::OrderedMethods). Their calls are keyed by their
// first argument, the session ID, and each key has one serial queue: a call
// starts only once the earlier calls with that key have ended, so keystrokes
// reach a session in the order the page sent them, over either transport. A
// transport hands calls to Dispatch in the order they came. Every other call,
// and ordered calls of other sessions, run in parallel.
//
// Bounds. One budget, kMaxHeldBytes, covers everything the bridge holds: the
// message of every call from its arrival until it has ended (waiting, queued
// behind its session or running), page events waiting for their thread, and
// every page's outbox (what it has been sent and not yet taken in). Besides:
//   - at most kMaxHeldCalls calls in all, and per session kMaxQueuedSessionCalls
//     calls and kMaxQueuedSessionBytes waiting behind the one running; a call
//     over a bound is answered at once with "too many calls in progress" and
//     not run;
//   - at most kMaxQueuedEvents page events wait; one over the bound is
//     dropped, counted and reported to the page that sent it
//     ({"dropped":{"pageEvents":N}});
//   - a page's outbox holds at most kMaxPageOutboxBytes (or one message, when
//     it holds nothing else). An event over it is dropped and counted, and the
//     page is told once there is room ({"dropped":{"events":N}}); an answer
//     over it becomes its call's error ("the answer did not fit ..."), so no
//     promise of the page is left waiting. The few small messages that must
//     go (a dialog, the handshake's answer, a notice, such an error; at most
//     one per call) pass the bounds by their own size.
// What a call, an event or a page holds goes back when it ends or goes.
#include <atomic>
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
inline constexpr size_t kMaxHeldBytes = 256 * 1024 * 1024;
inline constexpr size_t kMaxHeldCalls = 16384;
inline constexpr size_t kMaxQueuedSessionCalls = 4096;
inline constexpr size_t kMaxQueuedSessionBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxQueuedEvents = 4096;
inline constexpr size_t kMaxPageOutboxBytes = 32 * 1024 * 1024;
// What one message counts at least (its place in the queues).
inline constexpr size_t kMinMessageWeight = 64;

struct PageCall {
  int64_t id = 0;
  std::string method;
  Json args = Json::array();
  size_t size = 0;  // the message's length, counted against the queue bounds
};
struct PageEvent {
  std::string name;
  std::vector<Json> items;
  size_t size = 0;  // the message's length
};
// The page's handshake.
struct PageHello {
  bool acks = false;  // it acknowledges the paced events
};
struct PageDialogAnswer {
  int64_t id = 0;
  Json answer;
};
struct PageLoaded {};
using PageMessage = std::variant<PageCall, PageEvent, PageDialogAnswer, PageLoaded, PageHello>;

// Parses one message from the page. Anything malformed (not an object, a
// missing or mistyped member, an id that is not a non-negative integer, too
// large) is an error and must be dropped by the caller.
Result<PageMessage> ParsePageMessage(std::string_view text);

std::string ResultMessage(int64_t id, const Json& result);
std::string ErrorMessage(int64_t id, std::string_view text);
std::string EventMessage(std::string_view event, const Json& payload);
// {"dropped":{what:count}}: the page is told what it was not sent or what of
// its own was not taken.
std::string DroppedMessage(std::string_view what, int64_t count);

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

// The bytes the bridge holds, against one bound. Any thread.
class HeldBytes {
 public:
  explicit HeldBytes(size_t limit = kMaxHeldBytes) : limit_(limit) {}
  // Takes n more when they fit the bound; otherwise takes nothing.
  bool Take(size_t n);
  void Give(size_t n);
  // Takes n more past the bound (small messages that must go).
  void Force(size_t n);
  size_t Held() const { return held_.load(); }
  size_t Limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// What one page has been handed and not yet taken in (the window's script
// queue, a WebSocket's write queue), within its own bound and the bridge's
// total. Any thread.
class PageOutbox {
 public:
  enum class Kind {
    Event,    // may be dropped (counted, and the page told)
    Answer,   // {"id":N,...}: over the bound it becomes the call's error
    Control,  // small and needed (a dialog, a notice): always taken
  };

  explicit PageOutbox(std::shared_ptr<HeldBytes> total, size_t limit = kMaxPageOutboxBytes);
  ~PageOutbox();
  PageOutbox(const PageOutbox&) = delete;
  PageOutbox& operator=(const PageOutbox&) = delete;

  // Counts a message for the page and gives back the text to queue, or
  // nothing when it is dropped.
  std::optional<std::string> Admit(std::string message, Kind kind);
  // The page has taken in `bytes` of what Admit gave (or they are gone).
  void Taken(size_t bytes);
  // The notice of the events dropped since the last one, when any were and
  // the page holds no more than half its bound; counted as held.
  std::optional<std::string> DroppedNotice();

  int64_t Dropped() const;  // events dropped in all
  size_t Held() const;

 private:
  bool takeLocked(size_t n);
  void forceLocked(size_t n);
  const std::shared_ptr<HeldBytes> total_;
  const size_t limit_;
  mutable std::mutex mu_;
  size_t held_ = 0;
  int64_t dropped_ = 0;
  int64_t unreported_ = 0;
};

// How the bridge starts its threads; tests pass one that fails.
using ThreadStarter = std::function<void(std::function<void()>)>;

class Bridge {
 public:
  using Reply = std::function<void(std::string message)>;

  explicit Bridge(std::shared_ptr<Backend> backend, ThreadStarter startThread = nullptr);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The names the page may call, sorted.
  const std::vector<std::string>& PageMethods() const { return methods_; }
  bool IsPageMethod(std::string_view method) const;
  // The back end's paced event names, for the page's handshake.
  const std::vector<std::string>& PacedEvents() const { return paced_; }
  // A page has said in its handshake that it acknowledges the paced events.
  bool PageAcknowledges() const;

  // Runs the call on the pool (behind the earlier calls of its session when
  // its method is ordered) and sends its answer through reply. `page` tags
  // the calling page for CurrentPage.
  void Dispatch(PageCall call, Reply reply, uint64_t page = 0);
  bool IsOrdered(std::string_view method) const;
  // Hands the event to the subscribers on the event thread. `notice` reaches
  // the page that sent it, to report events of its that were dropped.
  void DeliverEvent(PageEvent event, Reply notice = nullptr);
  // Parses and acts on a call, an event or the page's handshake; the
  // transport's own messages (a dialog answer, the page's load) are returned
  // to it. Malformed input is an
  // error (and nothing is done).
  Result<std::optional<PageMessage>> Handle(std::string_view text, Reply reply, uint64_t page = 0);

  uicontext::EventHub& Events();
  Backend& Target() { return *backend_; }
  // The budget every page's outbox draws from too.
  std::shared_ptr<HeldBytes> Held() const;
  // Calls accepted and not yet ended.
  size_t HeldCalls() const;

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
  std::vector<std::string> paced_;
  std::atomic<bool> pageAcks_{false};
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

}  // namespace tq::desktop
