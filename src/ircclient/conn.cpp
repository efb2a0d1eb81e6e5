/*
 * Runs one IRC session in a single poll loop while other threads add lines to a shared queue.
 * RunOnce builds the registration lines, dials, does TLS if asked and hands the stream to
 * ServeLoop, where each parsed message goes through Track, then HandleProtocol, then OnMessage.
 * The send methods format their text and end in Enqueue, which appends to out_ and wakes the loop
 * through an eventfd. mu_ guards the queue, nick and channel state; it is not recursive, so it is
 * released before anything that sends. Close sets a flag that the loop answers with a bounded
 * flush.
 */
#include "ircclient/conn.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::ircclient {

namespace {

// Output we hold for a peer that reads slowly; beyond it sends fail.
constexpr size_t kMaxQueuedBytes = 1 << 20;
// Nicks kept per channel from one names listing.
constexpr size_t kMaxNamesPerChannel = 100'000;
// Channels tracked at once; a server claiming more joins for us is not believed.
constexpr size_t kMaxChannels = 1'000;
// Bounds the underscores added to a refused nick: "ann" can grow to "ann_____" and no further.
constexpr int kMaxNickRetries = 5;
constexpr size_t kMaxCapText = 16 * 1024;
constexpr std::chrono::milliseconds kCloseFlush{1'000};

const char* const kWantedCaps[] = {"server-time", "message-tags", "multi-prefix"};

// Adds one to the eventfd counter, so several signals before a drain cost the loop a single
// wake-up. The result can be ignored: the write would only block when the counter is full, and
// then the descriptor is readable already.
void Signal(int fd) {
  uint64_t one = 1;
  ssize_t rc = ::write(fd, &one, sizeof one);
  (void)rc;
}

// The first read resets the counter and the next one fails because the eventfd is non-blocking,
// which ends the loop. On a blocking descriptor this would hang.
void Drain(int fd) {
  uint64_t v;
  while (::read(fd, &v, sizeof v) > 0) {
  }
}

}  // namespace

Connection::Connection(ConnSettings s) : settings_(std::move(s)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Read from settings_ because s has been moved from. This is the nick asked for; Track replaces
  // it with the one the server confirms.
  nick_ = settings_.Nick;
}

Connection::~Connection() = default;

std::string Connection::CurrentNick() const {
  std::lock_guard lock(mu_);
  return nick_;
}

bool Connection::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

std::string Connection::StripPrefixes(std::string_view nick) const {
  std::string chars;
  {
    std::lock_guard lock(mu_);
    // Copied so that the scan below runs without the lock. With the default characters, "@+bob"
    // gives "bob".
    chars = prefixChars_;
  }
  size_t i = 0;
  while (i < nick.size() && chars.find(nick[i]) != std::string::npos) ++i;
  return std::string(nick.substr(i));
}

std::optional<ChannelState> Connection::Channel(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& c : channels_) {
    // Returns a copy, so the caller keeps no reference into channels_, which Run's thread goes on
    // changing.
    if (SameName(c.Name, name)) return c;
  }
  return std::nullopt;
}

// Takes no lock itself: the caller must hold mu_, as Track does. Locking here would deadlock
// Track.
bool Connection::IsMe(std::string_view nick) const { return !nick_.empty() && SameName(nick, nick_); }

void Connection::Wake() {
  if (wake_) Signal(wake_.Get());
}

// The common end of the send methods. The text is taken whole or refused whole, so a full queue
// never leaves half a line. It succeeds before the connection is up as well; the lines then wait
// in out_ behind the registration.
Status Connection::Enqueue(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closeRequested_) return Fail("not connected");
    if (out_.size() + line.size() > kMaxQueuedBytes) return Fail("IRC send queue is full");
    out_ += line;
  }
  Wake();
  return Ok();
}

Status Connection::Send(std::string_view command, const std::vector<std::string>& params) {
  auto line = FormatMessage(command, params);
  if (!line) return Fail(line.error());
  return Enqueue(std::move(*line));
}

// Formats everything into one string and queues it once, so lines from other threads cannot land
// between these messages and a full queue refuses them all together.
Status Connection::SendAll(const std::vector<OutMessage>& messages) {
  std::string all;
  for (const auto& m : messages) {
    auto line = FormatMessage(m.Command, m.Params);
    if (!line) return Fail(line.error());
    all += *line;
  }
  if (all.empty()) return Ok();
  return Enqueue(std::move(all));
}

Status Connection::SendRaw(std::string_view line) {
  auto m = ParseMessage(line);
  if (!m) return Fail("invalid event: " + std::string(line));
  // Only the command and parameters are passed on; anything else the parser found in the typed
  // line is not sent.
  return Send(m->Command, m->Params);
}

Status Connection::Join(const std::vector<std::string>& rooms) {
  // "JOIN " + rooms + CR LF must stay within one line.
  const size_t budget = kMaxLineBytes - std::string_view("JOIN \r\n").size();
  std::vector<std::string> lines;
  std::string current;
  for (const std::string& room : rooms) {
    if (room.empty()) continue;
    // The 1 is the comma between rooms. A room longer than the budget still gets a line of its
    // own, and FormatMessage decides whether that line is acceptable.
    if (!current.empty() && current.size() + 1 + room.size() > budget) {
      lines.push_back(std::move(current));
      // A moved-from string has unspecified contents, so it is cleared before it is filled again.
      current.clear();
    }
    if (!current.empty()) current += ',';
    current += room;
  }
  if (!current.empty()) lines.push_back(std::move(current));
  // Check every line before queueing any, so a bad room sends nothing.
  std::string all;
  for (const auto& l : lines) {
    auto formatted = FormatMessage("JOIN", {l});
    if (!formatted) return Fail(formatted.error());
    all += *formatted;
  }
  if (all.empty()) return Ok();
  return Enqueue(std::move(all));
}

Status Connection::Part(const std::string& room) { return Send("PART", {room}); }

Status Connection::Action(const std::string& target, const std::string& text) {
  return Send("PRIVMSG", {target, MakeAction(text)});
}

Status Connection::List(const std::vector<std::string>& words) {
  if (words.empty()) return Send("LIST", {});
  // The tq:: is needed: inside the class, plain Join means the member that joins rooms.
  return Send("LIST", {tq::Join(words, ",")});
}

Status Connection::Who(const std::string& target) { return Send("WHO", {target, "%tcuhnr,2"}); }

Status Connection::Whois(const std::string& nick) { return Send("WHOIS", {nick}); }

void Connection::Quit(const std::string& reason) {
  (void)Send("QUIT", {reason});
  // Must come after the send, since Enqueue refuses lines once the close flag is set.
  Close();
}

void Connection::Close() {
  {
    std::lock_guard lock(mu_);
    // Set before the stop request, so that when a cancelled dial or handshake fails, RunOnce
    // already sees the flag and reports a normal end instead of an error.
    closeRequested_ = true;
  }
  Wake();
  stop_.request_stop();
}

// Applies one server message to the nick and channel state. It holds mu_ throughout, so nothing in
// it may call a method that locks, such as Send or StripPrefixes; bare repeats the prefix scan for
// that reason.
void Connection::Track(const Message& m) {
  std::lock_guard lock(mu_);
  auto bare = [&](std::string_view n) {
    size_t i = 0;
    while (i < n.size() && prefixChars_.find(n[i]) != std::string::npos) ++i;
    return n.substr(i);
  };
  auto find = [&](std::string_view name) -> ChannelState* {
    for (auto& c : channels_) {
      if (SameName(c.Name, name)) return &c;
    }
    return nullptr;
  };
  auto drop = [&](std::string_view name) {
    // A half-received names listing goes with its channel, so it cannot be applied after a later
    // rejoin.
    std::erase_if(channels_, [&](const ChannelState& c) { return SameName(c.Name, name); });
    std::erase_if(pendingNames_, [&](const auto& p) { return SameName(p.first, name); });
  };
  auto removeNick = [&](ChannelState& c, std::string_view nick) {
    std::erase_if(c.Nicks, [&](const std::string& x) { return SameName(bare(x), nick); });
  };
  const std::string& cmd = m.Command;
  if (cmd == "001") {
    // The welcome is addressed to the nick the server really gave us, which may differ from the
    // one requested.
    if (!m.Param(0).empty() && m.Param(0) != "*") nick_ = m.Param(0);
    registered_ = true;
  } else if (cmd == "005") {
    // Skips the first parameter, our nick, and the last, the closing human-readable text.
    for (size_t i = 1; i + 1 < m.Params.size(); ++i) {
      std::string_view p = m.Params[i];
      if (!HasPrefix(p, "PREFIX=(")) continue;
      size_t close = p.find(')');
      if (close == std::string_view::npos) continue;
      std::string chars(p.substr(close + 1));
      // Adds the usual prefix characters the server did not list: "PREFIX=(ov)@+" gives "@+",
      // which becomes "@+~&%".
      for (char c : std::string_view("~&@%+")) {
        if (chars.find(c) == std::string::npos) chars += c;
      }
      prefixChars_ = chars;
    }
  } else if (cmd == "NICK") {
    const std::string& next = m.Last();
    if (next.empty() || m.From.Nick.empty()) return;
    std::string_view old = m.From.Nick;
    for (auto& c : channels_) {
      for (auto& x : c.Nicks) {
        std::string_view b = bare(x);
        // Keeps the mode prefix in front of the new nick. For "@bob" becoming "rob", 4 - 3 = 1
        // character is kept, giving "@rob".
        if (SameName(b, old)) x = std::string(std::string_view(x).substr(0, x.size() - b.size())) + next;
      }
    }
    if (IsMe(old)) nick_ = next;
  } else if (cmd == "JOIN") {
    const std::string& room = m.Param(0);
    if (room.empty() || m.From.Nick.empty()) return;
    ChannelState* c = find(room);
    if (IsMe(m.From.Nick)) {
      // Only our own join creates a channel entry; joins by others to an untracked room are
      // ignored. A repeated join of ours leaves the existing entry as it is.
      if (c == nullptr && channels_.size() < kMaxChannels) channels_.push_back({room, "", {m.From.Nick}});
    } else if (c != nullptr) {
      // Removed first so that a nick the server announces twice is still listed once.
      removeNick(*c, m.From.Nick);
      if (c->Nicks.size() < kMaxNamesPerChannel) c->Nicks.push_back(m.From.Nick);
    }
  } else if (cmd == "PART") {
    const std::string& room = m.Param(0);
    if (room.empty()) return;
    if (IsMe(m.From.Nick)) drop(room);
    else if (ChannelState* c = find(room)) removeNick(*c, m.From.Nick);
  } else if (cmd == "KICK") {
    if (m.Params.size() < 2) return;
    if (IsMe(m.Params[1])) drop(m.Params[0]);
    else if (ChannelState* c = find(m.Params[0])) removeNick(*c, m.Params[1]);
  } else if (cmd == "QUIT") {
    for (auto& c : channels_) removeNick(c, m.From.Nick);
  } else if (cmd == "TOPIC") {
    if (m.Params.size() < 2) return;
    if (ChannelState* c = find(m.Params[0])) c->Topic = m.Params[1];
  } else if (cmd == "332") {
    if (m.Params.size() < 3) return;
    if (ChannelState* c = find(m.Params[1])) c->Topic = m.Params[2];
  } else if (cmd == "331") {
    if (ChannelState* c = find(m.Param(1))) c->Topic.clear();
  } else if (cmd == "353") {
    // Listings for rooms we are not in are dropped, so pendingNames_ holds entries only for
    // tracked channels.
    if (m.Params.size() < 4 || find(m.Params[2]) == nullptr) return;
    auto it = std::find_if(pendingNames_.begin(), pendingNames_.end(),
                           [&](const auto& p) { return SameName(p.first, m.Params[2]); });
    if (it == pendingNames_.end()) {
      pendingNames_.emplace_back(m.Params[2], std::vector<std::string>{});
      it = pendingNames_.end() - 1;
    }
    // One listing can span several 353 replies. They collect here, and the visible nick list stays
    // unchanged until 366 arrives.
    for (std::string& n : Fields(m.Params[3])) {
      if (it->second.size() >= kMaxNamesPerChannel) break;
      it->second.push_back(std::move(n));
    }
  } else if (cmd == "366") {
    if (m.Params.size() < 2) return;
    auto it = std::find_if(pendingNames_.begin(), pendingNames_.end(),
                           [&](const auto& p) { return SameName(p.first, m.Params[1]); });
    if (it == pendingNames_.end()) return;
    // Replaces the old list in one step, so readers never see a partial one. A 366 with no names
    // before it has already returned and leaves the list alone.
    if (ChannelState* c = find(m.Params[1])) c->Nicks = std::move(it->second);
    pendingNames_.erase(it);
  }
}

void Connection::HandleProtocol(const Message& m, bool& fireConnected) {
  const std::string& cmd = m.Command;
  if (cmd == "PING") {
    (void)Send("PONG", m.Params);
  } else if (cmd == "ERROR") {
    std::lock_guard lock(mu_);
    // Kept until the socket closes, when ServeLoop adds it to the error it returns.
    lastServerError_ = m.Last();
  } else if (cmd == "376" || cmd == "422") {
    fireConnected = true;
  } else if (cmd == "433" || cmd == "432" || cmd == "437") {
    std::string next;
    {
      std::lock_guard lock(mu_);
      // Once registered, a refused nick change leaves the current nick in force, so no substitute
      // is tried.
      if (registered_ || nickRetries_ >= kMaxNickRetries) return;
      ++nickRetries_;
      nick_ += "_";
      next = nick_;
    }
    (void)Send("NICK", {next});
  } else if (cmd == "CAP" && m.Params.size() >= 3) {
    const std::string& sub = m.Params[1];
    if (sub == "LS") {
      // In a multi-line reply, a "*" before the list means more lines follow; the request waits
      // until the last one.
      bool more = m.Params.size() >= 4 && m.Params[2] == "*";
      std::string offered;
      {
        std::lock_guard lock(mu_);
        // The space separates this piece from the one before. A piece that would bring the total
        // to 16 KiB or more is left out.
        if (capsOffered_.size() + m.Last().size() < kMaxCapText) capsOffered_ += " " + m.Last();
        if (more) return;
        offered = capsOffered_;
      }
      std::vector<std::string> want;
      for (const std::string& cap : Fields(offered)) {
        // Drops a value after the name, so "sasl=PLAIN" is compared as "sasl"; without "=" the
        // whole word is kept.
        std::string name = cap.substr(0, cap.find('='));
        for (const char* w : kWantedCaps) {
          if (name == w && std::find(want.begin(), want.end(), name) == want.end()) want.push_back(name);
        }
      }
      // The server holds registration back during capability negotiation, so each path must end in
      // CAP END: here when nothing is wanted, otherwise after the ACK or NAK.
      if (want.empty()) (void)Send("CAP", {"END"});
      else (void)Send("CAP", {"REQ", tq::Join(want, " ")});
    } else if (sub == "ACK" || sub == "NAK") {
      (void)Send("CAP", {"END"});
    }
  }
}

IOResult Connection::WritePending(Stream& stream) {
  while (true) {
    std::string chunk;
    {
      std::lock_guard lock(mu_);
      // Works on a copy so that the lock is not held during the write. Other threads only append
      // meanwhile, so the front of out_ still matches the chunk when the written bytes are erased.
      chunk = out_.substr(0, 16384);
    }
    if (chunk.empty()) return IOResult{};
    IOResult r = stream.Write(chunk.data(), chunk.size());
    if (r.Status != IOStatus::Done) return r;
    std::lock_guard lock(mu_);
    out_.erase(0, r.Bytes);
  }
}

void Connection::FlushOnClose(Stream& stream) {
  // One deadline for the whole flush, not one per wait, so a peer that stops reading delays the
  // close by about a second. The queue cannot grow meanwhile, as Enqueue now refuses lines.
  auto deadline = Clock::now() + kCloseFlush;
  while (true) {
    IOResult r = WritePending(stream);
    if (r.Status == IOStatus::Done) break;
    short want = r.Status == IOStatus::WantRead ? POLLIN : POLLOUT;
    if (r.Status == IOStatus::Failed || r.Status == IOStatus::Eof) break;
    auto w = net::WaitFd(stream.Fd(), want, deadline);
    if (!w || *w != net::WaitResult::Ready) break;
  }
  stream.Shutdown();
}

Status Connection::ServeLoop(Stream& stream) {
  std::string in;
  std::vector<char> buf(16384);
  auto lastRecv = Clock::now();
  bool pinged = false;
  bool connectedPending = false;
  Clock::time_point connectedAt{};
  bool connectedFired = false;
  std::optional<Message> welcome;
  bool readWantsWrite = false;
  bool writeWantsRead = false;

  auto closing = [&] {
    std::lock_guard lock(mu_);
    return closeRequested_;
  };
  auto fire = [&] {
    // Runs OnConnected at most once and not before the welcome, whether the end of the MOTD or the
    // delay comes first.
    if (connectedFired || !welcome) return;
    connectedFired = true;
    connectedPending = false;
    if (OnConnected) OnConnected(*welcome);
  };

  while (true) {
    bool hasOut;
    {
      std::lock_guard lock(mu_);
      if (closeRequested_) break;
      hasOut = !out_.empty();
    }
    auto now = Clock::now();
    // With the default interval of 60 seconds, silence brings a PING at 60 seconds and ends the
    // connection at 120. Any received data restarts the count, not just a PONG.
    if (now - lastRecv >= 2 * settings_.PingInterval) {
      return Failf("IRC ping timeout: no data for %s",
                   FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(2 * settings_.PingInterval)));
    }
    if (!pinged && now - lastRecv >= settings_.PingInterval) {
      pinged = true;
      (void)Send("PING", {settings_.Server});
      // Starts the pass again so that hasOut takes in the PING just queued.
      continue;
    }
    if (connectedPending && now >= connectedAt) {
      fire();
      continue;
    }
    auto next = lastRecv + (pinged ? 2 : 1) * settings_.PingInterval;
    if (connectedPending && connectedAt < next) next = connectedAt;
    // The cast rounds down, so 0.4 ms left would become 0 and make the loop spin; the extra
    // millisecond prevents that. The cap below has the loop recheck its state at least once a
    // second.
    auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    waitMs = std::clamp<long long>(waitMs, 0, 1000);

    short events = POLLIN;
    // Write readiness is requested only when there is something to write or a TLS read needs it;
    // an idle socket is nearly always writable and poll would return at once.
    if ((hasOut && !writeWantsRead) || readWantsWrite) events |= POLLOUT;
    pollfd p[2] = {{stream.Fd(), events, 0}, {wake_.Get(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(waitMs));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("poll: %s", std::string(std::strerror(errno)));
    }
    if (p[1].revents & POLLIN) Drain(wake_.Get());
    const short rev = p[0].revents;

    // Hang-ups and socket errors also lead to a read, which then reports the end or the failure.
    bool canRead = (rev & (POLLIN | POLLHUP | POLLERR)) || (readWantsWrite && (rev & POLLOUT));
    if (canRead) {
      readWantsWrite = false;
      // Reads until the stream has no more, because TLS can hold decrypted data that poll on the
      // socket does not show.
      while (true) {
        IOResult r = stream.Read(buf.data(), buf.size());
        if (r.Status == IOStatus::WantRead) break;
        if (r.Status == IOStatus::WantWrite) {
          readWantsWrite = true;
          break;
        }
        if (r.Status == IOStatus::Failed) return Fail(r.Err);
        if (r.Status == IOStatus::Eof) {
          if (closing()) return Ok();
          std::lock_guard lock(mu_);
          if (!lastServerError_.empty()) return Failf("IRC server closed the connection: %s", lastServerError_);
          return Fail("IRC server closed the connection");
        }
        lastRecv = Clock::now();
        pinged = false;
        in.append(buf.data(), r.Bytes);
        size_t start = 0;
        while (true) {
          size_t nl = in.find('\n', start);
          if (nl == std::string::npos) break;
          std::string_view line(in.data() + start, nl - start);
          start = nl + 1;
          if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
          if (line.size() > kMaxReceiveLine) return Failf("IRC server sent a line longer than %d bytes", kMaxReceiveLine);
          auto msg = ParseMessage(line);
          if (!msg) continue;  // a line we cannot read is skipped, the connection goes on
          // State is updated first, so a callback that asks for the nick or a channel sees the
          // effect of this message.
          Track(*msg);
          bool endOfMotd = false;
          HandleProtocol(*msg, endOfMotd);
          if (msg->Command == "001" && !welcome) {
            welcome = *msg;
            connectedAt = Clock::now() + settings_.ConnectedDelay;
            connectedPending = true;
          }
          if (OnMessage) OnMessage(*msg);
          // Comes after OnMessage, so the message that ends the MOTD is delivered before
          // OnConnected.
          if (endOfMotd) fire();
          // A callback may have called Close; the lines already received after this one are then
          // not handled.
          if (closing()) break;
        }
        // Removes the handled lines together, once no view into the buffer is in use. An
        // unfinished line stays for the next read, and the check below limits its length.
        in.erase(0, start);
        if (in.size() > kMaxReceiveLine) return Failf("IRC server sent a line longer than %d bytes", kMaxReceiveLine);
        if (closing()) break;
      }
    }

    bool canWrite = (rev & POLLOUT) || (writeWantsRead && (rev & POLLIN));
    if (canWrite && !closing()) {
      IOResult r = WritePending(stream);
      // Remembers that TLS needs input before it can write, so the next pass waits for POLLIN
      // rather than POLLOUT.
      writeWantsRead = r.Status == IOStatus::WantRead;
      if (r.Status == IOStatus::Failed) return Fail(r.Err);
      if (r.Status == IOStatus::Eof) return Fail("IRC server closed the connection");
    }
  }
  FlushOnClose(stream);
  return Ok();
}

Status Connection::Run() {
  Status st = RunOnce();
  // Whatever ended the run, nothing more can be sent on it.
  std::lock_guard lock(mu_);
  // Makes later sends fail with "not connected" instead of filling a queue that nobody empties.
  closeRequested_ = true;
  out_.clear();
  return st;
}

Status Connection::RunOnce() {
  {
    std::lock_guard lock(mu_);
    if (ran_) return Fail("IRC connection already used");
    ran_ = true;
    if (closeRequested_) return Ok();
  }
  // Registration is checked before anything is dialled, so a bad value
  // never reaches the server.
  std::string registration;
  auto add = [&](std::string_view cmd, const std::vector<std::string>& params) -> Status {
    auto line = FormatMessage(cmd, params);
    if (!line) return Failf("IRC registration: %w", line.error());
    registration += *line;
    return Ok();
  };
  if (!settings_.ServerPass.empty()) {
    if (auto st = add("PASS", {settings_.ServerPass}); !st) return st;
  }
  // Sent ahead of NICK and USER so that the server waits for the negotiation before it completes
  // registration.
  if (auto st = add("CAP", {"LS", "302"}); !st) return st;
  if (auto st = add("NICK", {settings_.Nick}); !st) return st;
  if (auto st = add("USER", {settings_.User, "0", "*", settings_.RealName}); !st) return st;

  const std::stop_token cancel = stop_.get_token();
  // The built-in dial and the TLS handshake share this deadline, so a slow dial leaves less time
  // for TLS. A custom dialer gets the full timeout, and the handshake gets what is left.
  auto deadline = Clock::now() + settings_.DialTimeout;
  Result<UniqueFd> fd = settings_.Dial ? settings_.Dial(settings_.Server, settings_.Port, settings_.DialTimeout)
                                       : DialTCP(settings_.Server, settings_.Port, deadline, cancel);
  if (!fd) {
    std::lock_guard lock(mu_);
    // Close cancels the dial through the stop token, so a failure after a close request counts as
    // the requested end.
    if (closeRequested_) return Ok();
    return Fail(fd.error());
  }
  {
    std::lock_guard lock(mu_);
    if (closeRequested_) return Ok();  // closed while dialling: not even the registration goes out
  }
  std::unique_ptr<Stream> stream;
  if (settings_.UseTLS) {
    auto tls = Stream::TLS(std::move(*fd), settings_.TLS, deadline, cancel);
    if (!tls) {
      std::lock_guard lock(mu_);
      if (closeRequested_) return Ok();
      return Failf("IRC TLS handshake failed: %w", tls.error());
    }
    stream = std::move(*tls);
  } else {
    stream = Stream::Plain(std::move(*fd));
  }
  {
    std::lock_guard lock(mu_);
    // Put at the front because lines may have been queued while dialling, and the server must see
    // the registration first.
    out_.insert(0, registration);
  }
  return ServeLoop(*stream);
}

}  // namespace tq::ircclient
