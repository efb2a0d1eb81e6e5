// The client against a real ngircd: plain, with a server password and over
// TLS with a test CA; a raw second connection plays the other user.
#include <gtest/gtest.h>

#include <map>

#include "core/format.hpp"
#include "ircclient/rooms.hpp"
#include "support/ngircd/ngircd.hpp"
#include "test_util.hpp"

namespace tq::ircclient::testing {
namespace {

using testsupport::Ngircd;
using testsupport::NgircdOptions;

// EXPECT-style reporting is used because gtest's fatal assertions need a void function. A failed
// start records the server's error text and yields null, so callers must ASSERT the pointer before
// they touch it.
std::unique_ptr<Ngircd> StartServer(const NgircdOptions& opts) {
  auto s = Ngircd::Start(opts);
  if (!s) {
    ADD_FAILURE() << s.error().Text();
    return nullptr;
  }
  return std::move(*s);
}

// Another user on the server, speaking the protocol by hand.
LinePeer OtherUser(int port, const std::string& nick, const std::string& pass = "") {
  auto p = LinePeer::Dial(port);
  // This cannot be an ASSERT, as the function returns a value. A failed dial marks the test as
  // failed and hands back an unconnected peer.
  EXPECT_TRUE(p);
  if (!p) return {};
  // PASS has to come before NICK and USER, because the server judges the password when
  // registration completes.
  if (!pass.empty()) p->Send("PASS " + pass);
  p->Send("NICK " + nick);
  p->Send("USER " + nick + " 0 * :" + nick);
  // Numeric 001 confirms registration, so on return the caller can send JOIN or PRIVMSG straight
  // away.
  EXPECT_TRUE(p->WaitContains(" 001 " + nick));
  return std::move(*p);
}

// Bundles a client with everything its callbacks write to. The callbacks set in Base capture this,
// so a Session must stay at one address while its client lives.
struct Session {
  Events events;
  // Guards roomChanges and errors, which the callbacks append to; tests hold it while reading
  // them.
  std::mutex mu;
  std::vector<std::vector<std::string>> roomChanges;
  std::vector<std::string> errors;
  std::shared_ptr<Client> client;

  // Closes the client while the lists and the mutex still exist. The pointer is null if a test
  // ended before Connect.
  ~Session() {
    if (client) client->Close();
  }

  // The returned config is a starting point. A test that replaces a callback loses the recording
  // that went with it: with another OnRoomsChanged, roomChanges stays empty.
  Config Base(int port, const std::string& nick = "alice") {
    Config cfg;
    cfg.Server = "127.0.0.1";
    cfg.Port = port;
    cfg.Nick = nick;
    cfg.ConnectTimeout = 10s;
    cfg.OnEvent = events.Handler();
    cfg.OnError = [this](const Error& e) {
      std::lock_guard lock(mu);
      errors.push_back(e.Text());
    };
    cfg.OnRoomsChanged = [this](const std::vector<std::string>& rooms) {
      std::lock_guard lock(mu);
      roomChanges.push_back(rooms);
    };
    return cfg;
  }
  // The client is stored before it connects, so the destructor also closes one whose Connect
  // failed.
  Status Connect(Config cfg) {
    client = Client::New(std::move(cfg));
    return client->Connect();
  }
};

// The comparison is exact in order and in prefixes: {"bob", "@alice"} would not match {"@alice",
// "bob"}.
bool HasUsers(const Event& e, const std::string& room, const std::vector<std::string>& users) {
  return e.Type == "users" && e.Target == room && e.Users == users;
}

TEST(Ngircd, ChatInOneRoomWithAnotherUser) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  Session s;
  Config cfg = s.Base(server->Port());
  cfg.AutoJoinRooms = {"#tq"};
  auto st = s.Connect(cfg);
  ASSERT_TRUE(st) << st.error().Text() << "\n" << server->Log();
  auto connected = s.events.WaitType("system");
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->Text, Sprintf("Connected to 127.0.0.1:%d", server->Port()));
  // The first user to enter a channel becomes its operator, hence the @. Waiting here puts alice
  // in the room before bob, and her operator status is what makes the later /kick possible.
  ASSERT_TRUE(s.events.WaitFor([](const Event& e) { return HasUsers(e, "#tq", {"@alice"}); }));

  LinePeer bob = OtherUser(server->Port(), "bob");
  bob.Send("JOIN #tq");
  auto join = s.events.WaitFor([](const Event& e) { return e.Type == "join" && e.From == "bob"; });
  ASSERT_TRUE(join);
  EXPECT_EQ(join->Text, "bob joined #tq");
  EXPECT_EQ(join->Target, "#tq");
  ASSERT_TRUE(s.events.WaitFor([](const Event& e) { return HasUsers(e, "#tq", {"@alice", "bob"}); }));
  EXPECT_EQ(s.client->Users("#tq"), (std::vector<std::string>{"@alice", "bob"}));

  ASSERT_TRUE(s.client->HandleInput("#tq", "/topic #tq Hello world"));
  auto topic = s.events.WaitType("topic", "#tq");
  ASSERT_TRUE(topic);
  EXPECT_EQ(topic->Topic, "Hello world");
  EXPECT_EQ(topic->From, "alice");
  // The fields are name, topic and user count; 2 stands for alice and bob.
  EXPECT_EQ(s.client->Rooms(), (std::vector<RoomInfo>{{"#tq", "Hello world", 2}}));

  bob.Send("PRIVMSG #tq :hi alice");
  auto msg = s.events.WaitFor([](const Event& e) { return e.Type == "message" && e.From == "bob"; });
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->Target, "#tq");
  EXPECT_EQ(msg->Text, "hi alice");

  ASSERT_TRUE(s.client->HandleInput("#tq", "hello bob"));
  EXPECT_TRUE(bob.WaitContains(" PRIVMSG #tq :hello bob"));
  ASSERT_TRUE(s.client->HandleInput("#tq", "/me waves"));
  // The literal is split because a hex escape takes in all hex digits that follow: written as one,
  // \x01AC would be read as a single character.
  EXPECT_TRUE(bob.WaitContains(" PRIVMSG #tq :\x01" "ACTION waves\x01"));
  ASSERT_TRUE(s.client->HandleInput("#tq", "/msg bob private words"));
  EXPECT_TRUE(bob.WaitContains(" PRIVMSG bob :private words"));

  bob.Send("PRIVMSG alice :back to you");
  bob.Send("NOTICE alice :a notice");
  auto priv = s.events.WaitFor([](const Event& e) { return e.Type == "message" && e.Text == "back to you"; });
  ASSERT_TRUE(priv);
  // The line was addressed to alice, but the event is filed under its sender, so a private
  // conversation keeps one target. The notice below follows the same rule.
  EXPECT_EQ(priv->Target, "bob");
  auto notice = s.events.WaitFor([](const Event& e) { return e.Type == "notice" && e.Text == "a notice"; });
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Target, "bob");

  bob.Send("NICK robert");
  auto nick = s.events.WaitType("nick");
  ASSERT_TRUE(nick);
  EXPECT_EQ(nick->From, "bob");
  EXPECT_EQ(nick->Text, "robert");
  // The rename replaces bob's entry; a leftover bob would make the exact comparison fail.
  ASSERT_TRUE(s.events.WaitFor([](const Event& e) { return HasUsers(e, "#tq", {"@alice", "robert"}); }));

  ASSERT_TRUE(s.client->ListRooms());
  auto list = s.events.WaitType("room-list");
  ASSERT_TRUE(list);
  // ngircd also lists its own &SERVER channel.
  auto tq = std::find_if(list->Rooms.begin(), list->Rooms.end(), [](const RoomInfo& r) { return r.Name == "#tq"; });
  ASSERT_NE(tq, list->Rooms.end());
  EXPECT_EQ(*tq, (RoomInfo{"#tq", "Hello world", 2}));

  // The words are room, nick and reason. The colon is dropped from the reason, and the event
  // carries the kicked nick in Command.
  ASSERT_TRUE(s.client->HandleInput("#tq", "/kick #tq robert :bye now"));
  auto kick = s.events.WaitType("kick");
  ASSERT_TRUE(kick);
  EXPECT_EQ(kick->Command, "robert");
  EXPECT_EQ(kick->From, "alice");
  EXPECT_EQ(kick->Text, "bye now");
  EXPECT_EQ(s.client->Users("#tq"), std::vector<std::string>{"@alice"});

  // Without an argument, /part leaves the room the input was typed in, here #tq.
  ASSERT_TRUE(s.client->HandleInput("#tq", "/part"));
  ASSERT_TRUE(s.events.WaitType("part", "#tq"));
  EXPECT_TRUE(s.client->Rooms().empty());

  ASSERT_TRUE(s.client->HandleInput("server", "/nick alicia"));
  ASSERT_TRUE(s.events.WaitFor([](const Event& e) { return e.Type == "nick" && e.Text == "alicia"; }));
  EXPECT_EQ(s.client->CurrentNick(), "alicia");

  std::lock_guard lock(s.mu);
  // Only alice's own join and part change the room list. Bob's join, rename and kick, the topic
  // and alice's new nick add no entry.
  EXPECT_EQ(s.roomChanges, (std::vector<std::vector<std::string>>{{"#tq"}, {}}));
  EXPECT_TRUE(s.errors.empty());
}

TEST(Ngircd, ServerPassword) {
  NgircdOptions opts;
  opts.Password = "srvpass";
  auto server = StartServer(opts);
  ASSERT_TRUE(server);
  {
    Session s;
    Config cfg = s.Base(server->Port());
    cfg.ServerPass = "srvpass";
    auto st = s.Connect(cfg);
    EXPECT_TRUE(st) << st.error().Text();
  }
  for (std::string pass : {"wrong", ""}) {
    Session s;
    Config cfg = s.Base(server->Port(), "mallory");
    cfg.ServerPass = pass;
    auto st = s.Connect(cfg);
    // This must be fatal, since error() has a meaning only on a failed status.
    ASSERT_FALSE(st) << pass;
    // Connect puts its own prefix before the server's ERROR text, while the error event below
    // carries the server's text alone.
    EXPECT_EQ(st.error().Text(), "IRC server closed the connection: Access denied: Bad password?") << pass;
    EXPECT_TRUE(s.events.WaitFor([](const Event& e) { return e.Type == "error" && e.Text == "Access denied: Bad password?"; }));
  }
}

TEST(Ngircd, RoomsRememberedAcrossConnections) {
  auto server = StartServer({});
  ASSERT_TRUE(server);
  class MemoryStore : public RoomStore {
   public:
    Result<std::vector<std::string>> GetIRCLastRooms(const std::string& id) override {
      std::lock_guard lock(mu);
      // operator[] creates an empty entry for an unknown id, so a first load succeeds with an
      // empty list.
      return rooms[id];
    }
    Status SaveIRCLastRooms(const std::string& id, const std::vector<std::string>& list) override {
      std::lock_guard lock(mu);
      // The whole list is replaced, not extended, which is how a parted room drops out of the
      // store.
      rooms[id] = list;
      return Ok();
    }
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> rooms;
  };
  auto store = std::make_shared<MemoryStore>();
  {
    Session s;
    Config cfg = s.Base(server->Port());
    // Takes the place of the recorder from Base, so room changes go to the store under "p1".
    cfg.OnRoomsChanged = RoomRememberer(store, "p1", s.events.Handler());
    ASSERT_TRUE(s.Connect(cfg));
    ASSERT_TRUE(s.client->HandleInput("server", "/join #one"));
    ASSERT_TRUE(s.client->HandleInput("server", "/join #two"));
    ASSERT_TRUE(s.client->HandleInput("server", "/join #three"));
    ASSERT_TRUE(s.client->HandleInput("#two", "/part"));
    // Without this wait the session could end before the part was handled, leaving #two in the
    // stored list.
    ASSERT_TRUE(s.events.WaitType("part", "#two"));
  }
  EXPECT_EQ(store->rooms["p1"], (std::vector<std::string>{"#one", "#three"}));
  // Whatever else the stored list holds is not joined.
  store->rooms["p1"].push_back("not a channel");
  store->rooms["p1"].push_back("#bad,#worse");

  Session s;
  Config cfg = s.Base(server->Port());
  auto remembered = LoadRememberedRooms(*store, "p1");
  ASSERT_TRUE(remembered);
  // The first spelling wins and case is ignored: #THREE and #four come from the given list, the
  // stored #three is then a duplicate, and #one is added last.
  cfg.AutoJoinRooms = MergeRooms({{"#THREE", "#four"}, *remembered});
  EXPECT_EQ(cfg.AutoJoinRooms, (std::vector<std::string>{"#THREE", "#four", "#one"}));
  ASSERT_TRUE(s.Connect(cfg));
  // Rooms are confirmed one by one, so earlier "rooms" events hold fewer entries; only the one
  // with three will do.
  ASSERT_TRUE(s.events.WaitFor([&](const Event& e) { return e.Type == "rooms" && e.Rooms.size() == 3; }));
  std::vector<std::string> names;
  for (const auto& r : s.client->Rooms()) names.push_back(r.Name);
  // The order ignores case. Sorted by bytes, #THREE would come first, as capitals precede small
  // letters.
  EXPECT_EQ(names, (std::vector<std::string>{"#four", "#one", "#THREE"}));  // as the server spells them
}

// Carries the "tunnelled" channel over plain TCP to a fixed local port.
class LocalTunnel : public Tunnel {
 public:
  // The string is borrowed, not owned. Dial overwrites it; Close leaves it alone.
  LocalTunnel(int port, std::string* dialled) : port_(port), dialled_(dialled) {}
  Result<UniqueFd> Dial(const std::string& host, int port, std::chrono::milliseconds timeout) override {
    *dialled_ = JoinHostPort(host, port);
    // The requested host and port are only recorded. The connection goes to the fixed local port,
    // with the timeout turned into a deadline counted from now.
    return DialTCP("127.0.0.1", port_, Clock::now() + timeout);
  }
  // There is nothing to release, as the socket was handed to Dial's caller in a UniqueFd.
  void Close() override {}

 private:
  int port_;
  std::string* dialled_;
};

TEST(Ngircd, TLSWithTestCA) {
  NgircdOptions opts;
  opts.TLS = true;
  auto server = StartServer(opts);
  ASSERT_TRUE(server);
  // The certificate has to match both a host name and an IP address, so each form gets its own
  // connection.
  for (const char* name : {"localhost", "127.0.0.1"}) {
    Session s;
    const std::string nick = name[0] == 'l' ? "alice" : "carol";  // the previous one may still be leaving
    Config cfg = s.Base(server->TLSPort(), nick);
    cfg.Server = name;
    cfg.UseTLS = true;
    cfg.TLSCAFile = server->CAFile();
    cfg.AutoJoinRooms = {"#secure"};
    auto st = s.Connect(cfg);
    ASSERT_TRUE(st) << name << ": " << st.error().Text();
    ASSERT_TRUE(s.events.WaitFor([&](const Event& e) { return HasUsers(e, "#secure", {"@" + nick}); })) << name;
    ASSERT_TRUE(s.client->HandleInput("#secure", "/topic over tls"));  // "over" is the room: it does not exist
    ASSERT_TRUE(s.client->HandleInput("#secure", "/topic #secure over tls"));
    EXPECT_TRUE(s.events.WaitFor([](const Event& e) { return e.Type == "topic" && e.Topic == "over tls"; })) << name;
  }
  {
    Session s;
    Config cfg = s.Base(server->TLSPort());
    cfg.Server = "localhost";
    cfg.UseTLS = true;
    // This CA did not issue the server's certificate, so no chain to a trusted root can be built
    // and Connect fails in the handshake.
    cfg.TLSCAFile = server->OtherCAFile();
    auto st = s.Connect(cfg);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "IRC TLS handshake failed: certificate verify failed: unable to get local issuer certificate");
    std::lock_guard lock(s.mu);
    // The list must hold exactly one entry: the failure reaches OnError once, with the same text
    // that Connect returns.
    EXPECT_EQ(s.errors, std::vector<std::string>{st.error().Text()});
  }
  // Through a tunnel the certificate is checked against the IRC server's
  // name, not the SSH host's.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{{"localhost", true}, {"irc.other.name", false}}) {
    Session s;
    std::string dialled;
    // to_string turns the bool into 1 or 0, giving dave1 and dave0, so the two rounds never
    // compete for a nick. Port 6697 is only what the tunnel is asked for; LocalTunnel connects
    // elsewhere.
    Config cfg = s.Base(6697, "dave" + std::to_string(ok));
    cfg.Server = name;
    cfg.UseTLS = true;
    cfg.TLSCAFile = server->CAFile();
    cfg.SSHTunnel = true;
    cfg.SSHHost = "127.0.0.1";
    cfg.SSHPassword = "pw";
    int port = server->TLSPort();
    // The request is ignored, so no SSH login takes place. The password above is still needed,
    // because Connect refuses a tunnel without an authentication method.
    cfg.SSHTunnelOpener = [port, &dialled](const TunnelRequest&) -> Result<std::unique_ptr<Tunnel>> {
      return std::unique_ptr<Tunnel>(new LocalTunnel(port, &dialled));
    };
    auto st = s.Connect(cfg);
    // Checked in both rounds, since the tunnel is dialled before the certificate is seen. The IRC
    // server's name is passed on as configured, not as an address.
    EXPECT_EQ(dialled, name + ":6697");
    if (ok) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      // The CA is the right one here, so the chain verifies and only the name check can fail.
      EXPECT_EQ(st.error().Text(), "IRC TLS handshake failed: certificate verify failed: hostname mismatch");
    }
  }
}

}  // namespace
}  // namespace tq::ircclient::testing
