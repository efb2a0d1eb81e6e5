/*
 * Runs an IRC session on its own thread and turns server messages into events for the callbacks in
 * Config. Connect starts the task and waits for the welcome or the first error; the task opens the
 * SSH tunnel if one is configured, then runs the Connection until it ends. Close asks for a stop,
 * sends the quit, waits for the task and then drops the tunnel. mu_ guards the session state and
 * waitMu_ what Connect waits for, while a generation number keeps an old task from answering a
 * newer Connect.
 */
#include "ircclient/client.hpp"

#include "core/thread.hpp"
#include "net/lifecycle.hpp"
#include "net/signals.hpp"

#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"

// Events are built with designated initializers; the fields left out keep
// their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tq::ircclient {

// An empty topic and a user count of 0 are left out, so a reader has to take a missing key as that
// value.
void to_json(Json& j, const RoomInfo& r) {
  j = Json::object();
  j["name"] = r.Name;
  if (!r.Topic.empty()) j["topic"] = r.Topic;
  if (r.Users != 0) j["users"] = r.Users;
}

// Only the type and the timestamp are written for every event; the other keys appear when they
// have content.
void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["type"] = e.Type;
  if (!e.Target.empty()) j["target"] = e.Target;
  if (!e.From.empty()) j["from"] = e.From;
  if (!e.Text.empty()) j["text"] = e.Text;
  if (!e.Command.empty()) j["command"] = e.Command;
  j["timestamp"] = e.Timestamp;
  if (!e.Rooms.empty()) j["rooms"] = e.Rooms;
  if (!e.Users.empty()) j["users"] = e.Users;
  if (!e.Topic.empty()) j["topic"] = e.Topic;
}

namespace {

int64_t NowMs() { return Time::Now().UnixMilli(); }

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Removes the whole run of leading marks, so "@+alice" gives "alice". It serves as a sort key; the
// lists handed out keep the marks.
std::string_view StripUserPrefixes(std::string_view nick) {
  size_t i = 0;
  while (i < nick.size() && std::string_view("~&@%+").find(nick[i]) != std::string_view::npos) ++i;
  return nick.substr(i);
}

}  // namespace

Client::Client(Config cfg) : cfg_(std::move(cfg)) {}

// Fills in defaults before the client exists: a timeout of zero or less becomes 30 seconds, and an
// empty user or real name becomes the nick.
std::shared_ptr<Client> Client::New(Config cfg) {
  if (cfg.ConnectTimeout <= std::chrono::milliseconds::zero()) cfg.ConnectTimeout = std::chrono::seconds(30);
  if (cfg.User.empty()) cfg.User = cfg.Nick;
  if (cfg.RealName.empty()) cfg.RealName = cfg.Nick;

  std::shared_ptr<Client> c(new Client(std::move(cfg)));
  // Done here and not in the constructor, because weak_from_this yields nothing until a shared_ptr
  // owns the client.
  c->conn_ = c->MakeConnection();
  c->agentFD_ = c->cfg_.SSHAgentFD;
  return c;
}

// Connect calls this with mu_ held, so it must not lock mu_ itself. The handlers hold the client
// weakly: the client owns the connection, and strong references would keep both alive forever.
std::shared_ptr<Connection> Client::MakeConnection() {
  const Config& k = cfg_;
  ConnSettings s;
  s.Server = k.Server;
  s.Port = k.Port;
  s.Nick = k.Nick;
  s.User = k.User;
  s.RealName = k.RealName;
  s.ServerPass = k.ServerPass;
  // Through a tunnel TLS runs over the tunnel's channel; the certificate is
  // checked against the IRC server's name either way.
  s.UseTLS = k.UseTLS;
  s.TLS.ServerName = k.Server;
  s.TLS.CAFile = k.TLSCAFile;
  s.DialTimeout = k.ConnectTimeout;
  s.PingInterval = k.PingInterval;
  s.ConnectedDelay = k.ConnectedDelay;
  if (k.SSHTunnel) {
    std::weak_ptr<Client> weak = weak_from_this();
    s.Dial = [weak](const std::string& host, int port, std::chrono::milliseconds timeout) -> Result<UniqueFd> {
      auto self = weak.lock();
      if (!self) return Fail("not connected");
      std::shared_ptr<Tunnel> tunnel;
      {
        // The lock covers only the copy of the pointer. Dialing may take long, and the copy keeps
        // the tunnel alive meanwhile.
        std::lock_guard lock(self->mu_);
        tunnel = self->tunnel_;
      }
      if (!tunnel) return Fail("SSH tunnel is closed");
      return tunnel->Dial(host, port, timeout);
    };
  }
  auto conn = std::make_shared<Connection>(std::move(s));
  std::weak_ptr<Client> weak = weak_from_this();
  // Pace is copied into the handler, so that it can be called after the reference to the client is
  // released.
  conn->OnMessage = [weak, pace = cfg_.Pace](const Message& m) {
    if (auto self = weak.lock()) self->HandleMessage(m);
    // The client is not held while the server is held back.
    if (pace) pace();
  };
  conn->OnConnected = [weak](const Message& m) {
    if (auto self = weak.lock()) self->HandleConnected(m);
  };
  return conn;
}

// The task holds a reference to the client, so the last one may be dropped on the task's own
// thread. A thread cannot join itself, hence the two ways out.
Client::~Client() {
  std::thread t;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    t = std::move(task_);
    conn = conn_;
  }
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the task itself dropped the last reference and is ending
    } else {
      if (conn) conn->Close();
      t.join();
    }
  }
  CloseTunnel();
}

// False as soon as Close has begun, even while the task has not yet cleared connected_.
bool Client::IsConnected() const {
  std::lock_guard lock(mu_);
  return connected_ && !closing_;
}

std::shared_ptr<Connection> Client::Conn() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::string Client::CurrentNick() const {
  auto conn = Conn();
  return conn ? conn->CurrentNick() : cfg_.Nick;
}

bool Client::IsMe(std::string_view nick) const { return SameName(nick, CurrentNick()); }

// Takes the tunnel and the agent descriptor out under the lock and closes them outside it. A
// second caller finds an empty pointer and -1, so neither is closed twice.
void Client::CloseTunnel() {
  std::shared_ptr<Tunnel> tunnel;
  int agent = -1;
  {
    std::lock_guard lock(mu_);
    tunnel = std::move(tunnel_);
    agent = agentFD_;
    agentFD_ = -1;
  }
  if (tunnel) tunnel->Close();
  if (agent >= 0) ::close(agent);
}

// Blocks until the welcome has been handled, the task reports an error or ConnectTimeout passes. A
// client that was started needs Close before it can connect again, also when the server ended the
// session.
Status Client::Connect() {
  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (started_ && !closing_) return Fail("already connected");
    if (closing_) {
      // A closed client connects again on a fresh connection.
      previous = std::move(task_);
      closing_ = false;
      connected_ = false;
      userQuit_ = false;
      listRooms_.clear();
      conn_ = MakeConnection();
    }
    started_ = true;
    // Marks the tasks of earlier connects as old: a task started as 1 finds 2 here and its report
    // is dropped.
    ++generation_;
    // A stop source cannot be reset once a stop was requested, so each connect gets a new one.
    stop_ = std::stop_source();
    {
      // The only place that holds both locks, mu_ first. Code that holds waitMu_ must therefore
      // not take mu_.
      std::lock_guard wait(waitMu_);
      registeredSignal_ = false;
      firstError_.reset();
    }
  }
  // Close has already taken its thread, so there is one here only when a task that ended by an
  // exception set closing_. It is waited for outside mu_, which that task needs while ending.
  JoinOrDetach(previous);
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
    // Close may have run while mu_ was free. Creating the thread under the same lock as this check
    // means that Close sees either no task or one it can wait for.
    if (closing_) return Fail("IRC connection closed before registration");
    // The captured reference keeps the client alive for as long as the task runs.
    task_ = std::thread([self = shared_from_this(), generation] { self->RunTask(generation); });
  }
  std::unique_lock lock(waitMu_);
  // The condition is tested before waiting too, so a result that came in before this line is not
  // missed.
  bool done = waitCv_.wait_for(lock, cfg_.ConnectTimeout, [&] { return registeredSignal_ || firstError_.has_value(); });
  if (done && registeredSignal_) return Ok();
  if (done) return Fail(*firstError_);
  // Close waits for the task, and the task takes waitMu_ to report; keeping the lock would block
  // both.
  lock.unlock();
  Close();
  return Failf("IRC connection timed out after %s",
               FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.ConnectTimeout)));
}

// Does nothing before the first Connect or on a second call. State is taken out under the lock and
// the slow steps run without it, since the ending task needs mu_. The tunnel is closed last,
// because the quit message still has to travel through it.
void Client::Close() {
  std::shared_ptr<Connection> conn;
  std::thread t;
  std::stop_source stop{std::nostopstate};
  {
    std::lock_guard lock(mu_);
    if (closing_ || !started_) return;
    // Set before the quit, so the task sees a wanted end and reports neither an error nor OnClose.
    closing_ = true;
    conn = conn_;
    t = std::move(task_);
    stop = stop_;
  }
  stop.request_stop();  // a tunnel being opened gives up at once
  if (conn) conn->Quit(kQuitMessage);
  JoinOrDetach(t);
  CloseTunnel();
}

// Runs on the task's thread. It needs an opener and at least one way to authenticate: an agent
// with a valid descriptor, a private key or a password.
Status Client::OpenTunnel() {
  if (!cfg_.SSHTunnelOpener) return Fail("SSH host key callback is required");
  bool agent = cfg_.SSHAgentAuth && cfg_.SSHAgentFD >= 0;
  if (!agent && cfg_.SSHPrivateKey.empty() && cfg_.SSHPassword.empty()) {
    return Fail("no SSH authentication method available");
  }
  TunnelRequest req;
  req.Host = cfg_.SSHHost;
  req.Port = cfg_.SSHPort;
  req.Username = cfg_.SSHUsername;
  req.AuthMethod = cfg_.SSHAuthMethod;
  req.Password = cfg_.SSHPassword;
  req.PrivateKey = cfg_.SSHPrivateKey;
  req.Passphrase = cfg_.SSHPassphrase;
  req.AgentAuth = agent;
  req.AgentFD = agent ? cfg_.SSHAgentFD : -1;
  req.Timeout = cfg_.ConnectTimeout;
  {
    // Read under the lock because Connect replaces stop_.
    std::lock_guard lock(mu_);
    req.Stop = stop_.get_token();
  }
  // Called without mu_, so that Close can get the lock and request the stop while the tunnel is
  // being opened.
  auto tunnel = cfg_.SSHTunnelOpener(req);
  if (!tunnel) {
    // The key's own parse error keeps its text; every other failure is the connection's.
    if (HasPrefix(tunnel.error().Text(), "parsing SSH private key: ")) return Fail(tunnel.error());
    return Failf("SSH connection failed: %w", tunnel.error());
  }
  std::lock_guard lock(mu_);
  // Close may have come while the tunnel was being opened. The failure keeps the task from running
  // a connection that nobody wants.
  if (closing_) {
    (*tunnel)->Close();
    return Fail("not connected");
  }
  tunnel_ = std::move(*tunnel);
  return Ok();
}

void Client::RunTask(uint64_t generation) {
  // A handler that throws must not end the process: the task reports it,
  // and a Connect still waiting hears it too.
  net::CallGuarded("IRC connection task", [&] { RunTaskBody(generation); }, [this, generation](const Error& e) {
    if (cfg_.OnError) cfg_.OnError(e);
    {
      std::lock_guard lock(mu_);
      // A newer connect owns the state by now, and an old task must not mark it closed.
      if (generation != generation_) return;
      connected_ = false;
      // Lets the next Connect start afresh without a Close in between.
      closing_ = true;
    }
    std::lock_guard lock(waitMu_);
    if (!firstError_) firstError_ = e;
    waitCv_.notify_all();
  });
}

void Client::RunTaskBody(uint64_t generation) {
  // A peer that resets the connection must not end the process through a
  // write on its socket.
  net::IgnoreSIGPIPE();

  // Only the current connect's waiter hears this task.
  auto post = [this, generation](const Error& e) {
    {
      std::lock_guard lock(mu_);
      if (generation != generation_) return;
    }
    std::lock_guard lock(waitMu_);
    // The first error is the cause; later ones are consequences and do not replace it.
    if (!firstError_) firstError_ = e;
    waitCv_.notify_all();
  };
  if (cfg_.SSHTunnel) {
    auto tunnel = OpenTunnel();
    if (!tunnel) {
      // A tunnel failure goes only to the waiting Connect, without an event, OnError or OnClose.
      post(tunnel.error());
      return;
    }
  }
  auto conn = Conn();
  Status run = conn->Run();
  // Read together under one lock after the run, so the decisions below rest on one moment and a
  // later Close cannot change them halfway.
  bool closing, wasConnected, quit;
  {
    std::lock_guard lock(mu_);
    closing = closing_;
    wasConnected = connected_;
    connected_ = false;
    quit = userQuit_;
  }
  // After the user's own /quit the server ending the connection is the
  // expected answer, not a failure to report.
  if (!run && !closing && !quit) {
    Emit(Event{.Type = "error", .Target = "server", .Text = run.error().Text()});
    if (cfg_.OnError) cfg_.OnError(run.error());
    // Once Connect has returned nobody reads this, and the next Connect clears it.
    post(run.error());
  }
  // A Connect still waiting learns at once that there is nothing to wait for.
  if (closing && !wasConnected) post(Error("IRC connection closed before registration"));
  // The tunnel carried only this connection.
  {
    std::shared_ptr<Tunnel> tunnel;
    {
      std::lock_guard lock(mu_);
      tunnel = std::move(tunnel_);
    }
    if (tunnel) tunnel->Close();
  }
  // Called last, and only for a session that got its welcome and was not ended by Close.
  if (wasConnected && !closing && cfg_.OnClose) cfg_.OnClose(CloseInfo{.UserQuit = quit});
}

// The order matters: connected_ is set first, so event handlers already see a live client; the
// identify request goes out ahead of the joins; and Connect is woken last, so these events have
// been delivered by the time it returns.
void Client::HandleConnected(const Message& welcome) {
  auto conn = Conn();
  {
    std::lock_guard lock(mu_);
    connected_ = true;
  }
  Emit(Event{.Type = "system",
             .Target = "server",
             .Text = "Connected to " + conn->ServerAddress(),
             .Timestamp = welcome.Received.UnixMilli()});
  IdentifyNickServ();
  if (!cfg_.AutoJoinRooms.empty()) {
    // A join that cannot be sent is reported as an event and does not fail the connect.
    if (auto st = conn->Join(cfg_.AutoJoinRooms); !st) {
      Emit(Event{.Type = "error", .Target = "server", .Text = st.error().Text()});
    }
  }
  EmitRooms();
  std::lock_guard lock(waitMu_);
  registeredSignal_ = true;
  waitCv_.notify_all();
}

void Client::IdentifyNickServ() {
  if (!cfg_.NickServIdentify || cfg_.NickServPassword.empty()) return;
  // Two forms: "IDENTIFY password" without an account, and "IDENTIFY account password" with one.
  std::string text = cfg_.NickServAccount.empty()
                         ? "IDENTIFY " + cfg_.NickServPassword
                         : Sprintf("IDENTIFY %s %s", cfg_.NickServAccount, cfg_.NickServPassword);
  if (auto st = Conn()->Send("PRIVMSG", {"NickServ", text}); !st) {
    // The password is never echoed into the error.
    Emit(Event{.Type = "error", .Target = "server", .Text = "NickServ identify request could not be sent"});
    return;
  }
  Emit(Event{.Type = "system", .Target = "server", .Text = "Sent NickServ identify request"});
}

// Fills in the current time and the target "server" where they were left out. The callers here do
// not hold mu_, so a handler may call methods that lock it.
void Client::Emit(Event e) const {
  if (e.Timestamp == 0) e.Timestamp = NowMs();
  if (e.Target.empty()) e.Target = "server";
  if (cfg_.OnEvent) cfg_.OnEvent(e);
}

void Client::EmitLocal(const std::string& type, const std::string& target, const std::string& text) const {
  Emit(Event{.Type = type, .Target = target, .From = CurrentNick(), .Text = text, .Timestamp = NowMs()});
}

void Client::EmitUsers(const std::string& room) const {
  if (room.empty()) return;
  Emit(Event{.Type = "users", .Target = room, .Timestamp = NowMs(), .Users = Users(room)});
}

void Client::EmitUsersOfJoinedRooms() const {
  for (const RoomInfo& r : Rooms()) EmitUsers(r.Name);
}

void Client::EmitRooms() const { Emit(Event{.Type = "rooms", .Target = "server", .Timestamp = NowMs(), .Rooms = Rooms()}); }

// Keeps the list of joined rooms free of duplicates and calls OnRoomsChanged only when it changed.
// Joining a room already listed, leaving one not listed, or joining when the list is full returns
// without a call.
void Client::RememberRoom(const std::string& rawRoom, bool joined) {
  std::string room = Trimmed(rawRoom);
  if (room.empty()) return;
  std::vector<std::string> copy;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(roomNames_.begin(), roomNames_.end(), [&](const std::string& r) { return SameName(r, room); });
    if (joined && it == roomNames_.end()) {
      if (roomNames_.size() >= kMaxRememberedRooms) return;
      roomNames_.push_back(room);
    } else if (!joined && it != roomNames_.end()) {
      roomNames_.erase(it);
    } else {
      return;
    }
    // A copy, so that the callback can run after the lock is released.
    copy = roomNames_;
  }
  if (cfg_.OnRoomsChanged) cfg_.OnRoomsChanged(copy);
}

// Parameter counts are checked before indexing, and messages too short to use are dropped. Where
// our own membership changes, RememberRoom runs first, so that the room list sent afterwards
// includes the change.
void Client::HandleMessage(const Message& m) {
  const std::string& cmd = m.Command;
  const int64_t ts = m.Received.UnixMilli();
  const std::string& sender = m.From.Nick;
  const size_t n = m.Params.size();

  if (cmd == "PRIVMSG") {
    if (n < 2 || sender.empty()) return;
    // A message addressed to our nick belongs to the conversation with its sender: one from alice
    // gets the target "alice", while one sent to "#dev" keeps "#dev".
    std::string target = IsMe(m.Params[0]) ? sender : m.Params[0];
    const std::string& text = m.Last();
    bool action = IsAction(text);
    Emit(Event{.Type = action ? "action" : "message",
               .Target = target,
               .From = sender,
               .Text = action ? ActionText(text) : text,
               .Timestamp = ts});
  } else if (cmd == "NOTICE") {
    std::string target;
    // Three cases: no addressee or "*" belongs to the server, our own nick to the sender, and
    // anything else to the room named.
    if (n == 0 || m.Params[0] == "*") target = "server";
    else if (IsMe(m.Params[0]) && !sender.empty()) target = sender;
    else target = m.Params[0];
    Emit(Event{.Type = "notice", .Target = target, .From = sender, .Text = m.Last(), .Timestamp = ts});
  } else if (cmd == "JOIN") {
    const std::string& room = m.Param(0);
    if (room.empty()) return;
    if (IsMe(sender)) RememberRoom(room, true);
    Emit(Event{.Type = "join", .Target = room, .From = sender, .Text = Sprintf("%s joined %s", sender, room), .Timestamp = ts});
    EmitRooms();
    EmitUsers(room);
  } else if (cmd == "PART") {
    const std::string& room = m.Param(0);
    if (room.empty()) return;
    std::string reason = n >= 2 ? Trimmed(m.Last()) : "";
    if (IsMe(sender)) RememberRoom(room, false);
    Emit(Event{.Type = "part", .Target = room, .From = sender, .Text = reason, .Timestamp = ts});
    EmitRooms();
    EmitUsers(room);
  } else if (cmd == "KICK") {
    if (n < 2) return;
    const std::string& room = m.Params[0];
    const std::string& kicked = m.Params[1];
    if (IsMe(kicked)) RememberRoom(room, false);
    // With only two parameters the last one is the kicked nick, which must not pass for a reason.
    std::string reason = n > 2 ? Trimmed(m.Last()) : "";
    // The command field carries the nick that was kicked, as From is the one who kicked.
    Emit(Event{.Type = "kick", .Target = room, .From = sender, .Text = reason, .Command = kicked, .Timestamp = ts});
    EmitRooms();
    EmitUsers(room);
  } else if (cmd == "QUIT") {
    Emit(Event{.Type = "quit", .Target = "server", .From = sender, .Text = Trimmed(m.Last()), .Timestamp = ts});
    // A quit names no room, so the user lists of all the remembered rooms are sent again. The same
    // holds for a change of nick.
    EmitUsersOfJoinedRooms();
  } else if (cmd == "NICK") {
    Emit(Event{.Type = "nick", .Target = "server", .From = sender, .Text = m.Last(), .Timestamp = ts});
    EmitUsersOfJoinedRooms();
  } else if (cmd == "TOPIC" || cmd == "332") {
    std::string room, topic;
    // The numeric reply puts our nick in front: nick, room, topic. A TOPIC message starts with the
    // room itself.
    if (cmd == "332" && n > 2) {
      room = m.Params[1];
      topic = m.Params[2];
    } else if (n >= 2) {
      room = m.Params[0];
      topic = m.Params[1];
    }
    if (room.empty()) return;
    Emit(Event{.Type = "topic", .Target = room, .From = sender, .Text = topic, .Timestamp = ts, .Topic = topic});
    EmitRooms();
  } else if (cmd == "353") {
    if (n < 4) return;
    // Carries just the names in this one reply, and a large room takes several. The closing 366
    // sends the full list as the connection knows it.
    Emit(Event{.Type = "users", .Target = m.Params[2], .Timestamp = ts, .Users = Fields(m.Params[3])});
  } else if (cmd == "366") {
    if (n < 2) return;
    EmitUsers(m.Params[1]);
  } else if (cmd == "322") {
    if (n < 4) return;
    int64_t users = 0;
    // A count that cannot be read becomes 0, and the room stays in the listing.
    if (!ParseInt64(m.Params[2], users)) users = 0;
    std::lock_guard lock(mu_);
    if (listRooms_.size() < kMaxListedRooms) listRooms_.push_back({m.Params[1], m.Params[3], users});
  } else if (cmd == "323") {
    std::vector<RoomInfo> rooms;
    {
      std::lock_guard lock(mu_);
      // The swap also empties the store, so rows of this listing do not turn up in the next one.
      rooms.swap(listRooms_);
    }
    // Largest rooms first, equal ones by name regardless of case: "#b" with 40 users, then "#A"
    // and "#c" with 12 each.
    std::stable_sort(rooms.begin(), rooms.end(), [](const RoomInfo& a, const RoomInfo& b) {
      if (a.Users != b.Users) return a.Users > b.Users;
      return ToLower(a.Name) < ToLower(b.Name);
    });
    Emit(Event{.Type = "room-list", .Target = "server", .Timestamp = ts, .Rooms = std::move(rooms)});
  } else if (cmd == "ERROR") {
    Emit(Event{.Type = "error", .Target = "server", .Text = m.Last(), .Timestamp = ts});
  }
}

// Only sends the request. The room is remembered when the server's JOIN for our own nick comes
// back, so success here does not mean that we are in the room.
Status Client::Join(const std::string& room) {
  std::string r = Trimmed(room);
  if (r.empty()) return Fail("room is required");
  return Conn()->Join({r});
}

Status Client::Part(const std::string& room) {
  std::string r = Trimmed(room);
  if (r.empty()) return Fail("room is required");
  return Conn()->Part(r);
}

// Rows left from an unfinished listing are dropped before the request goes out. The result arrives
// later as one "room-list" event, when the server sends 323.
Status Client::ListRooms() {
  {
    std::lock_guard lock(mu_);
    listRooms_.clear();
  }
  return Conn()->List({});
}

// Copies the names and the connection under the lock, then asks the connection without it. A
// remembered room that the connection has no channel for is still listed, with an empty topic and
// 0 users.
std::vector<RoomInfo> Client::Rooms() const {
  std::vector<std::string> names;
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    names = roomNames_;
    conn = conn_;
  }
  std::vector<RoomInfo> out;
  if (!conn) return out;
  for (const std::string& name : names) {
    if (auto ch = conn->Channel(name)) {
      out.push_back({ch->Name, ch->Topic, static_cast<int64_t>(ch->Nicks.size())});
    } else {
      out.push_back({name, "", 0});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const RoomInfo& a, const RoomInfo& b) { return ToLower(a.Name) < ToLower(b.Name); });
  return out;
}

std::vector<std::string> Client::Users(const std::string& room) const {
  auto conn = Conn();
  if (!conn) return {};
  auto ch = conn->Channel(room);
  if (!ch) return {};
  std::vector<std::string> nicks = ch->Nicks;
  // Sorted by the bare nick, so "@bob", "alice" and "+carol" come out as alice, @bob, +carol. Case
  // counts here: "Zed" sorts before "alice".
  std::stable_sort(nicks.begin(), nicks.end(),
                   [](const std::string& a, const std::string& b) { return StripUserPrefixes(a) < StripUserPrefixes(b); });
  return nicks;
}

}  // namespace tq::ircclient
