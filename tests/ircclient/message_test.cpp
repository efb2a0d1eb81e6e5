// Wire parsing and writing, CTCP, argument splitting and remembered rooms.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "ircclient/client.hpp"
#include "ircclient/message.hpp"
#include "ircclient/rooms.hpp"

namespace tq::ircclient {
namespace {

// A server name in the source lands in From.Nick, with User and Host left empty. Parameters
// exclude the colon that marks the trailing one, and blanks inside that parameter survive, as in
// the 353 row.
TEST(ParseMessage, ReadsTagsSourceCommandAndParameters) {
  struct Case {
    std::string line;
    std::string nick, user, host, command;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {":alice!al@host.example PRIVMSG #room :hello there", "alice", "al", "host.example", "PRIVMSG", {"#room", "hello there"}},
      {"PING :irc.test.local", "", "", "", "PING", {"irc.test.local"}},
      {":irc.test.local 001 bob :Welcome", "irc.test.local", "", "", "001", {"bob", "Welcome"}},
      {":srv 353 me = #a :@bob alice +carol", "srv", "", "", "353", {"me", "=", "#a", "@bob alice +carol"}},
      {"  :x   JOIN   #a  ", "x", "", "", "JOIN", {"#a"}},           // runs of blanks
      {":x privmsg #a ::-)", "x", "", "", "PRIVMSG", {"#a", ":-)"}},  // command upper-cased, colon kept
      {":x TOPIC #a :", "x", "", "", "TOPIC", {"#a", ""}},           // empty trailing parameter
      {"QUIT", "", "", "", "QUIT", {}},
      {"@a=1;b :n!u@h NOTICE * :x", "n", "u", "h", "NOTICE", {"*", "x"}},
  };
  for (const auto& c : cases) {
    auto m = ParseMessage(c.line);
    ASSERT_TRUE(m) << c.line << ": " << m.error().Text();
    EXPECT_EQ(m->From.Nick, c.nick) << c.line;
    EXPECT_EQ(m->From.User, c.user) << c.line;
    EXPECT_EQ(m->From.Host, c.host) << c.line;
    EXPECT_EQ(m->Command, c.command) << c.line;
    EXPECT_EQ(m->Params, c.params) << c.line;
  }
}

TEST(ParseMessage, UnescapesTagsAndTakesServerTime) {
  auto m = ParseMessage("@time=2024-05-06T07:08:09.250Z;msgid=a\\:b\\sc\\\\d\\;x=\\ :n PRIVMSG #a :hi");
  ASSERT_TRUE(m);
  ASSERT_NE(m->Tag("msgid"), nullptr);
  EXPECT_EQ(*m->Tag("msgid"), "a;b c\\d");
  ASSERT_NE(m->Tag("x"), nullptr);
  EXPECT_EQ(*m->Tag("x"), "");  // a lone trailing backslash is dropped
  EXPECT_EQ(m->Received.UnixMilli(), 1714979289250);

  // An unreadable time tag does not make the whole line fail.
  auto bad = ParseMessage("@time=yesterday :n PRIVMSG #a :hi");
  ASSERT_TRUE(bad);
  // The comparison relies on the machine's clock being later than the timestamp used above.
  EXPECT_GT(bad->Received.UnixMilli(), 1714979289250);  // falls back to the moment of receipt
}

TEST(ParseMessage, RefusesMalformedLines) {
  // The NUL row needs its length of 15, or the string would end before the bad byte and parse
  // normally. The last row exceeds the tag limit by a single byte.
  const std::string cases[] = {
      "",
      "   ",
      ":onlysource",
      ": PRIVMSG #a :x",
      "@tags-only",
      "12 a",                        // numerics have three digits
      "PRIV-MSG #a",                 // not a command word
      std::string("PRIVMSG #a :a\0b", 15),
      "PRIVMSG #a :a\rQUIT",
      "PRIVMSG #a :a\nQUIT",
      "@" + std::string(kMaxTagBytes + 1, 'a') + " PING x",
  };
  for (const auto& line : cases) EXPECT_FALSE(ParseMessage(line)) << line;
}

TEST(FormatMessage, WritesTrailingParameterOnlyWhenNeeded) {
  struct Case {
    std::string command;
    std::vector<std::string> params;
    std::string line;
  };
  // The last parameter gets a colon when it is empty, contains a blank or itself begins with a
  // colon, so ":)" is written as "::)". Otherwise the reader would lose it, split it or strip its
  // first character.
  const Case cases[] = {
      {"PRIVMSG", {"bob", "hello there"}, "PRIVMSG bob :hello there\r\n"},
      {"PRIVMSG", {"bob", "hello"}, "PRIVMSG bob hello\r\n"},
      {"TOPIC", {"#a", ""}, "TOPIC #a :\r\n"},
      {"PRIVMSG", {"#a", ":)"}, "PRIVMSG #a ::)\r\n"},
      {"LIST", {}, "LIST\r\n"},
      {"USER", {"u", "0", "*", "Real Name"}, "USER u 0 * :Real Name\r\n"},
  };
  for (const auto& c : cases) {
    auto line = FormatMessage(c.command, c.params);
    ASSERT_TRUE(line) << c.line << ": " << line.error().Text();
    EXPECT_EQ(*line, c.line);
  }
}

TEST(FormatMessage, RefusesLineBreaksNulAndMisplacedParameters) {
  // The final three rows hold values that are fine in last place but not before it, because only
  // the last parameter can carry the protecting colon. Each row needs two entries, as the failure
  // text reads params[1].
  const std::vector<std::vector<std::string>> bad = {
      {"#a", "hi\r\nQUIT :bye"}, {"#a", "hi\nQUIT"}, {"#a", "hi\rx"}, {"#a\r\n", "x"}, {std::string("#a\0", 3), "x"},
      {"two words", "x"},         {":colon", "x"},   {"", "x"},
  };
  for (const auto& params : bad) EXPECT_FALSE(FormatMessage("PRIVMSG", params)) << params[0] << "|" << params[1];
  EXPECT_FALSE(FormatMessage("PRIV MSG", {"x"}));
  EXPECT_FALSE(FormatMessage("", {"x"}));

  auto crlf = FormatMessage("PRIVMSG", {"#a", "x\r\ny"});
  ASSERT_FALSE(crlf);
  EXPECT_EQ(crlf.error().Text(), "IRC parameter 2 of PRIVMSG contains CR, LF or NUL");

  // 512 bytes with CR LF is the most a line may hold.
  std::string fits(512 - std::string("PRIVMSG #a :\r\n").size(), 'x');
  // The blank forces the colon that the size calculation counted. The frame takes 14 bytes and the
  // text 498, so the line is exactly 512; without the blank it would be 511, and adding one "x"
  // would still fit.
  fits[0] = ' ';
  EXPECT_TRUE(FormatMessage("PRIVMSG", {"#a", fits}));
  auto tooLong = FormatMessage("PRIVMSG", {"#a", fits + "x"});
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "IRC line too long: 513 bytes exceeds 512 bytes");
}

TEST(ParseMessage, HostileLinesNeverCrashAndRoundTrip) {
  // Random lines over the characters that matter to the grammar; whatever
  // parses and can be written again must read back the same.
  std::mt19937 rng(12345);
  const char chars[] = "@:;= !\\#aZ09\x01\r\n";
  std::string alphabet(chars, sizeof chars);  // the terminating NUL is one of them
  // The fixed seed and plain modulo arithmetic repeat the same lines on each run. Lengths run from
  // 0 to 39, so empty input can occur too.
  for (int i = 0; i < 20000; ++i) {
    std::string line;
    size_t n = rng() % 40;
    for (size_t k = 0; k < n; ++k) line.push_back(alphabet[rng() % alphabet.size()]);
    auto m = ParseMessage(line);
    if (!m) continue;
    auto out = FormatMessage(m->Command, m->Params);
    if (!out) continue;
    // Cuts off the CR LF that FormatMessage appended. Tags and source are not compared below,
    // because FormatMessage was given only the command and parameters.
    auto back = ParseMessage(std::string_view(*out).substr(0, out->size() - 2));
    ASSERT_TRUE(back) << *out;
    EXPECT_EQ(back->Command, m->Command);
    EXPECT_EQ(back->Params, m->Params) << line;
  }
}

// The literals are split after "\x01" because a hex escape swallows following hex digits, and the
// A and C of ACTION are such digits. "\x01VERSION" needs no split, since V is not one. The ACTIONS
// case shows that the whole word must match, not just its beginning.
TEST(Ctcp, ActionRoundTrip) {
  EXPECT_TRUE(IsAction("\x01" "ACTION waves\x01"));
  EXPECT_EQ(ActionText("\x01" "ACTION waves hello\x01"), "waves hello");
  EXPECT_EQ(ActionText("\x01" "ACTION waves"), "waves");  // unterminated, as some clients send
  EXPECT_EQ(MakeAction("jumps"), "\x01" "ACTION jumps\x01");
  EXPECT_FALSE(IsAction("\x01VERSION\x01"));
  EXPECT_FALSE(IsAction("\x01" "ACTIONS x\x01"));
  EXPECT_FALSE(IsAction("ACTION waves"));
}

TEST(SplitFirstArg, SplitsFirstWordFromTrimmedRest) {
  struct Case {
    std::string in, first, rest;
    bool ok;
  };
  // Ok is false only for the empty input; a lone word succeeds with an empty Rest. Blanks within
  // Rest are kept, and a tab separates words as a space does.
  const Case cases[] = {
      {"bob hello there", "bob", "hello there", true},
      {"bob", "bob", "", true},
      {"#a   key with blanks  ", "#a", "key with blanks", true},
      {"", "", "", false},
      {"a\tb", "a", "b", true},
  };
  for (const auto& c : cases) {
    auto r = SplitFirstArg(c.in);
    EXPECT_EQ(r.First, c.first) << c.in;
    EXPECT_EQ(r.Rest, c.rest) << c.in;
    EXPECT_EQ(r.Ok, c.ok) << c.in;
  }
}

TEST(EventJSON, LeavesOutEmptyFields) {
  Event e;
  e.Type = "kick";
  e.Target = "#a";
  e.From = "op";
  e.Command = "bob";
  e.Timestamp = 5;
  // Comparing the dumped text pins the key order as well as the omissions.
  EXPECT_EQ(DumpJSON(Json(e)), R"({"type":"kick","target":"#a","from":"op","command":"bob","timestamp":5})");
  Event r;
  r.Type = "rooms";
  r.Rooms = {{"#a", "", 0}, {"#b", "t", 3}};
  // Unlike other empty fields, a zero timestamp is still written. Within a room, an empty topic
  // and a zero user count are left out.
  EXPECT_EQ(DumpJSON(Json(r)), R"({"type":"rooms","timestamp":0,"rooms":[{"name":"#a"},{"name":"#b","topic":"t","users":3}]})");
}

// Room store kept in memory, with public members so that tests can preset lists and switch
// failures on.
class MemoryRoomStore : public RoomStore {
 public:
  Result<std::vector<std::string>> GetIRCLastRooms(const std::string& id) override {
    if (failGet) return Fail("disk gone");
    // An unknown id yields an empty list, as operator[] creates the entry.
    return rooms[id];
  }
  Status SaveIRCLastRooms(const std::string& id, const std::vector<std::string>& list) override {
    // Failing before the assignment leaves the previously saved list intact, which the saver test
    // checks.
    if (failSave) return Fail("storage: failed to save IRC channel state: locked");
    rooms[id] = list;
    return Ok();
  }
  std::map<std::string, std::vector<std::string>> rooms;
  bool failGet = false, failSave = false;
};

// Names are trimmed, blanks dropped and case ignored when comparing: "#Ops" comes first, so the
// later "#ops" vanishes, while "#new" follows "#dev" in order of appearance.
TEST(RememberedRooms, MergeKeepsFirstSpellingAndOrder) {
  EXPECT_EQ(MergeRooms({{"#Ops", "  #dev ", "   "}, {"#ops", "#new", "#DEV", ""}}),
            (std::vector<std::string>{"#Ops", "#dev", "#new"}));
  EXPECT_EQ(MergeRooms({{" #Alpha ", "", "#beta", "#ALPHA"}, {"#beta", "  ", "#gamma", "#Gamma"}}),
            (std::vector<std::string>{"#Alpha", "#beta", "#gamma"}));
  EXPECT_TRUE(MergeRooms({}).empty());
}

TEST(RememberedRooms, OnlyValidChannelNamesAreJoinedAgain) {
  MemoryRoomStore store;
  // Surrounding blanks are trimmed before the check, so " #spaced " survives. Refused are a
  // missing prefix, an inner blank, a comma, which would separate two rooms in a JOIN, and a name
  // of 61 characters.
  store.rooms["p1"] = {"#ok", " #spaced ", "no-prefix", "#with space", "#a,#b", "#" + std::string(60, 'x'), "&local"};
  auto rooms = LoadRememberedRooms(store, "p1");
  ASSERT_TRUE(rooms);
  EXPECT_EQ(*rooms, (std::vector<std::string>{"#ok", "#spaced", "&local"}));

  // A read failure must reach the caller unchanged, not look like an empty list.
  store.failGet = true;
  auto failed = LoadRememberedRooms(store, "p1");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "disk gone");
}

TEST(RememberedRooms, SaverStoresAndReportsFailureAsSystemEvent) {
  auto store = std::make_shared<MemoryRoomStore>();
  std::vector<Event> events;
  // The callback holds events by reference, so events must outlive save.
  auto save = RoomRememberer(store, "p1", [&](const Event& e) { events.push_back(e); });
  save({"#a", "#b"});
  EXPECT_EQ(store->rooms["p1"], (std::vector<std::string>{"#a", "#b"}));
  EXPECT_TRUE(events.empty());

  store->failSave = true;
  // The saver returns nothing to check, so the event is how this failure becomes visible.
  save({"#a"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "system");
  EXPECT_EQ(events[0].Target, "server");
  EXPECT_EQ(events[0].Text, "Could not remember open IRC rooms: storage: failed to save IRC channel state: locked");
  EXPECT_GT(events[0].Timestamp, 0);
  EXPECT_EQ(store->rooms["p1"], (std::vector<std::string>{"#a", "#b"}));
}

// User and RealName fall back to Nick. Room queries and refusals already work on a client that was
// never connected, and a name made only of blanks counts as missing.
TEST(ClientNew, AppliesDefaults) {
  Config cfg;
  cfg.Nick = "alice";
  auto c = Client::New(cfg);
  EXPECT_EQ(c->Settings().ConnectTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c->Settings().User, "alice");
  EXPECT_EQ(c->Settings().RealName, "alice");
  EXPECT_TRUE(c->Rooms().empty());
  EXPECT_TRUE(c->Users("#a").empty());
  EXPECT_EQ(c->Join("  ").error().Text(), "room is required");
  EXPECT_EQ(c->Part("").error().Text(), "room is required");
}

}  // namespace
}  // namespace tq::ircclient
