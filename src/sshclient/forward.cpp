#include "sshclient/forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <optional>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/thread.hpp"
#include "net/admission.hpp"
#include "net/dial.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::sshclient {

// One running forward. The listener is a local socket (local forwards) or
// the server-side listening address (remote forwards).
class ActiveForward : public std::enable_shared_from_this<ActiveForward> {
 public:
  models::PortForward Rule;
  int listenFd = -1;         // local forwards
  int remoteBoundPort = 0;   // remote forwards: the port the server listens on
  std::string remoteAddress;
  std::shared_ptr<Connection> conn;

  // Every carried connection still open: a duplicate of its socket, through
  // which shutdown reaches a relay the connection's thread owns.
  std::mutex mu;
  std::map<uint64_t, int> conns;
  uint64_t nextConn = 0;
  bool stopping = false;

  // Local forwards: accepted connections waiting for a channel (the table
  // owns their sockets), the threads that open the channels, and how many
  // connections those threads hold between the table and their channel.
  net::Unproved<int> waiting{kMaxWaitingForChannel};
  std::condition_variable work;
  std::vector<std::thread> openers;
  size_t idleOpeners = 0;
  size_t opening = 0;

  std::thread acceptLoop;
  std::atomic<bool> done{false};
  // Ends the dials of carried connections when the forward stops.
  std::stop_source stop;
  // One handler thread per carried connection while it is being set up;
  // finished ones are joined by the next accept and by shutdown.
  std::map<uint64_t, std::thread> handlers;
  std::vector<uint64_t> finishedHandlers;
  uint64_t nextHandler = 0;

  ~ActiveForward() {
    for (auto& [key, t] : handlers) JoinOrDetach(t);
    for (auto& t : openers) JoinOrDetach(t);
    JoinOrDetach(acceptLoop);
  }

  // Under mu: connections held in all.
  size_t HeldLocked() const { return conns.size() + waiting.Size() + opening; }

  // Under mu: closes one carried connection over which nothing has passed
  // yet (oldest first); false when there is none.
  bool DropIdleCarriedLocked() {
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (it->second < 0 || !net::CarriedNothing(it->second)) continue;
      ::shutdown(it->second, SHUT_RDWR);  // ends its relay, which closes the rest
      ::close(it->second);
      conns.erase(it);
      return true;
    }
    return false;
  }
  // Under mu: closes one waiting connection; false when there is none.
  bool DropWaitingLocked() {
    auto fd = waiting.Evict();
    if (!fd) return false;
    ::close(*fd);
    return true;
  }

  // Takes an accepted connection in (the forward owns it from here on).
  void Admit(int fd) {
    std::unique_lock lk(mu);
    if (stopping) {
      ::close(fd);
      return;
    }
    if (HeldLocked() >= kMaxForwardConnections && !DropIdleCarriedLocked() && !DropWaitingLocked()) {
      ::close(fd);  // every one held is in use: the newcomer waits its turn elsewhere
      return;
    }
    while (waiting.Full() && DropWaitingLocked()) {
    }
    waiting.Add(fd, fd);
    if (idleOpeners == 0 && openers.size() < kChannelOpeners) {
      std::weak_ptr<ActiveForward> weak = weak_from_this();
      openers.emplace_back([weak] {
        if (auto self = weak.lock()) self->OpenChannels();
      });
    } else {
      work.notify_one();
    }
  }

  // An opener thread: the oldest waiting connection gets its channel.
  void OpenChannels() {
    std::unique_lock lk(mu);
    for (;;) {
      ++idleOpeners;
      work.wait(lk, [&] { return stopping || waiting.Size() > 0; });
      --idleOpeners;
      if (stopping) return;
      auto next = waiting.PopOldest();
      if (!next) continue;
      int fd = next->second;
      if (Clock::now() - next->first > kChannelDeadline) {
        ::close(fd);
        continue;
      }
      ++opening;
      lk.unlock();
      auto ch = conn->OpenDirectTCPIP(Rule.DestHost, int(Rule.DestPort), "127.0.0.1", 0, kChannelDeadline);
      if (!ch) {
        ::close(fd);
        lk.lock();
        --opening;
        continue;
      }
      uint64_t key = Track(fd);
      lk.lock();
      --opening;
      lk.unlock();
      if (key == UINT64_MAX) {
        ::close(fd);
        lk.lock();
        return;
      }
      std::weak_ptr<ActiveForward> weak = weak_from_this();
      auto st = (*ch)->Bridge(fd, [weak, key] {
        if (auto g = weak.lock()) g->Untrack(key);
      });
      if (!st) Untrack(key);
      lk.lock();
    }
  }

  // Out of descriptors: frees one of ours if it can.
  bool FreeOne() {
    std::lock_guard lk(mu);
    return DropWaitingLocked() || DropIdleCarriedLocked();
  }
  // Waits a moment, or less when the forward stops.
  void Backoff() {
    std::unique_lock lk(mu);
    work.wait_for(lk, net::kAcceptBackoff, [&] { return stopping; });
  }

  // Starts fn on a handler thread of this forward; false once stopping.
  template <class F>
  bool Spawn(F&& fn) {
    std::vector<std::thread> reap = TakeFinished();
    for (auto& t : reap) JoinOrDetach(t);
    std::lock_guard lk(mu);
    if (stopping) return false;
    uint64_t key = nextHandler++;
    std::weak_ptr<ActiveForward> weak = weak_from_this();
    handlers.emplace(key, std::thread([weak, key, fn = std::forward<F>(fn)]() mutable {
      fn();
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->mu);
        self->finishedHandlers.push_back(key);
      }
    }));
    return true;
  }
  std::vector<std::thread> TakeFinished() {
    std::vector<std::thread> out;
    std::lock_guard lk(mu);
    for (uint64_t key : finishedHandlers) {
      auto it = handlers.find(key);
      if (it == handlers.end()) continue;
      out.push_back(std::move(it->second));
      handlers.erase(it);
    }
    finishedHandlers.clear();
    return out;
  }

  uint64_t Track(int fd) {
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::lock_guard lk(mu);
    if (stopping) {
      if (dup >= 0) ::close(dup);
      return UINT64_MAX;
    }
    uint64_t key = nextConn++;
    conns[key] = dup;
    return key;
  }
  void Untrack(uint64_t key) {
    int dup = -1;
    {
      std::lock_guard lk(mu);
      auto it = conns.find(key);
      if (it == conns.end()) return;
      dup = it->second;
      conns.erase(it);
    }
    if (dup >= 0) ::close(dup);
  }

  Status shutdown() {
    Status result = Ok();
    stop.request_stop();
    if (listenFd >= 0) {
      ::shutdown(listenFd, SHUT_RDWR);  // wakes the accept loop
    } else if (conn && conn->IsAlive()) {
      // Bounded: a server that does not answer must not hold up a close.
      result = conn->CancelForward(remoteAddress, remoteBoundPort, kCancelForwardTimeout);
    }
    std::map<uint64_t, int> taken;
    std::map<uint64_t, std::thread> running;
    std::vector<std::thread> openerThreads;
    std::list<int> unopened;
    {
      std::lock_guard lk(mu);
      stopping = true;
      taken.swap(conns);
      running.swap(handlers);
      openerThreads.swap(openers);
      unopened = waiting.TakeAll();
      finishedHandlers.clear();
    }
    work.notify_all();
    for (int fd : unopened) ::close(fd);
    for (auto& [key, fd] : taken) {
      if (fd < 0) continue;
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    // A handler waits at most for its channel open or its dial, both
    // bounded, and both end at once when the connection closes.
    for (auto& [key, t] : running) JoinOrDetach(t);
    for (auto& t : openerThreads) JoinOrDetach(t);
    JoinOrDetach(acceptLoop);  // detaches when the loop itself is ending
    if (listenFd >= 0) {
      if (::close(listenFd) != 0 && result) result = Fail(ErrnoText(errno));
      listenFd = -1;
    }
    return result;
  }
};

namespace {

// Tries each address of host:port with `use` (bind+listen or connect) until
// one works; the socket it returns is the caller's.
template <class Use>
Result<int> EachAddress(const std::string& host, int64_t port, int flags, Use&& use) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Fail(Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  Error last("no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Error(ErrnoText(errno));
      continue;
    }
    if (auto err = use(fd, ai); !err) {
      ::freeaddrinfo(res);
      return fd;
    } else {
      last = *err;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Fail(last);
}

// Opens a listening TCP socket at host:port.
Result<int> Listen(const std::string& host, int64_t port) {
  return EachAddress(host, port, AI_PASSIVE, [](int fd, addrinfo* ai) -> std::optional<Error> {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) return std::nullopt;
    return Error(Sprintf("bind: %s", ErrnoText(errno)));
  });
}

}  // namespace

std::shared_ptr<ForwardManager> ForwardManager::NewForwardManager(std::shared_ptr<Connection> client) {
  return std::shared_ptr<ForwardManager>(new ForwardManager(std::move(client)));
}

ForwardManager::~ForwardManager() { Shutdown(); }

Status ForwardManager::StartForward(const models::PortForward& rule) {
  {
    std::lock_guard lk(mu_);
    if (forwards_.count(rule.ID) ||
        std::find(starting_.begin(), starting_.end(), rule.ID) != starting_.end())
      return Failf("forward %q is already active", rule.ID);
    if (rule.Direction != "local" && rule.Direction != "remote")
      return Failf("unsupported forward direction %q", rule.Direction);
    starting_.push_back(rule.ID);
  }
  Status s = rule.Direction == "local" ? startLocalForward(rule) : startRemoteForward(rule);
  std::lock_guard lk(mu_);
  starting_.erase(std::find(starting_.begin(), starting_.end(), rule.ID));
  return s;
}

Status ForwardManager::startLocalForward(const models::PortForward& rule) {
  std::string bindHost = rule.BindHost.empty() ? "127.0.0.1" : rule.BindHost;
  std::string bindAddr = JoinHostPort(bindHost, rule.BindPort);
  auto fd = Listen(bindHost, rule.BindPort);
  if (!fd) return Failf("local forward: listen on %s failed: %w", bindAddr, fd.error());

  auto fwd = std::make_shared<ActiveForward>();
  fwd->Rule = rule;
  fwd->listenFd = *fd;
  fwd->conn = client_;
  std::weak_ptr<ForwardManager> weakSelf = weak_from_this();
  fwd->acceptLoop = std::thread([fwd, weakSelf, listenFd = *fd] {
    while (true) {
      int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (net::OutOfDescriptors(errno)) {
          if (!fwd->FreeOne()) fwd->Backoff();
          std::lock_guard lk(fwd->mu);
          if (fwd->stopping) break;
          continue;
        }
        break;  // the listener was shut down
      }
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      fwd->Admit(c);
    }
    fwd->done = true;
    bool stopping;
    {
      std::lock_guard lk(fwd->mu);
      stopping = fwd->stopping;
    }
    if (!stopping) {
      if (auto self = weakSelf.lock()) self->listenerEnded(fwd);
    }
  });
  return Register(fwd);
}

Status ForwardManager::Register(const std::shared_ptr<ActiveForward>& fwd) {
  // Only a fully built forward enters the table, so a concurrent stop finds
  // it whole; after Shutdown nothing new enters.
  {
    std::lock_guard lk(mu_);
    if (!stopped_) {
      forwards_[fwd->Rule.ID] = fwd;
      return Ok();
    }
  }
  (void)fwd->shutdown();
  return Fail("connection closed");
}

void ForwardManager::listenerEnded(const std::shared_ptr<ActiveForward>& fwd) {
  {
    std::lock_guard lk(mu_);
    auto it = forwards_.find(fwd->Rule.ID);
    if (it == forwards_.end() || it->second != fwd) return;
    forwards_.erase(it);
  }
  fwd->shutdown();
}

Status ForwardManager::startRemoteForward(const models::PortForward& rule) {
  std::string bindHost = rule.BindHost.empty() ? "0.0.0.0" : rule.BindHost;
  std::string bindAddr = JoinHostPort(bindHost, rule.BindPort);
  {
    std::lock_guard lk(mu_);
    if (!handlerInstalled_) {
      handlerInstalled_ = true;
      std::weak_ptr<ForwardManager> weakSelf = weak_from_this();
      client_->SetForwardedChannelHandler([weakSelf](std::unique_ptr<Channel> ch, ForwardedChannelInfo info) {
        if (auto self = weakSelf.lock()) self->onForwardedChannel(std::move(ch), info);
      });
    }
  }
  auto bound = client_->ListenForward(bindHost, int(rule.BindPort));
  if (!bound) return Failf("remote forward: server listen on %s failed: %w", bindAddr, bound.error());
  auto fwd = std::make_shared<ActiveForward>();
  fwd->Rule = rule;
  fwd->remoteAddress = bindHost;
  fwd->remoteBoundPort = rule.BindPort != 0 ? int(rule.BindPort) : *bound;
  fwd->conn = client_;
  return Register(fwd);
}

void ForwardManager::onForwardedChannel(std::unique_ptr<Channel> ch, ForwardedChannelInfo info) {
  std::shared_ptr<ActiveForward> fwd;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, f] : forwards_) {
      if (f->listenFd < 0 && f->remoteBoundPort == info.destPort) {
        fwd = f;
        break;
      }
    }
  }
  if (!fwd) return;  // dropping the handle refuses the channel
  // Dial on a task of its own: the callback thread serves every channel.
  // The dial is bounded and ends when the forward stops.
  std::shared_ptr<Channel> shared(std::move(ch));
  std::weak_ptr<ActiveForward> weakFwd = fwd;
  std::stop_token stop = fwd->stop.get_token();
  bool spawned = fwd->Spawn([weakFwd, shared, stop] {
    auto f = weakFwd.lock();
    if (!f) return;
    auto fd = net::DialTCP(f->Rule.DestHost, f->Rule.DestPort, net::Clock::now() + kForwardDialTimeout, stop);
    if (!fd) {
      shared->Close();
      return;
    }
    int raw = fd->Get();
    uint64_t key = f->Track(raw);
    if (key == UINT64_MAX) {
      shared->Close();
      return;
    }
    auto st = shared->Bridge(fd->Release(), [weakFwd, key] {
      if (auto g = weakFwd.lock()) g->Untrack(key);
    });
    if (!st) f->Untrack(key);
  });
  if (!spawned) shared->Close();
}

Status ForwardManager::StopForward(const std::string& id) {
  std::shared_ptr<ActiveForward> fwd;
  {
    std::lock_guard lk(mu_);
    auto it = forwards_.find(id);
    if (it == forwards_.end()) return Failf("forward %q not found", id);
    fwd = it->second;
    forwards_.erase(it);
  }
  return fwd->shutdown();
}

void ForwardManager::StopAll() {
  std::map<std::string, std::shared_ptr<ActiveForward>> taken;
  {
    std::lock_guard lk(mu_);
    taken.swap(forwards_);
  }
  for (auto& [id, f] : taken) f->shutdown();
}

void ForwardManager::Shutdown() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  StopAll();
}

std::vector<models::PortForward> ForwardManager::ActiveForwards() const {
  std::lock_guard lk(mu_);
  std::vector<models::PortForward> out;
  for (auto& [id, f] : forwards_) out.push_back(f->Rule);
  return out;
}

}  // namespace tq::sshclient
