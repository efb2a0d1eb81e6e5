/*
 * Turns the text a page sends into calls and events for the back end, and keeps what is in flight
 * within fixed bounds. Handle parses a message and passes calls to Dispatch and events to
 * DeliverEvent; both check the bounds under the pool's mutex and queue the work for detached
 * threads. Those threads run without the mutex while they are in the back end, a subscriber or a
 * reply, and they share ownership of the pool, so they can outlive the Bridge. PageOutbox counts
 * what goes the other way, drawing on the same HeldBytes total as the calls and page events.
 */
#include "desktop/bridge.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/format.hpp"

namespace tq::desktop {

namespace {

// Unsigned values are tested first because is_number_integer is true for them too, and one above
// INT64_MAX would turn negative in the cast. So 7 is accepted, while -1, 9223372036854775808 and
// 1.5 are refused.
Result<int64_t> readId(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return Fail(Errorf("page message: missing %q", key));
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return Fail(Errorf("page message: %q out of range", key));
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<int64_t>();
    if (v < 0) return Fail(Errorf("page message: %q out of range", key));
    return v;
  }
  return Fail(Errorf("page message: %q is not an integer", key));
}

}  // namespace

// Size and nesting depth are checked before the parser builds a tree. The first member recognised
// decides the form, in the order method, event, dialog, loaded, hello, so a message with both
// "method" and "event" is a call.
Result<PageMessage> ParsePageMessage(std::string_view text) {
  if (text.size() > kMaxPageMessage) return Fail("page message: too large");
  if (auto st = CheckJSONDepth(text); !st) return Fail(Errorf("page message: %w", st.error()));
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(Errorf("page message: %w", parsed.error()));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail("page message: not an object");
  if (j.contains("method")) {
    PageCall call;
    auto id = readId(j, "id");
    if (!id) return Fail(id.error());
    call.id = *id;
    call.size = text.size();
    const Json& m = j["method"];
    if (!m.is_string() || m.get_ref<const std::string&>().empty()) return Fail("page message: \"method\" is not a name");
    call.method = m.get<std::string>();
    // A missing or null "args" leaves the empty list from PageCall's initialiser.
    if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
      if (!a->is_array()) return Fail("page message: \"args\" is not a list");
      call.args = *a;
    }
    return call;
  }
  if (j.contains("event")) {
    PageEvent ev;
    ev.size = text.size();
    const Json& e = j["event"];
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) return Fail("page message: \"event\" is not a name");
    ev.name = e.get<std::string>();
    // "items" wins over "data", which then goes unread. With neither, the event is still
    // delivered, with no items.
    if (auto items = j.find("items"); items != j.end()) {
      if (!items->is_array()) return Fail("page message: \"items\" is not a list");
      ev.items.assign(items->begin(), items->end());
    } else if (auto d = j.find("data"); d != j.end()) {
      ev.items.push_back(*d);
    }
    return ev;
  }
  if (j.contains("dialog")) {
    PageDialogAnswer a;
    auto id = readId(j, "dialog");
    if (!id) return Fail(id.error());
    a.id = *id;
    if (auto ans = j.find("answer"); ans != j.end()) a.answer = *ans;
    return a;
  }
  // {"loaded":false} is not accepted here; it falls through and ends as an error unless "hello" is
  // present.
  if (auto l = j.find("loaded"); l != j.end() && l->is_boolean() && l->get<bool>()) return PageLoaded{};
  if (auto h = j.find("hello"); h != j.end()) {
    if (!h->is_object()) return Fail("page message: \"hello\" is not an object");
    PageHello hello;
    if (auto a = h->find("acks"); a != h->end() && a->is_boolean()) hello.acks = a->get<bool>();
    return hello;
  }
  return Fail("page message: neither a call, an event nor an answer");
}

// The id has to come first in the text, since answerId reads it back from there.
std::string ResultMessage(int64_t id, const Json& result) {
  Json m = Json::object();
  m["id"] = id;
  m["result"] = result;
  return DumpJSON(m);
}

std::string ErrorMessage(int64_t id, std::string_view text) {
  Json m = Json::object();
  m["id"] = id;
  m["error"] = std::string(text);
  return DumpJSON(m);
}

std::string EventMessage(std::string_view event, const Json& payload) {
  Json m = Json::object();
  m["event"] = std::string(event);
  m["data"] = payload;
  return DumpJSON(m);
}

std::string DroppedMessage(std::string_view what, int64_t count) {
  Json d = Json::object();
  d[std::string(what)] = count;
  Json m = Json::object();
  m["dropped"] = std::move(d);
  return DumpJSON(m);
}

namespace {

// The call's ID at the head of an answer, which ResultMessage and
// ErrorMessage write first: {"id":N,...}.
std::optional<int64_t> answerId(std::string_view message) {
  // Reads the digits in place, which spares parsing an answer that may be many megabytes. For
  // {"id":42,"result":1} the id goes 0, 4, 42 and the comma ends the loop.
  constexpr std::string_view head = "{\"id\":";
  if (message.substr(0, head.size()) != head) return std::nullopt;
  int64_t id = 0;
  size_t i = head.size();
  if (i >= message.size() || message[i] < '0' || message[i] > '9') return std::nullopt;
  for (; i < message.size() && message[i] >= '0' && message[i] <= '9'; ++i) {
    // Leaves room for any next digit: the largest prefix let through, 922337203685477579, becomes
    // at most 9223372036854775799, which still fits.
    if (id > (INT64_MAX - 9) / 10) return std::nullopt;
    id = id * 10 + (message[i] - '0');
  }
  return id;
}

}  // namespace

std::string MethodNotAvailable(std::string_view method) {
  return Errorf("service method not available: %s", method).Text();
}

Status CheckBrowserURL(std::string_view url) {
  auto refuse = [&] { return Fail(Errorf("refusing to open %q: only http and https addresses are opened", url)); };
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return refuse();
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return refuse();
  std::string scheme(url.substr(0, colon));
  // The lambda takes unsigned char because std::tolower is undefined for negative char values.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme != "http" && scheme != "https") return refuse();
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return refuse();
  rest.remove_prefix(2);
  auto hostEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, hostEnd);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return refuse();
  return Ok();
}

// ---------------------------------------------------------------------------

namespace {

thread_local uint64_t tCurrentPage = 0;

// Tags the thread with the calling page while a call runs.
struct PageScope {
  // Restores the earlier tag instead of zero, so scopes may nest, and a pool thread carries no tag
  // over to its next call.
  explicit PageScope(uint64_t page) : saved(tCurrentPage) { tCurrentPage = page; }
  ~PageScope() { tCurrentPage = saved; }
  uint64_t saved;
};

}  // namespace

uint64_t CurrentPage() { return tCurrentPage; }

// ---------------------------------------------------------------------------

bool HeldBytes::Take(size_t n) {
  // The loop repeats when another thread changed the count in between; a failed exchange reloads
  // `now`. Testing n against the limit first keeps limit_ - n from wrapping. With limit 100 and 70
  // held, n = 40 fails because 70 > 60.
  size_t now = held_.load();
  do {
    if (n > limit_ || now > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(now, now + n));
  return true;
}

// There is no check for going below zero, so callers must give back exactly what they took or
// forced; more would wrap the count to a huge value and make every later Take fail.
void HeldBytes::Give(size_t n) { held_.fetch_sub(n); }

void HeldBytes::Force(size_t n) { held_.fetch_add(n); }

PageOutbox::PageOutbox(std::shared_ptr<HeldBytes> total, size_t limit) : total_(std::move(total)), limit_(limit) {}

PageOutbox::~PageOutbox() {
  // Returns what the page had not taken in; otherwise the shared budget would stay smaller for the
  // rest of the run.
  if (held_ > 0) total_->Give(held_);
}

// Under mu_. One message always fits a page that holds nothing, within the total.
bool PageOutbox::takeLocked(size_t n) {
  // The page's own limit is skipped when it holds nothing: with a 32 MiB limit, a 40 MiB answer
  // passes at held_ == 0 but not at held_ == 1. held_ grows only after the total has agreed, so
  // both counts stay in step.
  if (held_ > 0 && (n > limit_ || held_ > limit_ - n)) return false;
  if (!total_->Take(n)) return false;
  held_ += n;
  return true;
}

// Under mu_. Small messages that must go (one per call at most) pass the
// bounds rather than leave a dialog, an answer or a notice unsent.
void PageOutbox::forceLocked(size_t n) {
  held_ += n;
  total_->Force(n);
}

// The caller must queue the returned text, not the one it passed in, and later report that text's
// size to Taken. An answer that does not fit is swapped for a short error under the same id, and
// only the error's size is counted.
std::optional<std::string> PageOutbox::Admit(std::string message, Kind kind) {
  std::lock_guard lock(mu_);
  const size_t n = message.size();
  if (kind == Kind::Control) {
    forceLocked(n);
    return message;
  }
  if (takeLocked(n)) return message;
  if (kind == Kind::Event) {
    ++dropped_;
    ++unreported_;
    return std::nullopt;
  }
  std::string error = ErrorMessage(answerId(message).value_or(0),
                                   Errorf("the answer did not fit the page's queue (%d bytes; the page is not keeping up)",
                                          static_cast<int64_t>(n)).Text());
  forceLocked(error.size());
  return error;
}

void PageOutbox::Taken(size_t bytes) {
  std::lock_guard lock(mu_);
  // Capped so that held_ cannot wrap, and the total gets back no more than this page had taken
  // from it.
  bytes = std::min(bytes, held_);
  held_ -= bytes;
  total_->Give(bytes);
}

std::optional<std::string> PageOutbox::DroppedNotice() {
  std::lock_guard lock(mu_);
  // Waiting for half the limit (16 MiB of the default 32) keeps a page that hovers near its bound
  // from getting a notice for every few drops.
  if (unreported_ == 0 || held_ > limit_ / 2) return std::nullopt;
  std::string notice = DroppedMessage("events", unreported_);
  // Only the unreported count starts again; dropped_ goes on as the running total.
  unreported_ = 0;
  forceLocked(notice.size());
  return notice;
}

int64_t PageOutbox::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

size_t PageOutbox::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

// The state shared by the Bridge and its threads. mu guards the queues, counters and flags; it is
// let go while a job, a subscriber or a reply runs, as these may block.
struct Bridge::Pool : std::enable_shared_from_this<Bridge::Pool> {
  struct Job {
    std::function<void()> run;
    size_t bytes = 0;
  };
  // The serial queue of one session: `jobs` wait behind the one running.
  struct Strand {
    std::deque<Job> jobs;
    size_t bytes = 0;
  };
  struct Waiting {
    PageEvent event;
    size_t bytes = 0;
  };

  std::shared_ptr<HeldBytes> held = std::make_shared<HeldBytes>();
  ThreadStarter startThread;
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable events;
  std::condition_variable finished;
  // Waiting for a worker: parallel calls, and one runner per session that
  // has calls to run.
  std::deque<Job> calls;
  // A key found here tells Dispatch that a runner for the session is already queued or at work, so
  // it must not queue a second one, which would break the order.
  std::unordered_map<std::string, Strand> strands;
  // Counts accepted calls until they end, including those waiting in strands and those running, so
  // it can be far larger than calls.size().
  size_t heldCalls = 0;
  std::deque<Waiting> pending;
  int64_t droppedEvents = 0;  // page events not taken, not yet reported
  Bridge::Reply dropNotice;   // to the page whose event was dropped last
  size_t workers = 0;
  // Workers inside the wait in worker(); wake compares this with the calls queued.
  size_t idle = 0;
  bool eventThread = false;
  bool stopping = false;
  uicontext::EventHub hub;

  // Called with mu held, so a custom starter must run f on another thread: worker and eventLoop
  // begin by locking mu. Threads are detached, which is why each one owns a reference to the pool.
  void start(std::function<void()> f) {
    if (startThread) {
      startThread(std::move(f));
    } else {
      std::thread(std::move(f)).detach();
    }
  }

  // Under mu: a worker for what waits, while the pool may grow. The reason
  // when a worker was needed and none could be started.
  std::optional<std::string> wake() {
    // Grows by one thread when the waiting workers cannot cover the queue: 2 idle and 3 queued
    // starts one. A worker that was notified but has not woken yet still counts as idle, but its
    // call is still in the queue as well, so the comparison holds. At kMaxWorkers the call just
    // waits.
    if (idle < calls.size() && workers < kMaxWorkers) {
      try {
        start([self = shared_from_this()] { worker(self); });
        // The new thread cannot get past mu until the caller lets go, so the count is up before
        // the worker could lower it. A failed start leaves it unchanged.
        ++workers;
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
    }
    work.notify_one();
    return std::nullopt;
  }

  // Under mu: the call has ended (run or failed).
  void ended(size_t bytes) {
    // Must run exactly once for an accepted call, with the same byte count that Dispatch took.
    --heldCalls;
    held->Give(bytes);
  }

  static void runJob(std::unique_lock<std::mutex>& lock, Job job) {
    lock.unlock();
    job.run();
    // Destroys what the closure captured while mu is still free, so freeing large arguments or a
    // transport's reply does not hold up the other threads.
    job = Job{};
    lock.lock();
  }

  // Runs the calls of one session one after another, then lets the strand go.
  static void drain(const std::shared_ptr<Pool>& self, const std::string& key) {
    std::unique_lock lock(self->mu);
    for (;;) {
      // Looked up again each round, because the map may have rehashed while mu was released for
      // the previous call.
      auto it = self->strands.find(key);
      if (it == self->strands.end()) return;
      if (it->second.jobs.empty()) {
        // The empty test and the erase happen under one lock, so a new call either joins the
        // strand before this or finds no strand and queues a new runner.
        self->strands.erase(it);
        return;
      }
      Job job = std::move(it->second.jobs.front());
      it->second.jobs.pop_front();
      // Strand bytes cover waiting calls only, so they drop before the run; the call's share of
      // the total budget is kept until ended().
      it->second.bytes -= job.bytes;
      const size_t bytes = job.bytes;
      runJob(lock, std::move(job));
      self->ended(bytes);
    }
  }

  static void worker(std::shared_ptr<Pool> self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      ++self->idle;
      self->work.wait(lock, [&] { return self->stopping || !self->calls.empty(); });
      --self->idle;
      // Reached with an empty queue only when stopping. Calls accepted before the stop are still
      // taken and run first.
      if (self->calls.empty()) break;
      Job job = std::move(self->calls.front());
      self->calls.pop_front();
      runJob(lock, std::move(job));
    }
    --self->workers;
    self->finished.notify_all();
  }

  static void eventLoop(std::shared_ptr<Pool> self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      self->events.wait(lock, [&] { return self->stopping || !self->pending.empty(); });
      // Unlike the workers, this thread leaves at once on stopping, and events still pending are
      // not delivered.
      if (self->stopping) break;
      Waiting w = std::move(self->pending.front());
      self->pending.pop_front();
      lock.unlock();
      self->hub.Deliver(w.event.name, w.event.items);
      w.event = PageEvent{};
      lock.lock();
      // Given back after delivery, so an event counts against the budget for as long as its
      // subscribers work on it.
      self->held->Give(w.bytes);
      // Waiting until the queue is empty gathers the drops of a burst into one notice.
      if (self->pending.empty()) self->reportDropped(lock);
    }
    self->eventThread = false;
    self->finished.notify_all();
  }

  // Under mu (released while the page is told): the page events dropped so far.
  void reportDropped(std::unique_lock<std::mutex>& lock) {
    if (droppedEvents == 0 || !dropNotice) return;
    // Count and reply are taken before the unlock, so events dropped while the notice is being
    // sent count towards the next one.
    const int64_t n = std::exchange(droppedEvents, 0);
    Bridge::Reply notice = std::move(dropNotice);
    // A moved-from std::function has an unspecified value, and the test above relies on a real
    // null.
    dropNotice = nullptr;
    lock.unlock();
    try {
      notice(DroppedMessage("pageEvents", n));
    } catch (...) {
    }
    lock.lock();
  }
};

Bridge::Bridge(std::shared_ptr<Backend> backend, ThreadStarter startThread)
    : backend_(std::move(backend)), pool_(std::make_shared<Pool>()) {
  pool_->startThread = std::move(startThread);
  // The three name lists are sorted and freed of duplicates; the lookups use binary_search, which
  // needs sorted input.
  methods_ = backend_->Methods();
  std::sort(methods_.begin(), methods_.end());
  methods_.erase(std::unique(methods_.begin(), methods_.end()), methods_.end());
  // Must come after methods_ is sorted, since IsPageMethod searches it. Ordered names the page may
  // not call are left out.
  for (auto& name : backend_->OrderedMethods())
    if (IsPageMethod(name)) ordered_.push_back(name);
  std::sort(ordered_.begin(), ordered_.end());
  ordered_.erase(std::unique(ordered_.begin(), ordered_.end()), ordered_.end());
  paced_ = backend_->PacedEvents();
  std::sort(paced_.begin(), paced_.end());
  paced_.erase(std::unique(paced_.begin(), paced_.end()), paced_.end());
}

// May block for Stop's default grace of 5 seconds while a call is still running.
Bridge::~Bridge() { Stop(); }

uicontext::EventHub& Bridge::Events() { return pool_->hub; }

std::shared_ptr<HeldBytes> Bridge::Held() const { return pool_->held; }

size_t Bridge::HeldCalls() const {
  std::lock_guard lock(pool_->mu);
  return pool_->heldCalls;
}

// One flag for the whole bridge: once a hello has carried acks it stays set, even if a later hello
// does not.
bool Bridge::PageAcknowledges() const { return pageAcks_.load(); }

bool Bridge::IsPageMethod(std::string_view method) const {
  return std::binary_search(methods_.begin(), methods_.end(), method);
}

bool Bridge::IsOrdered(std::string_view method) const {
  return std::binary_search(ordered_.begin(), ordered_.end(), method);
}

// Builds the job without the lock, checks the bounds under it, then queues the job for a worker.
// Refusals are answered on the caller's thread, so reply may run before this returns.
void Bridge::Dispatch(PageCall call, Reply reply, uint64_t page) {
  if (!IsPageMethod(call.method)) {
    reply(ErrorMessage(call.id, MethodNotAvailable(call.method)));
    return;
  }
  Trace("call " + call.method);
  // Copies, because `call` is moved into the job below while the error paths still need its id and
  // name.
  const int64_t id = call.id;
  const std::string method = call.method;
  auto answer = [reply, id](std::string_view text) {
    try {
      reply(ErrorMessage(id, text));
    } catch (...) {
    }
  };
  Pool::Job job;
  std::optional<std::string> key;
  try {
    // A call whose first argument is not a text fails on its arguments: it
    // needs no place in a session's order.
    if (IsOrdered(call.method) && !call.args.empty() && call.args[0].is_string()) key = call.args[0].get<std::string>();
    // Tiny messages count as 64 bytes, so that their bookkeeping weighs on the budget too.
    job.bytes = std::max(call.size, kMinMessageWeight);
    // The job owns the back end, the call and its own copy of reply, so it can finish after the
    // Bridge is gone.
    job.run = [backend = backend_, page, call = std::move(call), reply]() mutable {
      PageScope scope(page);
      std::string message;
      try {
        auto r = backend->Call(call.method, call.args);
        message = r ? ResultMessage(call.id, *r) : ErrorMessage(call.id, r.error().Text());
      } catch (const std::bad_alloc&) {
        message = ErrorMessage(call.id, Errorf("%s: out of memory", call.method).Text());
      } catch (const std::exception& e) {
        message = ErrorMessage(call.id, Errorf("%s failed: %s", call.method, e.what()).Text());
      } catch (...) {
        message = ErrorMessage(call.id, Errorf("%s failed", call.method).Text());
      }
      call = PageCall{};
      try {
        reply(std::move(message));
      } catch (...) {
      }
    };
  } catch (const std::exception&) {
    return answer(Errorf("%s: out of memory", method).Text());
  }

  std::unique_lock lock(pool_->mu);
  // Unlocks before answering, so that reply does not run under the pool's mutex.
  auto refuse = [&](std::string_view text) {
    lock.unlock();
    answer(text);
  };
  if (pool_->stopping) return refuse("the program is shutting down");
  Pool::Strand* strand = nullptr;
  if (key) {
    if (auto found = pool_->strands.find(*key); found != pool_->strands.end()) strand = &found->second;
  }
  if (pool_->heldCalls >= kMaxHeldCalls) return refuse("too many calls in progress");
  if (strand != nullptr &&
      (strand->jobs.size() >= kMaxQueuedSessionCalls || strand->bytes + job.bytes > kMaxQueuedSessionBytes))
    return refuse("too many calls in progress");
  // Take comes last because it is the only one of these checks that changes anything; a refusal at
  // any of them leaves nothing to undo.
  if (!pool_->held->Take(job.bytes)) return refuse("too many calls in progress");
  ++pool_->heldCalls;
  const size_t bytes = job.bytes;
  try {
    if (strand != nullptr) {
      // The session's runner is waiting or running: the call queues behind it.
      strand->jobs.push_back(std::move(job));
      strand->bytes += bytes;
      // No wake is needed, as the runner takes this call from the strand by itself.
      return;
    }
    if (!key) {
      // A worker counts the call as ended once it has run.
      job.run = [run = std::move(job.run), pool = pool_, bytes] {
        run();
        std::lock_guard l(pool->mu);
        pool->ended(bytes);
      };
      pool_->calls.push_back(std::move(job));
    } else {
      // The first call of an idle session: its runner waits for a worker like any call.
      Pool::Strand& s = pool_->strands[*key];
      s.jobs.push_back(std::move(job));
      s.bytes += bytes;
      Pool::Job runner;
      runner.run = [pool = pool_, k = *key] { Pool::drain(pool, k); };
      // The runner has no weight and is not in heldCalls; drain ends the real calls one by one.
      pool_->calls.push_back(std::move(runner));
    }
  } catch (const std::exception&) {
    pool_->ended(bytes);
    return refuse(Errorf("%s: out of memory", method).Text());
  }
  auto failed = pool_->wake();
  if (!failed) return;
  // No thread for it: the call (the last one queued) fails, the program goes on.
  Pool::Job last = std::move(pool_->calls.back());
  pool_->calls.pop_back();
  if (key) {
    auto it = pool_->strands.find(*key);
    // The strand was created just above and holds only this call. Moving it into `last` lets it be
    // destroyed after the unlock.
    last = std::move(it->second.jobs.front());
    pool_->strands.erase(it);
  }
  pool_->ended(bytes);
  lock.unlock();
  Trace("call-refused " + method);
  answer(Errorf("cannot start a worker for the call: %s", *failed).Text());
}

void Bridge::DeliverEvent(PageEvent event, Reply notice) {
  Trace("page-event " + event.name);
  const size_t bytes = std::max(event.size, kMinMessageWeight);
  std::unique_lock lock(pool_->mu);
  // Once stopping, events are ignored without being counted as dropped.
  if (pool_->stopping) return;
  auto drop = [&] {
    ++pool_->droppedEvents;
    if (notice) pool_->dropNotice = std::move(notice);
  };
  // The queue length is tested first, so a full queue takes no bytes that would have to be given
  // back.
  if (pool_->pending.size() >= kMaxQueuedEvents || !pool_->held->Take(bytes)) return drop();
  try {
    pool_->pending.push_back(Pool::Waiting{std::move(event), bytes});
  } catch (const std::exception&) {
    pool_->held->Give(bytes);
    return drop();
  }
  // The thread starts with the first event, and a later event tries again if that start failed.
  if (!pool_->eventThread) {
    try {
      pool_->start([pool = pool_] { Pool::eventLoop(pool); });
      pool_->eventThread = true;
    } catch (const std::exception&) {
      // No thread for the events: what waits is dropped and the page told now.
      for (auto& w : pool_->pending) pool_->held->Give(w.bytes);
      pool_->droppedEvents += static_cast<int64_t>(pool_->pending.size());
      pool_->pending.clear();
      if (notice) pool_->dropNotice = std::move(notice);
      pool_->reportDropped(lock);
      return;
    }
  }
  pool_->events.notify_one();
}

// An empty optional means the message has been dealt with. For a malformed call with a readable id
// the page gets its error through reply and the caller gets it as well, so the transport must not
// answer a second time.
Result<std::optional<PageMessage>> Bridge::Handle(std::string_view text, Reply reply, uint64_t page) {
  auto msg = ParsePageMessage(text);
  if (!msg) {
    // A call whose id we can still read gets its answer, so the page's promise ends.
    if (auto j = ParseJSON(text); j && j->is_object()) {
      if (auto id = readId(*j, "id"); id && j->contains("method")) reply(ErrorMessage(*id, msg.error().Text()));
    }
    return Fail(msg.error());
  }
  if (auto* call = std::get_if<PageCall>(&*msg)) {
    Dispatch(std::move(*call), std::move(reply), page);
    return std::optional<PageMessage>{};
  }
  if (auto* ev = std::get_if<PageEvent>(&*msg)) {
    DeliverEvent(std::move(*ev), std::move(reply));
    return std::optional<PageMessage>{};
  }
  if (auto* hello = std::get_if<PageHello>(&*msg)) {
    // Kept at once, before the page's next message is read.
    if (hello->acks) pageAcks_ = true;
    Trace(hello->acks ? "page-hello acks" : "page-hello");
    return std::optional<PageMessage>{};
  }
  return std::optional<PageMessage>{std::move(*msg)};
}

// Does not wait. Workers still run the calls already queued, while waiting page events stay
// undelivered.
void Bridge::Refuse() {
  std::lock_guard lock(pool_->mu);
  pool_->stopping = true;
  pool_->work.notify_all();
  pool_->events.notify_all();
}

void Bridge::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(pool_->mu);
  pool_->stopping = true;
  pool_->work.notify_all();
  pool_->events.notify_all();
  // The result is ignored on purpose: threads still busy after the grace keep the pool alive
  // through their own references. A repeated Stop returns at once when they are all done.
  pool_->finished.wait_for(lock, grace, [&] { return pool_->workers == 0 && !pool_->eventThread; });
}

// ---------------------------------------------------------------------------

void Trace(std::string_view fact) {
  // Set up once, on the first call, so changing the variable later has no effect. An unset or
  // empty variable or a failed open gives a negative value, which turns tracing off.
  static const int fd = [] {
    const char* path = std::getenv("TQ_DESKTOP_TRACE");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  if (fd < 0) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  // Milliseconds with the microseconds as a fraction: 1700000000123456 us is written as
  // 1700000000123.456.
  std::string line = fmt::format("{}.{:03d} {}\n", us / 1000, us % 1000, fact);
  static std::mutex mu;
  std::lock_guard lock(mu);
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
}

}  // namespace tq::desktop
