/*
 * Runs one SSH connection from dialing to teardown. A connect dials the target directly or through
 * a chain of hops, opens a session channel and publishes the result under mu_, where two reader
 * threads and an optional keepalive thread pick it up. Calls such as Write and Ping copy a shared
 * pointer under mu_ and do their blocking work without it. Teardown moves the shared state out
 * under the same lock, then closes it in order. Close during a connect only signals a stop, and
 * the connecting thread undoes its own work. A generation number keeps threads of an old
 * connection from closing a newer one.
 */
#include "sshclient/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "net/dial.hpp"
#include "sshclient/dial.hpp"
#include "sshclient/handshake.hpp"
#include "terminalenv/terminalenv.hpp"

namespace tq::sshclient {

namespace {

// Bytes per read for both the interactive streams and RunCommand.
constexpr size_t kReadBuffer = 32768;

// Port 0 in a profile means unset and becomes 22, so host "example" with port 0 is dialed on port
// 22.
std::string TargetAddress(const models::Profile& p) { return JoinHostPort(p.Host, p.Port == 0 ? 22 : p.Port); }

// Zero means unset and gives 30 seconds. The value is in seconds and converts to milliseconds on
// return, so 5 becomes 5000 ms.
std::chrono::milliseconds ConnectTimeout(const models::Profile& p) {
  return std::chrono::seconds(p.ConnectTimeout == 0 ? 30 : p.ConnectTimeout);
}

// Closes from last to first, since each later hop runs through the one before it. The list ends up
// empty, so a second call on it does nothing, which lets a caller repeat the cleanup after a
// failed connectViaJumpHosts.
void CloseAll(std::vector<std::shared_ptr<Connection>>& hops) {
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) (*it)->Close();
  hops.clear();
}

// A socketpair whose first end is bridged to `ch`; the second end is the
// transport of the next handshake.
Result<int> BridgeChannel(std::unique_ptr<Channel> ch) {
  // Close-on-exec keeps both ends from leaking into programs this process starts.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail("socketpair failed");
  auto b = ch->Bridge(sv[0]);
  if (!b) {
    ::close(sv[1]);
    return std::unexpected(b.error());
  }
  // The caller now owns this descriptor and uses it like a connected TCP socket.
  return sv[1];
}

}  // namespace

// One connect attempt: its stop token, and every connection it has started
// so far, which a stop request closes at once (that wakes their waits).
struct Client::Attempt {
  net::Lifecycle::Attempt life;
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> started;
  bool stopped = false;
  // Declared last so that it is destroyed first. Its destructor waits for a callback running on
  // another thread, so that callback never touches a destroyed mutex or list.
  std::optional<std::stop_callback<std::function<void()>>> onStop;

  // Call this only after life is set, since it registers on life.stop. If a stop was already
  // requested, the callback runs at once on the calling thread.
  void Watch() {
    onStop.emplace(life.stop, std::function<void()>([this] {
                     std::vector<std::shared_ptr<Connection>> conns;
                     {
                       std::lock_guard lk(mu);
                       stopped = true;
                       conns = started;
                     }
                     // Works on a copy so that mu is not held while the connections are told to
                     // close.
                     for (auto& c : conns) c->CloseAsync();
                   }));
  }
  // The push and the read of stopped share one lock. Either the stop callback finds the connection
  // in the list, or this call sees the flag and closes it, so a connection that arrives during a
  // stop is not missed.
  void Add(const std::shared_ptr<Connection>& c) {
    bool stop;
    {
      std::lock_guard lk(mu);
      started.push_back(c);
      stop = stopped;
    }
    if (stop) c->CloseAsync();
  }
  bool Stopped() const { return life.stop.stop_requested(); }
};

// What the threads of one live connection share.
struct Client::Live {
  uint64_t generation = 0;
  // Set by closeConnection under mu_; the readers and the keepalive thread poll it to know when to
  // end.
  std::atomic<bool> cancelled{false};
  // Starts at 2 for the standard output and standard error readers. The one that brings it to 0
  // closes the connection, so the stream that ends first does not cut off the other.
  std::atomic<int> readersLeft{2};
};

std::shared_ptr<Client> Client::NewClient(models::Profile profile) {
  return std::shared_ptr<Client>(new Client(std::move(profile)));
}

Client::Client(models::Profile profile) : config_(std::move(profile)) {}

// Close returns early when nothing is connected, so leftover threads and hops are dealt with here
// as well. A std::thread destroyed while still joinable would terminate the process.
Client::~Client() {
  (void)Close();
  JoinThreads();
  std::vector<std::shared_ptr<Connection>> hops;
  {
    std::lock_guard lk(mu_);
    hops.swap(hops_);
  }
  CloseAll(hops);
}

// Takes the list under mu_ so that two callers cannot join the same thread, then joins without the
// lock because those threads need mu_ to finish.
void Client::JoinThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    // A reader that closes the connection, or a callback that calls Close, arrives here on one of
    // the client's own threads. A thread cannot join itself, so it is detached and ends after it
    // returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// Handlers are copied under mu_ just before they are called, so a replacement takes effect from
// the next batch, error or close.
void Client::SetCallbacks(std::function<void(std::vector<uint8_t>)> onData, std::function<void(const Error&)> onError,
                          std::function<void()> onClose) {
  std::lock_guard lk(mu_);
  onData_ = std::move(onData);
  onError_ = std::move(onError);
  onClose_ = std::move(onClose);
}

// A hook serves one connection: closeConnection moves the list out when it tears down a live
// connection. A hook added while disconnected waits for the next such close.
void Client::AddCloseHook(std::function<void()> hook) {
  std::lock_guard lk(mu_);
  closeHooks_.push_back(std::move(hook));
}

Status Client::Connect(SecretGetter, SecretGetter) {
  return Fail("sshclient: host key callback is required; use ConnectWithHostKeyCallback");
}

Status Client::ConnectWithHostKeyCallback(HostKeyCallbackFunc hostKeyCallback, SecretGetter password,
                                          SecretGetter passphrase) {
  return connectInternal(hostKeyCallback, password, passphrase);
}

// Needs a non-empty JumpHosts list. With hops A and B and target T, it dials A over TCP, reaches B
// through a channel on A and T through a channel on B. Started hops go into the caller's list,
// while the target's connection is only returned.
Result<std::shared_ptr<Connection>> Client::connectViaJumpHosts(const ClientConfig& cfg,
                                                                const SecretGetter& passphrase,
                                                                const models::SSHConfig& block, Attempt& attempt,
                                                                std::vector<std::shared_ptr<Connection>>& hops) {
  const auto& list = *block.JumpHosts;
  for (size_t i = 0; i < list.size(); i++) {
    const auto& hop = list[i];
    int64_t port = hop.Port == 0 ? 22 : hop.Port;
    std::string addr = JoinHostPort(hop.Host, port);
    // A hop shares the target's host key callback, timeout and stop token, but not its auth
    // methods. Its only method is its own private key, if a path is set.
    ClientConfig hc;
    hc.user = hop.Username;
    hc.hostKeyCallback = cfg.hostKeyCallback;
    hc.timeout = cfg.timeout;
    hc.stop = cfg.stop;
    if (!hop.PrivateKeyPath.empty()) {
      auto key = parsePrivateKey(hop.PrivateKeyPath, passphrase);
      if (!key) {
        CloseAll(hops);
        return Failf("jump host %d private key error: %w", static_cast<int64_t>(i), key.error());
      }
      AuthMethod m;
      m.kind = AuthMethod::Kind::PublicKey;
      m.key = *key;
      hc.auth.push_back(std::move(m));
    }
    // Result has to start with some value; both branches below overwrite this one.
    Result<ssh_session> session = Fail("unreachable");
    if (i == 0) {
      // Failures in this branch return without closing hops, because the list is still empty at
      // the first hop.
      auto fd = DialTCP(addr, cfg.timeout, cfg.stop);
      if (!fd) return Failf("failed to connect to jump host %d (%s): %w", static_cast<int64_t>(i), addr, fd.error());
      std::string remote = PeerAddress(*fd);
      session = ClientHandshake(*fd, addr, remote, hc);
      if (!session)
        return Failf("failed to connect to jump host %d (%s): %w", static_cast<int64_t>(i), addr, session.error());
    } else {
      // This call takes no stop token. A stop reaches it by closing the previous hop's connection,
      // which was registered with the attempt.
      auto ch = hops.back()->OpenDirectTCPIP(hop.Host, static_cast<int>(port), "127.0.0.1", 0, cfg.timeout);
      if (!ch) {
        CloseAll(hops);
        return Failf("failed to dial through jump host %d (%s): %w", static_cast<int64_t>(i), addr, ch.error());
      }
      auto fd = BridgeChannel(std::move(*ch));
      if (!fd) {
        CloseAll(hops);
        return Failf("failed to dial through jump host %d (%s): %w", static_cast<int64_t>(i), addr, fd.error());
      }
      // The local socketpair has no useful peer address, so the hop's own address is passed as the
      // remote one too.
      session = ClientHandshake(*fd, addr, addr, hc);
      if (!session) {
        CloseAll(hops);
        return Failf("failed to establish SSH through jump host %d: %w", static_cast<int64_t>(i), session.error());
      }
    }
    auto conn = Connection::Start(*session, ssh_get_fd(*session));
    if (!conn) {
      CloseAll(hops);
      return Failf("failed to establish SSH through jump host %d: %w", static_cast<int64_t>(i), conn.error());
    }
    // The hop must be in both lists before the next round: that round dials through hops.back(),
    // and the attempt needs it to cancel the dial.
    hops.push_back(*conn);
    attempt.Add(*conn);
  }
  // The last hop now carries the channel to the target, and this handshake uses cfg, which holds
  // the target's user and auth methods.
  std::string target = TargetAddress(config_);
  auto ch = hops.back()->OpenDirectTCPIP(config_.Host, static_cast<int>(config_.Port == 0 ? 22 : config_.Port),
                                         "127.0.0.1", 0, cfg.timeout);
  if (!ch) {
    CloseAll(hops);
    return Failf("failed to dial target %s through jump hosts: %w", target, ch.error());
  }
  auto fd = BridgeChannel(std::move(*ch));
  if (!fd) {
    CloseAll(hops);
    return Failf("failed to dial target %s through jump hosts: %w", target, fd.error());
  }
  auto session = ClientHandshake(*fd, target, target, cfg);
  if (!session) {
    CloseAll(hops);
    return Failf("failed to establish SSH to target %s: %w", target, session.error());
  }
  auto conn = Connection::Start(*session, ssh_get_fd(*session));
  if (!conn) {
    CloseAll(hops);
    return Failf("failed to establish SSH to target %s: %w", target, conn.error());
  }
  return *conn;
}

// Asks the server first, then connects to the local agent. The caller treats an error as a report
// only, so the session goes on without forwarding.
Status Client::requestAgentForwarding(const std::shared_ptr<Connection>& conn, Channel& session) {
  if (auto r = session.RequestAgentForwarding(); !r) return Failf("requesting agent forwarding: %w", r.error());
  auto agent = connectAgent();
  if (!agent) return std::unexpected(agent.error());
  // The path is copied into the handler, so channels opened later do not depend on the environment
  // at that time.
  std::string path = std::getenv("SSH_AUTH_SOCK") != nullptr ? std::getenv("SSH_AUTH_SOCK") : "";
  {
    std::lock_guard lk(mu_);
    // Kept so that closeConnection can close it with the rest of the connection.
    forwardAgent_ = *agent;
  }
  // Each forwarded agent channel is relayed to a connection of its own, so
  // the requests of parallel channels never interleave on one socket.
  conn->SetAgentChannelHandler([path](std::unique_ptr<Channel> ch) {
    auto fd = DialAgentSocket(path);
    if (!fd) {
      ch->Close();
      return;
    }
    (void)ch->Bridge(*fd);
  });
  return Ok();
}

Status Client::connectInternal(const HostKeyCallbackFunc& hostKeyCallback, const SecretGetter& password,
                               const SecretGetter& passphrase) {
  Attempt attempt;
  {
    // Every use of life_ in this file happens with mu_ held, so begin, commit, abandon and close
    // cannot overlap.
    std::lock_guard lk(mu_);
    auto a = life_.Begin();
    if (!a) return std::unexpected(a.error());
    attempt.life = std::move(*a);
  }
  attempt.Watch();
  // Every failure below ends the attempt; a stop request turns any failure
  // into "operation was canceled" (the cause of whatever step it broke).
  auto abandon = [&] {
    std::lock_guard lk(mu_);
    life_.Abandon(attempt.life);
  };
  auto cause = [&](const Error& e) { return attempt.Stopped() ? net::CancelledError() : e; };
  Status st = connectAttempt(attempt, hostKeyCallback, password, passphrase, cause);
  // Success needs no such step, since connectAttempt has committed the attempt by then.
  if (!st) abandon();
  return st;
}

// Builds auth methods, gets an authenticated connection, prepares the session channel and commits.
// Until the commit everything is held in locals, apart from the agent state, so each failure path
// must release what it has opened so far.
Status Client::connectAttempt(Attempt& attempt, const HostKeyCallbackFunc& hostKeyCallback,
                              const SecretGetter& password, const SecretGetter& passphrase,
                              const std::function<Error(const Error&)>& cause) {
  // A profile without SSH settings gets a default block, so the checks below need no separate
  // case.
  models::SSHConfig block = config_.SSH.value_or(models::SSHConfig{});
  std::function<void()> agentCleanup;
  auto methods = buildAuthMethods(password, passphrase, block, &agentCleanup);
  if (!methods) return Failf("failed to build auth methods: %w", methods.error());
  {
    std::lock_guard lk(mu_);
    agentCleanup_ = agentCleanup;
  }
  // A failed connect releases the agent connection it took up.
  auto releaseAgent = [&] {
    std::function<void()> c;
    {
      std::lock_guard lk(mu_);
      c = std::move(agentCleanup_);
      // A moved-from std::function has an unspecified value, so it is cleared explicitly. A second
      // release then finds nothing to run.
      agentCleanup_ = nullptr;
    }
    if (c) c();
  };
  ClientConfig cfg;
  cfg.user = config_.Username;
  cfg.auth = std::move(*methods);
  cfg.hostKeyCallback = hostKeyCallback;
  cfg.timeout = ConnectTimeout(config_);
  cfg.stop = attempt.life.stop;

  std::shared_ptr<Connection> conn;
  std::vector<std::shared_ptr<Connection>> hops;
  if (block.JumpHosts && !block.JumpHosts->empty()) {
    auto c = connectViaJumpHosts(cfg, passphrase, block, attempt, hops);
    if (!c) {
      releaseAgent();
      // Needed for failures that return with hops still in the list; after the others it is
      // already empty.
      CloseAll(hops);
      return Failf("SSH connection failed: %w", attempt.Stopped() ? net::CancelledError() : c.error());
    }
    conn = *c;
  } else {
    std::string address = TargetAddress(config_);
    auto fd = dialTarget(address, cfg.timeout, block, cfg.stop);
    if (!fd) {
      releaseAgent();
      return Failf("SSH connection failed: %w", fd.error());
    }
    std::string remote = PeerAddress(*fd);
    auto session = ClientHandshake(*fd, address, remote, cfg);
    if (!session) {
      releaseAgent();
      return Failf("SSH handshake failed: %w", session.error());
    }
    auto c = Connection::Start(*session, ssh_get_fd(*session));
    if (!c) {
      releaseAgent();
      return Failf("SSH handshake failed: %w", c.error());
    }
    conn = *c;
  }
  // From here a stop also closes the target's connection, which wakes the channel requests below.
  attempt.Add(conn);
  // Undoes the work from the inside out: channel, target connection, the hops that carry it, then
  // the agent. It takes mu_ through releaseAgent, so it must be called without that lock.
  auto failWith = [&](Error e, Channel* ch) -> Status {
    if (ch != nullptr) ch->Close();
    conn->Close();
    CloseAll(hops);
    releaseAgent();
    return std::unexpected(std::move(e));
  };
  auto opened = conn->OpenSession(cfg.timeout);
  if (!opened) return failWith(Errorf("failed to create SSH session: %w", cause(opened.error())), nullptr);
  // Shared ownership lets the readers, Write and Resize keep the channel alive while a close drops
  // session_.
  std::shared_ptr<Channel> session(std::move(*opened));

  terminalenv::EnvTable env;
  if (block.EnvVars) env = terminalenv::EnvTable(block.EnvVars->begin(), block.EnvVars->end());
  for (const auto& [name, value] : terminalenv::SSHEnvVars(env)) {
    (void)session->RequestEnv(name, value);  // a refused variable goes unnoticed
  }
  std::string term = block.TerminalType.empty() ? "xterm-256color" : block.TerminalType;
  // The terminal starts at 80 columns by 24 rows; Resize changes it later.
  if (auto r = session->RequestPTY(term, 80, 24); !r)
    return failWith(Errorf("PTY request failed: %w", cause(r.error())), session.get());
  if (block.AgentForwarding) {
    if (auto r = requestAgentForwarding(conn, *session); !r) {
      std::function<void(const Error&)> onError;
      {
        std::lock_guard lk(mu_);
        onError = onError_;
      }
      if (onError) onError(Errorf("agent forwarding: %w", r.error()));
    }
  }
  // A startup command takes the place of the shell; no shell is started after it.
  if (!block.StartupCommand.empty()) {
    if (auto r = session->RequestExec(block.StartupCommand); !r)
      return failWith(Errorf("failed to start command: %w", cause(r.error())), session.get());
  } else {
    if (auto r = session->RequestShell(); !r)
      return failWith(Errorf("failed to start shell: %w", cause(r.error())), session.get());
  }
  auto live = std::make_shared<Live>();
  live->generation = attempt.life.generation;
  // The lock is held from the commit until all members and threads are in place. A Close therefore
  // comes either before the commit, which then fails, or after it, when there is a complete
  // connection to tear down.
  std::unique_lock lk(mu_);
  if (!life_.Commit(attempt.life)) {
    // Closed while connecting: nothing of this attempt stays open.
    lk.unlock();
    return failWith(Errorf("SSH connection failed: %w", net::CancelledError()), session.get());
  }
  {
    sshClient_ = conn;
    session_ = session;
    hops_ = std::move(hops);
    forwards_ = ForwardManager::NewForwardManager(conn);
    live_ = live;
    // The new thread owns a reference to the client and waits on mu_ in reader until this function
    // returns.
    threads_.emplace_back([self = shared_from_this(), live] { self->reader(Stream::Stdout, live); });
    threads_.emplace_back([self = shared_from_this(), live] { self->reader(Stream::Stderr, live); });
    // Zero or a negative interval means no keepalive thread.
    if (block.KeepaliveInterval > 0) startKeepalive(block.KeepaliveInterval, live);
  }
  return Ok();
}

// Pumps one stream to onData_ until it ends, fails or is cancelled. If a close has already
// replaced live_, there is no channel to read and only the countdown at the end runs.
void Client::reader(Stream stream, std::shared_ptr<Live> live) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(mu_);
    if (live_ == live) ch = session_;
  }
  while (ch && !live->cancelled) {
    // Woken per batch while the stream flows, at once when it pauses.
    auto n = ch->ReadChunk(kReadBuffer, stream, std::nullopt, kReadBuffer);
    if (n && !n->empty()) {
      std::vector<uint8_t> copy = std::move(*n);
      std::function<void(std::vector<uint8_t>)> onData;
      {
        std::lock_guard lk(mu_);
        onData = onData_;
      }
      // The handler runs without mu_, so it may call back into the client. Its failure goes to
      // onError_, and a failure of that handler is dropped.
      if (onData) net::CallGuarded("data handler", [&] { onData(std::move(copy)); }, [this](const Error& e) {
        std::function<void(const Error&)> onError;
        {
          std::lock_guard lk(mu_);
          onError = onError_;
        }
        if (onError) net::CallGuarded("error handler", [&] { onError(e); }, [](const Error&) {});
      });
      continue;
    }
    break;  // end of stream or error
  }
  ch.reset();
  // With both streams open the count is 2: the first to end leaves 1 and does nothing, the second
  // reaches 0 and closes. The generation makes this a no-op if the connection was already closed
  // or replaced.
  if (--live->readersLeft == 0) (void)closeConnection(live->generation, true);
}

// Runs with mu_ held.
void Client::startKeepalive(int64_t seconds, std::shared_ptr<Live> live) {
  threads_.emplace_back([this, self = shared_from_this(), seconds, live] {
    // An interval of 3 s gives a reply limit of 5 s, 10 s gives 10 s and 60 s gives 30 s.
    auto interval = std::chrono::seconds(seconds);
    // A reply must come within the interval (at least 5 s, at most 30 s).
    Duration bound = std::clamp<Duration>(std::chrono::duration_cast<Duration>(interval), Duration(5000),
                                          Duration(30000));
    for (;;) {
      {
        std::unique_lock lk(mu_);
        // Waits a full interval before each request, the first included. Cancellation is set under
        // mu_ before the notify, so the wake-up cannot fall between the check and the wait.
        if (cancelCv_.wait_for(lk, interval, [&] { return live->cancelled.load(); })) return;
        if (live_ != live || !sshClient_) return;
      }
      std::shared_ptr<Connection> conn;
      {
        std::lock_guard lk(mu_);
        conn = sshClient_;
      }
      // Runs without mu_, since waiting for the reply could otherwise block Write and Close for up
      // to 30 s.
      auto r = conn->Keepalive(bound);
      if (!r) {
        // A close makes a pending request fail, so that error is expected and not reported. Any
        // other failure is reported once and ends this thread, without closing the connection
        // here.
        if (live->cancelled) return;
        std::function<void(const Error&)> onError;
        {
          std::lock_guard lk(mu_);
          onError = onError_;
        }
        if (onError) net::CallGuarded("error handler", [&] { onError(Errorf("keepalive failed: %w", r.error())); }, [](const Error&) {});
        return;
      }
    }
  });
}

// The channel is copied under the lock and written to without it, so a slow write does not hold up
// Close. If Close wins the race, the copy keeps the object alive and the result comes from the
// channel.
Status Client::Write(std::span<const uint8_t> data) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(mu_);
    if (!life_.Connected() || !session_) return Fail("not connected");
    ch = session_;
  }
  return ch->Write(data);
}

Status Client::Resize(int cols, int rows) {
  std::shared_ptr<Channel> ch;
  {
    std::lock_guard lk(mu_);
    if (!life_.Connected() || !session_) return Fail("not connected");
    ch = session_;
  }
  return ch->WindowChange(cols, rows);
}

Result<int64_t> Client::Ping() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu_);
    if (!life_.Connected() || !sshClient_) return Fail("not connected");
    conn = sshClient_;
  }
  auto r = conn->Keepalive(kPingTimeout);
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(r->count());
}

// Uses a session channel of its own, so the output does not mix with the interactive shell. It
// blocks until both output streams end.
Result<std::string> Client::RunCommand(const std::string& command) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lk(mu_);
    if (!life_.Connected() || !sshClient_) return Fail("not connected");
    conn = sshClient_;
  }
  auto opened = conn->OpenSession();
  if (!opened) return Failf("failed to open SSH session: %w", opened.error());
  std::shared_ptr<Channel> ch(std::move(*opened));
  if (auto r = ch->RequestExec(command); !r) {
    ch->Close();
    return Failf("command failed: %w", r.error());
  }
  // Standard error is read and dropped on its own thread, so a chatty
  // command cannot stall its own output.
  std::thread drain([ch] {
    std::vector<uint8_t> buf(kReadBuffer);
    for (;;) {
      auto n = ch->Read(buf, Stream::Stderr);
      if (!n || *n == 0) return;
    }
  });
  std::string out;
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    auto n = ch->Read(buf, Stream::Stdout);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Must come before any return, as destroying a joinable thread terminates the process.
  drain.join();
  // The exit status may arrive after the end of the output, hence the short extra wait.
  auto status = ch->WaitExitStatus(std::chrono::seconds(5));
  ch->Close();
  if (!status) return Failf("command failed: %w", Error("wait: remote command exited without exit status or exit signal"));
  // Output counts only with status 0: status 2 gives an error and drops what was read.
  if (*status != 0) return Failf("command failed: %w", Errorf("Process exited with status %d", *status));
  return std::string(TrimSpace(out));
}

// The generation is ignored when onlyIfLive is false, so 0 is just a filler.
Status Client::Close() { return closeConnection(0, false); }

// Serves both Close and the last reader. The state is moved out under mu_ and the slow work is
// done after unlocking, so a repeated or simultaneous call finds nothing connected and returns Ok.
Status Client::closeConnection(uint64_t generation, bool onlyIfLive) {
  std::shared_ptr<Channel> session;
  std::shared_ptr<Connection> conn;
  std::vector<std::shared_ptr<Connection>> hops;
  std::vector<std::function<void()>> hooks;
  std::function<void()> agentCleanup;
  std::function<void()> onClose;
  std::shared_ptr<AgentClient> forwardAgent;
  std::shared_ptr<ForwardManager> forwards;
  std::shared_ptr<Live> live;
  {
    std::unique_lock lk(mu_);
    if (onlyIfLive && !life_.IsLive(generation)) return Ok();
    auto closing = life_.Close();
    // The lock is released before the stop request because stop callbacks run on the requesting
    // thread, and the connecting thread needs mu_ to clean up.
    if (!closing.wasConnected) {
      lk.unlock();
      // A connect in progress fails promptly and undoes its own work.
      if (closing.attempt.stop_possible()) closing.attempt.request_stop();
      return Ok();
    }
    forwards = std::move(forwards_);
    live = std::exchange(live_, nullptr);
    session = std::move(session_);
    conn = std::move(sshClient_);
    hops = std::move(hops_);
    hooks = std::move(closeHooks_);
    agentCleanup = std::move(agentCleanup_);
    // Copied, not moved, so the same handler serves later connections too.
    onClose = onClose_;
    forwardAgent = std::move(forwardAgent_);
    if (live) live->cancelled = true;
  }
  cancelCv_.notify_all();
  // Forwards stop before the session channel and the connection close.
  if (forwards) forwards->Shutdown();
  for (auto& h : hooks) h();
  if (agentCleanup) agentCleanup();
  if (session) session->Close();
  if (conn) conn->Close();
  if (forwardAgent) forwardAgent->Close();
  // Hops close after the target's connection, which runs through them.
  CloseAll(hops);
  // Joining comes after the channel and connection are closed, since that is what ends the
  // readers' waits. It comes before the close handler so that the joined threads deliver no data
  // after it.
  JoinThreads();
  if (onClose) net::CallGuarded("close handler", onClose, [](const Error&) {});
  return Ok();
}

// A snapshot only: the state can change as soon as the lock is released, so Write and the others
// check it again themselves.
bool Client::IsConnected() const {
  std::lock_guard lk(mu_);
  return life_.Connected();
}

// Null unless a connection is live. A caller's copy keeps the object alive after Close, but by
// then the connection itself has been closed.
std::shared_ptr<Connection> Client::SSHConn() const {
  std::lock_guard lk(mu_);
  return sshClient_;
}

// Becomes null again on close, and each new connection gets a new manager, so fetch it again after
// reconnecting.
std::shared_ptr<ForwardManager> Client::Forwards() const {
  std::lock_guard lk(mu_);
  return forwards_;
}

}  // namespace tq::sshclient
