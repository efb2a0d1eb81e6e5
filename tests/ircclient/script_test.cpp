// The client against a scripted server: registration, capabilities, odd or
// hostile replies, and how a connection's end is reported.
#include <gtest/gtest.h>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "scripted.hpp"

namespace tq::ircclient::testing {
using tq::Sprintf;
using tq::ToLower;
using tq::Split;
namespace {

TEST(Scripted, RegistrationOrderCapabilitiesAndServerTime) {
  Scripted s;
  Config cfg = s.Base();
  cfg.ServerPass = "secret pw";
  cfg.RealName = "Alice Liddell";
  // Connect runs in the background and reports through a future, which leaves this thread free to
  // play the server's side of the exchange.
  auto done = s.StartConnect(cfg);
  auto p = s.server.Accept();
  ASSERT_TRUE(p);
  s.peer = std::move(*p);
  auto reg = s.ReadRegistration();
  // The whole list is compared, so the order counts too: PASS comes first. Values that contain a
  // space are sent as a trailing parameter, after a colon.
  EXPECT_EQ(reg, (std::vector<std::string>{"PASS :secret pw", "CAP LS 302", "NICK alice", "USER alice 0 * :Alice Liddell"}));

  // The * before the colon says that more of the list follows, so the client must hold its request
  // until the second line. Of the four offers it asks for two, and it strips the value from
  // server-time=x.
  s.peer.Send(":irc.script CAP * LS * :sasl multi-prefix");
  s.peer.Send(":irc.script CAP * LS :server-time=x away-notify");
  EXPECT_EQ(s.peer.ReadLine(), "CAP REQ :multi-prefix server-time");
  s.peer.Send(":irc.script CAP * ACK :multi-prefix server-time");
  // The server holds registration open during the negotiation; CAP END lets it go on.
  EXPECT_EQ(s.peer.ReadLine(), "CAP END");
  // The nick is taken: the client tries another before it is registered.
  s.peer.Send(":irc.script 433 * alice :Nickname already in use");
  EXPECT_EQ(s.peer.ReadLine(), "NICK alice_");
  s.peer.Send("@time=2030-01-02T03:04:05.678Z :irc.script 001 alice_ :Welcome");
  // 422 closes the greeting in place of a message of the day, so Connect need not sit out
  // ConnectedDelay.
  s.peer.Send(":irc.script 422 alice_ :MOTD File is missing");
  // The wait is bounded because get() alone would block for as long as Connect fails to return.
  ASSERT_EQ(done.wait_for(tq::testsupport::kDeadline), std::future_status::ready);
  ASSERT_TRUE(done.get());
  EXPECT_EQ(s.client->CurrentNick(), "alice_");

  auto sys = s.events.WaitType("system");
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->Text, "Connected to " + JoinHostPort("127.0.0.1", s.server.Port()));
  EXPECT_EQ(sys->Timestamp, 1893553445678);  // the welcome's server time
  ASSERT_TRUE(s.events.WaitType("rooms", "server"));

  s.peer.Send("@time=2030-01-02T03:04:06Z :bob!b@h PRIVMSG alice_ :psst");
  auto msg = s.events.WaitType("message");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Target, "bob");  // a private message belongs to the sender's tab
  EXPECT_EQ(msg->From, "bob");
  // A time without a fraction is accepted too: one second after :05 gives 1893553446 seconds, here
  // in milliseconds.
  EXPECT_EQ(msg->Timestamp, 1893553446000);

  s.peer.Send("PING :abc def");
  // The token comes back unchanged and keeps its colon, because it contains a space.
  EXPECT_EQ(s.peer.ReadLine(), "PONG :abc def");
}

TEST(Scripted, ConnectedWithoutMotdEndAfterDelay) {
  Scripted s;
  Config cfg = s.Base();
  // No end of the message of the day follows 001 below, so Connect can succeed only once this
  // delay has run out.
  cfg.ConnectedDelay = 100ms;
  auto done = s.StartConnect(cfg);
  auto p = s.server.Accept();
  ASSERT_TRUE(p);
  s.peer = std::move(*p);
  s.ReadRegistration();
  s.peer.Send(":irc.script 001 alice :Welcome");
  ASSERT_EQ(done.wait_for(tq::testsupport::kDeadline), std::future_status::ready);
  EXPECT_TRUE(done.get());
}

TEST(Scripted, RegistrationThatNeverCompletesTimesOut) {
  Scripted s;
  Config cfg = s.Base();
  cfg.ConnectTimeout = 300ms;
  auto done = s.StartConnect(cfg);
  auto p = s.server.Accept();
  ASSERT_TRUE(p);
  s.peer = std::move(*p);
  s.ReadRegistration();
  // The server is alive but never sends 001. The notice is passed on as an event, yet it does not
  // count as registration.
  s.peer.Send(":irc.script NOTICE * :*** Looking up your hostname");
  ASSERT_EQ(done.wait_for(tq::testsupport::kDeadline), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "IRC connection timed out after 300ms");
  // The client closed: QUIT, then the end of the stream.
  EXPECT_EQ(s.peer.ReadLine(), "QUIT :Tessivane Quorl disconnected");
  // An empty result here means that no further line came after QUIT.
  EXPECT_FALSE(s.peer.ReadLine(1000ms));
  std::lock_guard lock(s.mu);
  // A timeout is reported through Connect's status alone, with neither OnError nor OnClose.
  EXPECT_TRUE(s.errors.empty());
  EXPECT_TRUE(s.closes.empty());
  auto notice = s.events.WaitType("notice");
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Target, "server");
}

TEST(Scripted, ServerErrorBeforeRegistrationFailsConnect) {
  Scripted s;
  auto done = s.StartConnect(s.Base());
  auto p = s.server.Accept();
  ASSERT_TRUE(p);
  s.peer = std::move(*p);
  s.ReadRegistration();
  s.peer.Send("ERROR :Access denied: Bad password?");
  s.peer.Close();
  ASSERT_EQ(done.wait_for(tq::testsupport::kDeadline), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  // The reason comes from the ERROR line, which the client keeps and joins to its own message when
  // the connection ends.
  EXPECT_EQ(st.error().Text(), "IRC server closed the connection: Access denied: Bad password?");
  auto err = s.events.WaitFor([](const Event& e) { return e.Type == "error" && e.Text == "Access denied: Bad password?"; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Target, "server");
  std::lock_guard lock(s.mu);
  // ERROR and the end of the stream are two signs of one failure, and they must lead to a single
  // report.
  EXPECT_EQ(s.errors, (std::vector<std::string>{st.error().Text()}));
  EXPECT_TRUE(s.closes.empty());  // never registered
}

TEST(Scripted, DroppedRegisteredConnectionReportsErrorThenClose) {
  Scripted s;
  s.Register(s.Base());
  // No ERROR line precedes the close, so the message expected below ends without a reason.
  s.peer.Close();
  ASSERT_TRUE(s.events.WaitFor([](const Event& e) { return e.Type == "error" && e.Text == "IRC server closed the connection"; }));
  // OnClose comes after the error event and raises no event of its own, so the list is polled: up
  // to 500 turns of 10ms, about five seconds.
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lock(s.mu);
    if (!s.closes.empty()) break;
    // The mutex is released during the pause so that the callbacks can record, and taken again
    // because the guard unlocks it when the turn ends.
    s.mu.unlock();
    // The predicate is never true, which makes this a plain 10ms pause.
    s.events.WaitFor([](const Event&) { return false; }, 10ms);
    s.mu.lock();
  }
  std::lock_guard lock(s.mu);
  // The sequence is part of the contract: the event is raised first, then OnError, and OnClose
  // comes last.
  EXPECT_EQ(s.order, (std::vector<std::string>{"error-event", "OnError", "OnClose"}));
  ASSERT_EQ(s.closes.size(), 1u);
  EXPECT_FALSE(s.closes[0].UserQuit);
}

TEST(Scripted, LinesSplitAcrossReadsAndOddReplies) {
  Scripted s;
  s.Register(s.Base());
  // One message delivered a few bytes at a time.
  std::string line = ":bob!b@h PRIVMSG #a :split message\r\n";
  // The line is 36 bytes long with its CR LF, so it goes out as four pieces of nine; only the
  // last, "message" with the line end, completes it.
  for (size_t i = 0; i < line.size(); i += 9) {
    s.peer.SendRaw(line.substr(i, 9));
    // Not a wait for a condition: the pause only keeps the pieces in
    // separate reads on the client's side.
    std::this_thread::sleep_for(5ms);
  }
  auto msg = s.events.WaitType("message", "#a");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Text, "split message");

  // Drops the events of registration and of the split message, so that All() below shows just what
  // the odd lines cause.
  s.events.Clear();
  // Numerics and commands without the parameters they normally carry.
  for (const char* odd : {":srv 353 alice", ":srv 353 alice = #a", ":srv 366", ":srv 322 alice #x", ":srv 332 alice",
                          ":srv TOPIC", ":bob KICK #a", ":bob PRIVMSG #a", "PRIVMSG #a :no sender", ":bob JOIN",
                          ":bob PART", "ERROR", ":srv 323", "\x01garbage\x01", "@only-tags", ":", ":bob NICK",
                          ":bob QUIT"}) {
    s.peer.Send(odd);
  }
  // Lines that must cause no event can be judged only after the client has worked through all of
  // them.
  s.Sync();
  auto all = s.events.All();
  std::vector<std::string> types;
  for (const auto& e : all) types.push_back(e.Type + ":" + e.Target + ":" + e.Text);
  // Only what the table makes of them: an empty ERROR, the empty room list,
  // a nick change and a quit without parameters.
  EXPECT_EQ(types, (std::vector<std::string>{"error:server:", "room-list:server:", "nick:server:", "quit:server:"}));
  // Events made from bare commands must still name a target and carry a time, although the lines
  // supplied neither.
  for (const auto& e : all) {
    EXPECT_FALSE(e.Target.empty());
    EXPECT_GT(e.Timestamp, 0);
  }
}

TEST(Scripted, OverlongLineEndsConnection) {
  Scripted s;
  s.Register(s.Base());
  // No line end is sent, so the client has to give up on the length of what it has buffered
  // instead of waiting for the line to finish.
  s.peer.SendRaw(":bob PRIVMSG #a :" + std::string(kMaxReceiveLine + 10, 'x'));
  auto err = s.events.WaitType("error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, Sprintf("IRC server sent a line longer than %d bytes", kMaxReceiveLine));
}

TEST(Scripted, ListKeepsTwoThousandRoomsSorted) {
  Scripted s;
  s.Register(s.Base());
  ASSERT_TRUE(s.client->ListRooms());
  EXPECT_EQ(s.peer.ReadLine(), "LIST");
  std::string batch;
  // One entry more than the client keeps. Names run downwards while i runs up: i = 0 sends
  // #Room2000 and i = 2000 sends #Room0000.
  for (int i = 0; i < 2001; ++i) {
    // Counts repeat so that ties are broken by name ignoring case.
    batch += Sprintf(":srv 322 alice #Room%04d %d :topic %d\r\n", 2000 - i, i % 7, i);
  }
  // This arrives after the limit has been reached, so it must not appear whatever its count is
  // taken to be.
  batch += ":srv 322 alice #ignored many :dropped\r\n";
  s.peer.SendRaw(batch);
  s.peer.Send(":srv 323 alice :End of LIST");
  auto list = s.events.WaitType("room-list");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Rooms.size(), 2000u);
  for (size_t i = 1; i < list->Rooms.size(); ++i) {
    const auto& a = list->Rooms[i - 1];
    const auto& b = list->Rooms[i];
    // More users come first, then names in ascending order. #Room1994 (i = 6) and #Room1987 (i =
    // 13) both have 6 users, so #Room1987 precedes. The strict comparison also rejects a room
    // listed twice.
    ASSERT_TRUE(a.Users > b.Users || (a.Users == b.Users && ToLower(a.Name) < ToLower(b.Name))) << i;
  }
  // The entry after the 2000th (#Room0000) was dropped.
  for (const auto& r : list->Rooms) EXPECT_NE(r.Name, "#Room0000");

  // A second listing starts empty; a non-numeric count counts 0.
  s.events.Clear();
  ASSERT_TRUE(s.client->ListRooms());
  s.peer.Send(":srv 322 alice #Mixed many :t");
  s.peer.Send(":srv 322 alice #b 2 :");
  s.peer.Send(":srv 323 alice :End of LIST");
  auto second = s.events.WaitType("room-list");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Rooms, (std::vector<RoomInfo>{{"#b", "", 2}, {"#Mixed", "t", 0}}));
}

TEST(Scripted, RoomsNicksTopicsAndRemembering) {
  Scripted s;
  s.Register(s.Base());
  s.peer.Send(":alice!a@h JOIN #a");
  s.peer.Send(":alice!a@h JOIN #A");  // the same room in other letters
  // alice is already in the room through her own JOIN. The names line must not add her again: the
  // count checked below is 4, not 5.
  s.peer.Send(":srv 353 alice = #a :@bob alice +carol Zed");
  s.peer.Send(":srv 366 alice #a :End of NAMES");
  s.peer.Send(":srv 332 alice #a :the topic");
  s.peer.Send(":alice!a@h JOIN #b");
  s.Sync();
  // Users() sorts by nick without the prefix and by bytes, so the capital in Zed puts it before
  // alice, and @bob is placed under b.
  EXPECT_EQ(s.client->Users("#a"), (std::vector<std::string>{"Zed", "alice", "@bob", "+carol"}));
  auto users = s.events.WaitFor([](const Event& e) { return e.Type == "users" && e.Users.size() == 4; });
  ASSERT_TRUE(users);
  EXPECT_EQ(users->Users, (std::vector<std::string>{"@bob", "alice", "+carol", "Zed"}));  // the names line as sent
  auto topic = s.events.WaitType("topic", "#a");
  ASSERT_TRUE(topic);
  // Numeric 332 tells the topic but not who set it, so the sender is the server's own name.
  EXPECT_EQ(topic->From, "srv");
  EXPECT_EQ(topic->Topic, "the topic");
  // No names list was sent for #b; its single user is alice, from her own JOIN.
  EXPECT_EQ(s.client->Rooms(), (std::vector<RoomInfo>{{"#a", "the topic", 4}, {"#b", "", 1}}));

  s.peer.Send(":bob!b@h NICK :robert");
  s.peer.Send(":carol!c@h QUIT :gone  ");
  s.peer.Send(":bob!b@h PRIVMSG #a :\x01" "ACTION waves\x01");
  s.peer.Send(":srv NOTICE alice :server notice");
  s.peer.Send(":dave!d@h NOTICE alice :private notice");
  // A line without a prefix has no sender. It is filed under "server", where its neighbours go
  // under srv and dave.
  s.peer.Send("NOTICE * :before registration");
  s.peer.Send(":op!o@h KICK #a alice");
  s.peer.Send(":alice!a@h PART #b :  bye  ");
  s.Sync();
  // Being kicked removes the room itself, and asking for the users of an unknown room gives an
  // empty list.
  EXPECT_EQ(s.client->Users("#a"), std::vector<std::string>{});
  EXPECT_EQ(s.client->Rooms(), std::vector<RoomInfo>{});

  auto nick = s.events.WaitType("nick");
  ASSERT_TRUE(nick);
  EXPECT_EQ(nick->From, "bob");
  EXPECT_EQ(nick->Text, "robert");
  auto quit = s.events.WaitType("quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->Text, "gone");
  // This is the state after both the rename and the quit: robert keeps bob's @ and is sorted under
  // r, and carol is gone.
  EXPECT_TRUE(s.events.WaitFor([](const Event& e) {
    return e.Type == "users" && e.Target == "#a" && e.Users == std::vector<std::string>{"Zed", "alice", "@robert"};
  }));
  auto action = s.events.WaitType("action");
  ASSERT_TRUE(action);
  EXPECT_EQ(action->Text, "waves");
  EXPECT_EQ(action->Target, "#a");
  // Three notices were sent, so the type alone would not tell them apart; the text does.
  auto byText = [&](const std::string& text) {
    return s.events.WaitFor([&](const Event& e) { return e.Type == "notice" && e.Text == text; });
  };
  EXPECT_EQ(byText("server notice")->Target, "srv");
  EXPECT_EQ(byText("private notice")->Target, "dave");
  EXPECT_EQ(byText("before registration")->Target, "server");
  EXPECT_EQ(byText("before registration")->From, "");
  auto kick = s.events.WaitType("kick");
  ASSERT_TRUE(kick);
  // The kicked nick is in Command, while From names the operator who did it.
  EXPECT_EQ(kick->Command, "alice");
  EXPECT_EQ(kick->From, "op");
  EXPECT_EQ(kick->Text, "");
  auto part = s.events.WaitType("part");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->Text, "bye");

  std::lock_guard lock(s.mu);
  // The second JOIN, spelled #A, adds no entry. The kick takes out #a and leaves #b; the part then
  // empties the list.
  EXPECT_EQ(s.roomChanges, (std::vector<std::vector<std::string>>{{"#a"}, {"#a", "#b"}, {"#b"}, {}}));
}

TEST(Scripted, AutoJoinPacksRoomsIntoFullLinesAndIdentifies) {
  Scripted s;
  Config cfg = s.Base();
  // Padding the number to two digits gives all the names the same length, which the line count at
  // the end relies on.
  for (int i = 0; i < 60; ++i) cfg.AutoJoinRooms.push_back(Sprintf("#room-with-a-long-name-%02d", i));
  cfg.NickServIdentify = true;
  cfg.NickServAccount = "acct";
  cfg.NickServPassword = "hunter2";
  s.Register(cfg);
  // Lines are read in the order sent, so this also proves that the identify request goes out
  // before the first JOIN.
  EXPECT_EQ(s.peer.ReadLine(), "PRIVMSG NickServ :IDENTIFY acct hunter2");
  std::vector<std::string> joined;
  size_t lines = 0;
  // Counts rooms, not lines: if a room were never joined, ReadLine would come back empty and fail
  // the test.
  while (joined.size() < cfg.AutoJoinRooms.size()) {
    auto line = s.peer.ReadLine();
    ASSERT_TRUE(line);
    ASSERT_EQ(line->rfind("JOIN ", 0), 0u) << *line;
    // The limit includes the CR LF that ReadLine strips, hence the 2. At most 19 names fit: they
    // take 19 * 25 + 18 = 493 bytes, and a twentieth would make 519.
    EXPECT_LE(line->size() + 2, kMaxLineBytes);
    ++lines;
    for (auto& r : Split(line->substr(5), ",")) joined.push_back(r);
  }
  // Comparing the lists in order shows that no room was lost, repeated or moved when the lines
  // were split.
  EXPECT_EQ(joined, cfg.AutoJoinRooms);
  // 60 names of 25 bytes and commas: 1559 bytes need four lines of at most 505.
  EXPECT_EQ(lines, 4u);
  EXPECT_TRUE(s.events.WaitFor([](const Event& e) { return e.Type == "system" && e.Text == "Sent NickServ identify request"; }));
}

TEST(Scripted, NickServWithoutAccountOrPassword) {
  {
    Scripted s;
    Config cfg = s.Base();
    cfg.NickServIdentify = true;
    cfg.NickServPassword = "pw";
    s.Register(cfg);
    // Without an account, IDENTIFY carries the password alone and leaves no gap for the missing
    // name.
    EXPECT_EQ(s.peer.ReadLine(), "PRIVMSG NickServ :IDENTIFY pw");
  }
  {
    Scripted s;
    Config cfg = s.Base();
    cfg.NickServIdentify = true;  // no password: nothing is sent, no notice
    s.Register(cfg);
    EXPECT_EQ(s.LinesUntilSentinel(), std::vector<std::string>{});
    // This wait runs its full length whenever the test passes, so it is kept to 100ms.
    EXPECT_FALSE(s.events.WaitFor([](const Event& e) { return e.Text == "Sent NickServ identify request"; }, 100ms));
  }
}

TEST(Scripted, CloseSendsQuitOnceAndStaysSilent) {
  Scripted s;
  s.Register(s.Base());
  s.client->Close();
  // Closing twice is allowed; the second call must not send another QUIT.
  s.client->Close();
  EXPECT_EQ(s.peer.ReadLine(), "QUIT :Tessivane Quorl disconnected");
  EXPECT_FALSE(s.peer.ReadLine(500ms));
  std::lock_guard lock(s.mu);
  // A close asked for by the program itself raises no error event, OnError or OnClose.
  EXPECT_TRUE(s.order.empty());
  // After Close, input is refused with a failed status.
  EXPECT_FALSE(s.client->HandleInput("#a", "hello"));
}

TEST(Scripted, UserQuitClosesWithoutErrorAndIsMarked) {
  Scripted s;
  s.Register(s.Base());
  ASSERT_TRUE(s.client->HandleInput("#a", "/quit see you"));
  EXPECT_EQ(s.peer.ReadLine(), "QUIT :see you");
  EXPECT_FALSE(s.peer.ReadLine(2000ms));  // the client hung up
  // OnClose is polled for up to 200 turns of 10ms, about two seconds. The inner block gives up the
  // lock before the pause, so the callback can record meanwhile.
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(s.mu);
      if (!s.closes.empty()) break;
    }
    s.events.WaitFor([](const Event&) { return false; }, 10ms);
  }
  std::lock_guard lock(s.mu);
  ASSERT_EQ(s.closes.size(), 1u);
  // Unlike Close(), /quit does report through OnClose, and the flag tells it apart from a dropped
  // connection.
  EXPECT_TRUE(s.closes[0].UserQuit);
  EXPECT_EQ(s.order, (std::vector<std::string>{"OnClose"}));
}

TEST(Scripted, BadRegistrationValueIsRefusedBeforeDialling) {
  Scripted s;
  Config cfg = s.Base();
  // Sent as it stands, this nick would reach the server as two lines, NICK alice and QUIT.
  cfg.Nick = "alice\r\nQUIT";
  auto done = s.StartConnect(cfg);
  ASSERT_EQ(done.wait_for(tq::testsupport::kDeadline), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "IRC registration: IRC parameter 1 of NICK contains CR, LF or NUL");
  EXPECT_FALSE(s.server.Accept(200ms));  // nothing ever connected
}

// Stands in for the SSH connection: carries the channel over plain TCP and
// records what it was asked for.
class DirectTunnel : public Tunnel {
 public:
  // The log is borrowed and must still exist when Close runs, because Close appends to it as well
  // as Dial.
  explicit DirectTunnel(std::vector<std::string>* log, int port) : log_(log), port_(port) {}
  Result<UniqueFd> Dial(const std::string& host, int port, std::chrono::milliseconds timeout) override {
    log_->push_back(Sprintf("dial %s:%d", host, port));
    // The host and port asked for are only logged; the connection goes to the scripted server's
    // local port.
    return DialTCP("127.0.0.1", port_, Clock::now() + timeout);
  }
  void Close() override { log_->push_back("close"); }

 private:
  std::vector<std::string>* log_;
  int port_;
};

TEST(Scripted, TunnelPreconditionsAndFailures) {
  Scripted s;
  Config cfg = s.Base();
  cfg.SSHTunnel = true;
  // With no opener set, Connect stops before any other check. Each step below fills in one more
  // setting and so reaches the next refusal.
  EXPECT_EQ(Client::New(cfg)->Connect().error().Text(), "SSH host key callback is required");

  // Had this opener been called, its own text would show up in the error; the message below proves
  // that authentication is checked first.
  cfg.SSHTunnelOpener = [](const TunnelRequest&) -> Result<std::unique_ptr<Tunnel>> { return Fail("unexpected"); };
  EXPECT_EQ(Client::New(cfg)->Connect().error().Text(), "no SSH authentication method available");
  cfg.SSHAgentAuth = true;  // the agent counts only with a connection to it
  EXPECT_EQ(Client::New(cfg)->Connect().error().Text(), "no SSH authentication method available");

  cfg.SSHPassword = "pw";
  cfg.SSHTunnelOpener = [](const TunnelRequest&) -> Result<std::unique_ptr<Tunnel>> {
    return Fail("ssh: unable to authenticate, attempted methods [none password]");
  };
  // A failure from the opener is returned with "SSH connection failed: " in front of its text.
  EXPECT_EQ(Client::New(cfg)->Connect().error().Text(),
            "SSH connection failed: ssh: unable to authenticate, attempted methods [none password]");
  // With the password gone, the private key is the only method left.
  cfg.SSHPassword.clear();
  cfg.SSHPrivateKey = "not a key";
  cfg.SSHTunnelOpener = [](const TunnelRequest&) -> Result<std::unique_ptr<Tunnel>> {
    return Fail("parsing SSH private key: no key found");
  };
  // An error about the key itself is passed on without the connection prefix, unlike the failure
  // above.
  EXPECT_EQ(Client::New(cfg)->Connect().error().Text(), "parsing SSH private key: no key found");
  std::lock_guard lock(s.mu);
  EXPECT_TRUE(s.errors.empty());  // tunnel failures raise no error event or OnError
}

TEST(Scripted, TunnelCarriesTheConnectionAndIsClosedWithIt) {
  Scripted s;
  std::vector<std::string> log;
  Config cfg = s.Base();
  cfg.Server = "irc.behind.tunnel";
  cfg.Port = 6697;
  cfg.SSHTunnel = true;
  cfg.SSHHost = "jump";
  cfg.SSHPort = 2222;
  cfg.SSHUsername = "me";
  cfg.SSHPassword = "pw";
  int port = s.server.Port();
  TunnelRequest seen;
  // The request is copied into seen, so that the SSH settings can be compared after the connection
  // is up. The returned tunnel writes to the test's log.
  cfg.SSHTunnelOpener = [&log, &seen, port](const TunnelRequest& r) -> Result<std::unique_ptr<Tunnel>> {
    seen = r;
    return std::unique_ptr<Tunnel>(new DirectTunnel(&log, port));
  };
  // Registration runs as it does without a tunnel, which shows that the whole exchange passes
  // through the dialled channel.
  s.Register(cfg);
  EXPECT_EQ(seen.Host, "jump");
  EXPECT_EQ(seen.Port, 2222);
  EXPECT_EQ(seen.Username, "me");
  EXPECT_EQ(seen.Password, "pw");
  EXPECT_EQ(seen.Timeout, 5s);
  s.client->Close();
  // One dial and one close, in that order. The host is handed over by name, so resolving it is
  // left to the far end of the tunnel.
  EXPECT_EQ(log, (std::vector<std::string>{"dial irc.behind.tunnel:6697", "close"}));
}

}  // namespace
}  // namespace tq::ircclient::testing

namespace tq::ircclient::testing {
namespace {

TEST(Scripted, KeepAlivePingsASilentServerAndGivesUp) {
  Scripted s;
  Config cfg = s.Base();
  // Two intervals matter: after 150ms of silence the client pings, and after 300ms without data it
  // gives up.
  cfg.PingInterval = 150ms;
  s.Register(cfg);
  auto ping = s.peer.WaitPrefix("PING");
  ASSERT_TRUE(ping);
  // The ping carries the configured server name as its token.
  EXPECT_EQ(*ping, "PING 127.0.0.1");
  // An answer counts as life; after that, silence ends the connection.
  s.peer.Send("PONG :127.0.0.1");
  auto err = s.events.WaitType("error", "server");
  ASSERT_TRUE(err);
  // The limit in the text is twice PingInterval: 2 * 150ms.
  EXPECT_EQ(err->Text, "IRC ping timeout: no data for 300ms");
}

}  // namespace
}  // namespace tq::ircclient::testing

namespace tq::ircclient::testing {
namespace {

TEST(Scripted, CloseWhileConnectingEndsTheWait) {
  Scripted s;
  Config cfg = s.Base();
  // Far longer than the test waits, so the quick end seen below can only come from Close.
  cfg.ConnectTimeout = 30s;
  auto done = s.StartConnect(cfg);
  auto p = s.server.Accept();
  ASSERT_TRUE(p);
  s.peer = std::move(*p);
  // Reading the registration first makes sure that Connect is already waiting for the server's
  // answer when Close is called from this thread.
  s.ReadRegistration();
  s.client->Close();
  ASSERT_EQ(done.wait_for(tq::testsupport::kDeadline), std::future_status::ready);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "IRC connection closed before registration");
  std::lock_guard lock(s.mu);
  // The caller who closed learns of it from Connect's status; no error event, OnError or OnClose
  // is added.
  EXPECT_TRUE(s.order.empty());
}

}  // namespace
}  // namespace tq::ircclient::testing
