// Typed input: what each command puts on the wire, what it echoes locally,
// and what it refuses without sending anything.
#include <gtest/gtest.h>

#include "scripted.hpp"

namespace tq::ircclient::testing {
namespace {

// One table row. The lines in sent are written without CR LF, and the defaults on the echo fields
// let a row that stops after sent expect no local event.
struct InputCase {
  std::string target;
  std::string text;
  std::vector<std::string> sent;
  std::string echoType = "";  // empty: no local event
  std::string echoTarget = "";
  std::string echoText = "";
};

// All rows run in order on one registered client. "/" alone is sent as plain text while "/   "
// sends nothing, yet both succeed. /whois and /who give one line per name, whereas /list joins its
// names with a comma. /part, /names, /topic and /who without a name use the active tab, but
// "server" is not a room, so /names goes out bare there. /Mode is upper-cased and passed on, and
// /raw PRIVMSG is sent without the echo that /msg gives.
TEST(TypedInput, CommandsAndPlainText) {
  const InputCase cases[] = {
      {"#a", "hello there", {"PRIVMSG #a :hello there"}, "message", "#a", "hello there"},
      {"#a", "  padded  ", {"PRIVMSG #a padded"}, "message", "#a", "padded"},
      {"#a", "/", {"PRIVMSG #a /"}, "message", "#a", "/"},
      {"#a", "", {}},
      {"#a", "   ", {}},
      {"#a", "/   ", {}},
      {"#a", "/JOIN #b", {"JOIN #b"}},
      {"#a", "/j #b", {"JOIN #b"}},
      {"#a", "/join #b sekrit key", {"JOIN #b :sekrit key"}},
      {"#a", "/join #b key", {"JOIN #b key"}},
      {"#a", "/part", {"PART #a"}},
      {"#a", "/leave #b  see you ", {"PART #b :see you"}},
      {"server", "/part #b", {"PART #b"}},
      {"#a", "/msg bob hello there", {"PRIVMSG bob :hello there"}, "message", "bob", "hello there"},
      {"server", "/query bob hi", {"PRIVMSG bob hi"}, "message", "bob", "hi"},
      {"#a", "/notice bob heads up", {"NOTICE bob :heads up"}, "notice", "bob", "heads up"},
      {"#a", "/me waves", {"PRIVMSG #a :\x01" "ACTION waves\x01"}, "action", "#a", "waves"},
      {"bob", "/action  shrugs  ", {"PRIVMSG bob :\x01" "ACTION shrugs\x01"}, "action", "bob", "shrugs"},
      {"#a", "/nick carol extra words", {"NICK carol"}},
      {"#a", "/topic", {"TOPIC #a :"}},
      {"#a", "/topic #b new topic", {"TOPIC #b :new topic"}},
      {"#a", "/list", {"LIST"}},
      {"#a", "/list #a #b", {"LIST #a,#b"}},
      {"server", "/names", {"NAMES"}},
      {"#a", "/names", {"NAMES #a"}},
      {"server", "/names #x", {"NAMES #x"}},
      {"#a", "/whois bob carol", {"WHOIS bob", "WHOIS carol"}},
      {"#a", "/who", {"WHO #a %tcuhnr,2"}},
      {"server", "/who bob #c", {"WHO bob %tcuhnr,2", "WHO #c %tcuhnr,2"}},
      {"#a", "/raw PRIVMSG #a :raw text", {"PRIVMSG #a :raw text"}},
      {"#a", "/quote MODE #a +m", {"MODE #a +m"}},
      {"#a", "/Mode #a +o bob", {"MODE #a +o bob"}},
      {"#a", "/away", {"AWAY"}},
      {"", "/help", {}, "system", "server",
       "Commands: /join, /part, /msg, /notice, /me, /nick, /topic, /list, /names, /whois, /who, /raw, /quit"},
      {"#a", "/HELP me", {}, "system", "#a",
       "Commands: /join, /part, /msg, /notice, /me, /nick, /topic, /list, /names, /whois, /who, /raw, /quit"},
  };
  Scripted s;
  s.Register(s.Base());
  for (const auto& c : cases) {
    // Events from registration or an earlier row would otherwise upset the count checked below.
    s.events.Clear();
    auto st = s.client->HandleInput(c.target, c.text);
    ASSERT_TRUE(st) << c.text << ": " << st.error().Text();
    // The whole list is compared, so an extra line fails as surely as a missing one.
    EXPECT_EQ(s.LinesUntilSentinel(), c.sent) << c.text;
    auto local = s.events.All();
    if (c.echoType.empty()) {
      EXPECT_TRUE(local.empty()) << c.text;
      // With no event expected, local may be empty and local[0] must not be read.
      continue;
    }
    ASSERT_EQ(local.size(), 1u) << c.text;
    EXPECT_EQ(local[0].Type, c.echoType) << c.text;
    EXPECT_EQ(local[0].Target, c.echoTarget) << c.text;
    EXPECT_EQ(local[0].Text, c.echoText) << c.text;
    // System text has no sender. No row after /nick expects another kind of echo, so the sender's
    // name following a nick request is not pinned here.
    EXPECT_EQ(local[0].From, c.echoType == "system" ? "" : "alice") << c.text;
    EXPECT_GT(local[0].Timestamp, 0) << c.text;
  }
}

TEST(TypedInput, RefusalsSendNothing) {
  // Target, text and the exact error. Strings holding a NUL need an explicit length, since the
  // plain constructor would stop there: "/notice bob a" is 13 characters, plus NUL and "b" makes
  // 15. Parameters are counted from 1, so message text is parameter 2 of PRIVMSG. In the last row
  // "PRIVMSG bob " takes 12 bytes, the text 600 and CR LF 2, which gives 614.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"server", "hello", "select a room or use /msg <nick> <message>"},
      {"", "/", "select a room or use /msg <nick> <message>"},
      {"#a", "/join", "/join requires a room"},
      {"server", "/part", "/part requires a room"},
      {"#a", "/part server", "/part requires a room"},
      {"#a", "/msg", "/msg requires a target and message"},
      {"#a", "/query bob", "/msg requires a target and message"},
      {"#a", "/notice bob", "/notice requires a target and message"},
      {"server", "/me waves", "/me requires an active room or private tab"},
      {"#a", "/me", "/me requires an action"},
      {"#a", "/nick", "/nick requires a nickname"},
      {"server", "/topic", "/topic requires a room"},
      {"#a", "/whois", "/whois requires a nickname"},
      {"server", "/who", "/who requires a target"},
      {"#a", "/raw", "/raw requires an IRC command"},
      {"#a", "/raw 12 not a command", "invalid event: 12 not a command"},
      {"#a", "/raw :source", "invalid event: :source"},
      {"#a", "/raw PRIVMSG #a :x\r\nQUIT :injected", "invalid event: PRIVMSG #a :x\r\nQUIT :injected"},
      {"#a", "/b@d word", "invalid event: B@D word"},
      {"#a", "hello\r\nQUIT :injected", "IRC parameter 2 of PRIVMSG contains CR, LF or NUL"},
      {"#a", "/msg bob hi\nQUIT", "IRC parameter 2 of PRIVMSG contains CR, LF or NUL"},
      {"#a", std::string("/notice bob a\0b", 15), "IRC parameter 2 of NOTICE contains CR, LF or NUL"},
      {"#a", std::string("/whois bob bad\0nick", 19), "IRC parameter 1 of WHOIS contains CR, LF or NUL"},
      {"#a", "/topic #a line\nbreak", "IRC parameter 2 of TOPIC contains CR, LF or NUL"},
      {"#a", "/join #a key\r\nQUIT", "IRC parameter 2 of JOIN contains CR, LF or NUL"},
      {"#a", "/msg bob " + std::string(600, 'x'), "IRC line too long: 614 bytes exceeds 512 bytes"},
  };
  Scripted s;
  s.Register(s.Base());
  // One client serves all rows, so bytes left behind by a refused command would show up in a later
  // row.
  for (const auto& [target, text, message] : cases) {
    s.events.Clear();
    auto st = s.client->HandleInput(target, text);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Text(), message) << text;
    // This matters most for "/whois bob bad\0nick": bob is valid, but the second name must be
    // checked before the first WHOIS goes out.
    EXPECT_EQ(s.LinesUntilSentinel(), std::vector<std::string>{}) << text;
    // A refused message must not be echoed, or the user would see text that was not sent.
    EXPECT_TRUE(s.events.All().empty()) << text;
  }
  // A bad room among several: none of the packed JOIN lines goes out.
  EXPECT_FALSE(s.client->Join("#ok,#bad\nQUIT"));
  EXPECT_EQ(s.LinesUntilSentinel(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tq::ircclient::testing
