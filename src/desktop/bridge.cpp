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
    if (auto a = j.find("args"); a != j.end() && !a->is_null()) {
      if (!a->is_array()) return Fail("page message: \"args\" is not a list");
      call.args = *a;
    }
    return call;
  }
  if (j.contains("event")) {
    PageEvent ev;
    const Json& e = j["event"];
    if (!e.is_string() || e.get_ref<const std::string&>().empty()) return Fail("page message: \"event\" is not a name");
    ev.name = e.get<std::string>();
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
  if (auto l = j.find("loaded"); l != j.end() && l->is_boolean() && l->get<bool>()) return PageLoaded{};
  return Fail("page message: neither a call, an event nor an answer");
}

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
  explicit PageScope(uint64_t page) : saved(tCurrentPage) { tCurrentPage = page; }
  ~PageScope() { tCurrentPage = saved; }
  uint64_t saved;
};

}  // namespace

uint64_t CurrentPage() { return tCurrentPage; }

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

  std::mutex mu;
  std::condition_variable work;
  std::condition_variable events;
  std::condition_variable finished;
  // Waiting for a worker: parallel calls, and one runner per session that
  // has calls to run.
  std::deque<Job> calls;
  size_t callBytes = 0;
  std::unordered_map<std::string, Strand> strands;
  std::deque<PageEvent> pending;
  size_t workers = 0;
  size_t idle = 0;
  bool eventThread = false;
  bool stopping = false;
  uicontext::EventHub hub;

  // Under mu: a worker for what waits, while the pool may grow.
  void wake() {
    if (idle < calls.size() && workers < kMaxWorkers) {
      ++workers;
      std::thread(worker, shared_from_this()).detach();
    }
    work.notify_one();
  }

  // Runs the calls of one session one after another, then lets the strand go.
  static void drain(const std::shared_ptr<Pool>& self, const std::string& key) {
    std::unique_lock lock(self->mu);
    for (;;) {
      auto it = self->strands.find(key);
      if (it == self->strands.end()) return;
      if (it->second.jobs.empty()) {
        self->strands.erase(it);
        return;
      }
      Job job = std::move(it->second.jobs.front());
      it->second.jobs.pop_front();
      it->second.bytes -= job.bytes;
      lock.unlock();
      job.run();
      job.run = nullptr;
      lock.lock();
    }
  }

  static void worker(std::shared_ptr<Pool> self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      ++self->idle;
      self->work.wait(lock, [&] { return self->stopping || !self->calls.empty(); });
      --self->idle;
      if (self->calls.empty()) break;
      Job job = std::move(self->calls.front());
      self->calls.pop_front();
      self->callBytes -= job.bytes;
      lock.unlock();
      job.run();
      job.run = nullptr;
      lock.lock();
    }
    --self->workers;
    self->finished.notify_all();
  }

  static void eventLoop(std::shared_ptr<Pool> self) {
    std::unique_lock lock(self->mu);
    for (;;) {
      self->events.wait(lock, [&] { return self->stopping || !self->pending.empty(); });
      if (self->stopping) break;
      PageEvent ev = std::move(self->pending.front());
      self->pending.pop_front();
      lock.unlock();
      self->hub.Deliver(ev.name, ev.items);
      lock.lock();
    }
    self->eventThread = false;
    self->finished.notify_all();
  }
};

Bridge::Bridge(std::shared_ptr<Backend> backend) : backend_(std::move(backend)), pool_(std::make_shared<Pool>()) {
  methods_ = backend_->Methods();
  std::sort(methods_.begin(), methods_.end());
  methods_.erase(std::unique(methods_.begin(), methods_.end()), methods_.end());
  for (auto& name : backend_->OrderedMethods())
    if (IsPageMethod(name)) ordered_.push_back(name);
  std::sort(ordered_.begin(), ordered_.end());
  ordered_.erase(std::unique(ordered_.begin(), ordered_.end()), ordered_.end());
}

Bridge::~Bridge() { Stop(); }

uicontext::EventHub& Bridge::Events() { return pool_->hub; }

bool Bridge::IsPageMethod(std::string_view method) const {
  return std::binary_search(methods_.begin(), methods_.end(), method);
}

bool Bridge::IsOrdered(std::string_view method) const {
  return std::binary_search(ordered_.begin(), ordered_.end(), method);
}

void Bridge::Dispatch(PageCall call, Reply reply, uint64_t page) {
  if (!IsPageMethod(call.method)) {
    reply(ErrorMessage(call.id, MethodNotAvailable(call.method)));
    return;
  }
  Trace("call " + call.method);
  // A call whose first argument is not a text fails on its arguments: it
  // needs no place in a session's order.
  std::optional<std::string> key;
  if (IsOrdered(call.method) && !call.args.empty() && call.args[0].is_string()) key = call.args[0].get<std::string>();
  const int64_t id = call.id;
  const size_t bytes = std::max<size_t>(call.size, 64);
  auto backend = backend_;
  auto run = [backend, page, call = std::move(call), reply]() mutable {
    PageScope scope(page);
    std::string message;
    try {
      auto r = backend->Call(call.method, call.args);
      message = r ? ResultMessage(call.id, *r) : ErrorMessage(call.id, r.error().Text());
    } catch (const std::exception& e) {
      message = ErrorMessage(call.id, Errorf("%s failed: %s", call.method, e.what()).Text());
    } catch (...) {
      message = ErrorMessage(call.id, Errorf("%s failed", call.method).Text());
    }
    try {
      reply(std::move(message));
    } catch (...) {
    }
  };
  std::unique_lock lock(pool_->mu);
  auto refuse = [&](std::string_view text) {
    lock.unlock();
    reply(ErrorMessage(id, text));
  };
  if (pool_->stopping) return refuse("the program is shutting down");
  if (!key) {
    if (pool_->calls.size() >= kMaxQueuedCalls || pool_->callBytes + bytes > kMaxQueuedCallBytes)
      return refuse("too many calls in progress");
    pool_->calls.push_back(Pool::Job{std::move(run), bytes});
    pool_->callBytes += bytes;
    pool_->wake();
    return;
  }
  auto found = pool_->strands.find(*key);
  if (found != pool_->strands.end()) {
    // The session's runner is waiting or running: the call queues behind it.
    Pool::Strand& strand = found->second;
    if (strand.jobs.size() >= kMaxQueuedSessionCalls || strand.bytes + bytes > kMaxQueuedSessionBytes)
      return refuse("too many calls in progress");
    strand.jobs.push_back(Pool::Job{std::move(run), bytes});
    strand.bytes += bytes;
    return;
  }
  // The first call of an idle session: its runner waits for a worker like any call.
  if (pool_->calls.size() >= kMaxQueuedCalls || pool_->callBytes + bytes > kMaxQueuedCallBytes)
    return refuse("too many calls in progress");
  Pool::Strand& strand = pool_->strands[*key];
  strand.jobs.push_back(Pool::Job{std::move(run), bytes});
  strand.bytes += bytes;
  pool_->calls.push_back(Pool::Job{[pool = pool_, k = *key] { Pool::drain(pool, k); }, bytes});
  pool_->callBytes += bytes;
  pool_->wake();
}

void Bridge::DeliverEvent(PageEvent event) {
  Trace("page-event " + event.name);
  std::lock_guard lock(pool_->mu);
  if (pool_->stopping || pool_->pending.size() >= kMaxQueuedEvents) return;
  pool_->pending.push_back(std::move(event));
  if (!pool_->eventThread) {
    pool_->eventThread = true;
    std::thread(Pool::eventLoop, pool_).detach();
  }
  pool_->events.notify_one();
}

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
    DeliverEvent(std::move(*ev));
    return std::optional<PageMessage>{};
  }
  return std::optional<PageMessage>{std::move(*msg)};
}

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
  pool_->finished.wait_for(lock, grace, [&] { return pool_->workers == 0 && !pool_->eventThread; });
}

// ---------------------------------------------------------------------------

void Trace(std::string_view fact) {
  static const int fd = [] {
    const char* path = std::getenv("TQ_DESKTOP_TRACE");
    if (path == nullptr || *path == '\0') return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }();
  if (fd < 0) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  std::string line = fmt::format("{}.{:03d} {}\n", us / 1000, us % 1000, fact);
  static std::mutex mu;
  std::lock_guard lock(mu);
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
}

void Log(std::string_view text) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = fmt::format("{} {}\n", stamp, text);
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

}  // namespace tq::desktop
