// What the server owes at each step of the RFB handshake, for the versions
// and security types a viewer meets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vncclient/handshake.hpp"

namespace tq::vncclient {
namespace {

// Views the string's own storage, so a span made from a temporary is valid only until the end of
// the full call expression. A plain literal such as "\x01" becomes a string that stops at the
// first NUL, which is why zero bytes are built with an explicit length.
std::span<const uint8_t> bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string be32(uint32_t v) {
  // Most significant byte first, as RFB sends its integers: be32(6) gives 00 00 00 06. The list of
  // four chars keeps zero bytes, so the result is four bytes long for any value.
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A ServerInit with the given desktop name.
std::string serverInit(const std::string& name) {
  // Twenty zero bytes fill the size and pixel format fields, then come the name length and the
  // name. For "desk" that is 28 bytes, so a cut at 22 falls in the middle of the length field.
  return std::string(20, '\0') + be32(uint32_t(name.size())) + name;
}

TEST(VNCHandshakeWatch, OwedMessagesStepByStep) {
  struct Move {
    bool server;
    std::string data;
    // Empty when the server owes nothing and the next move is the viewer's.
    std::string owedAfter;  // "ended" once the watch has ended
  };
  struct Case {
    const char* what;
    std::string greeting;
    // Order matters: each move starts from the state the one before it left behind.
    std::vector<Move> moves;
  };
  const std::string v8 = "RFB 003.008\n", v7 = "RFB 003.007\n", v3 = "RFB 003.003\n";
  // In 3.7 and 3.8 the security types are a count byte and then that many types, so a lone "\x01"
  // leaves them owed until the type itself comes. In 3.3 the server sends one four-byte type
  // instead, be32(2) for VNC authentication, and no choice by the viewer follows.
  const Case cases[] = {
      {"3.8, None",
       v8,
       {{false, v8, "security types"},
        {true, "\x01", "security types"},
        {true, "\x01", ""},
        {false, "\x01", "security result"},
        {true, be32(0), ""},
        {false, "\x01", "desktop description (ServerInit)"},
        {true, serverInit("desk").substr(0, 22), "desktop description (ServerInit)"},
        {true, serverInit("desk").substr(22), "ended"}}},
      {"3.8, VNC authentication",
       v8,
       {{false, v8, "security types"},
        {true, std::string("\x02\x02\x01", 3), ""},
        {false, "\x02", "authentication challenge"},
        {true, std::string(16, 'c'), ""},  // the person types the password meanwhile
        {false, std::string(16, 'r'), "security result"},
        {true, be32(0), ""},
        {false, std::string(1, '\0'), "desktop description (ServerInit)"},
        {true, serverInit(""), "ended"}}},
      {"3.8, refused password with its reason",
       v8,
       {{false, v8, "security types"},
        {true, std::string("\x01\x02", 2), ""},
        {false, "\x02", "authentication challenge"},
        {true, std::string(16, 'c'), ""},
        {false, std::string(16, 'r'), "security result"},
        {true, be32(1), "reason for its refusal"},
        {true, be32(6) + "wrong!", "ended"}}},
      {"3.8, no types offered",
       v8,
       {{false, v8, "security types"}, {true, std::string(1, '\0'), "reason for its refusal"}, {true, be32(0), "ended"}}},
      {"3.7, None has no security result",
       v7,
       {{false, v7, "security types"},
        {true, std::string("\x01\x01", 2), ""},
        {false, "\x01", ""},
        {false, "\x01", "desktop description (ServerInit)"},
        {true, serverInit("x"), "ended"}}},
      {"3.3: the server picks, the challenge follows unasked",
       v3,
       {{false, v3, "security types"},
        {true, be32(2), "authentication challenge"},
        {true, std::string(16, 'c'), ""},
        {false, std::string(16, 'r'), "security result"},
        {true, be32(0) , ""},
        {false, "\x01", "desktop description (ServerInit)"}}},
      {"a viewer of 3.3 with a server of 3.8 speaks 3.3",
       v8,
       {{false, v3, "security types"}, {true, be32(1), ""}, {false, "\x01", "desktop description (ServerInit)"}}},
      {"a type we do not follow ends the watch",
       v8,
       {{false, v8, "security types"}, {true, std::string("\x01\x13", 2), ""}, {false, "\x13", "ended"}}},
      {"a viewer that speaks out of turn ends the watch",
       v8,
       {{false, v8, "security types"}, {false, "\x01", "ended"}}},
      {"everything at once in one block",
       v8,
       {{false, v8, "security types"},
        {true, std::string("\x01\x01", 2), ""},
        {false, "\x01", "security result"},
        {true, be32(0), ""},
        {false, "\x01", "desktop description (ServerInit)"},
        {true, serverInit("a long desktop name") + "trailing update", "ended"}}},
  };
  for (const auto& c : cases) {
    // A fresh watch for each case, so no state leaks from one exchange into the next.
    HandshakeWatch w(c.greeting);
    EXPECT_EQ(w.Owed(), "") << c.what << ": the viewer speaks first";
    int i = 0;
    for (const auto& m : c.moves) {
      if (m.server) w.FromServer(bytes(m.data));
      else w.FromViewer(bytes(m.data));
      // "ended" is a marker of this table, not a text that Owed returns: an ended watch must owe
      // nothing.
      if (m.owedAfter == "ended") {
        EXPECT_TRUE(w.Ended()) << c.what << ", move " << i;
        EXPECT_EQ(w.Owed(), "") << c.what << ", move " << i;
      } else {
        EXPECT_FALSE(w.Ended()) << c.what << ", move " << i;
        EXPECT_EQ(w.Owed(), m.owedAfter) << c.what << ", move " << i;
      }
      ++i;
    }
  }
}

TEST(VNCHandshakeWatch, ByteByByteIsTheSameAsWhole) {
  const std::string v8 = "RFB 003.008\n";
  HandshakeWatch w(v8);
  for (char ch : v8) w.FromViewer(bytes(std::string(1, ch)));
  EXPECT_EQ(w.Owed(), "security types");
  // Count 3, then types 1, 2 and 16: the list is complete only with the fourth byte.
  for (char ch : std::string("\x03\x01\x02\x10", 4)) w.FromServer(bytes(std::string(1, ch)));
  EXPECT_EQ(w.Owed(), "");
  w.FromViewer(bytes("\x02"));
  // Fifteen of the challenge's sixteen bytes leave it owed; the next one completes it.
  for (int i = 0; i < 15; ++i) w.FromServer(bytes("c"));
  EXPECT_EQ(w.Owed(), "authentication challenge");
  w.FromServer(bytes("c"));
  EXPECT_EQ(w.Owed(), "");
  // A long name is counted, not kept.
  w.FromViewer(bytes(std::string(16, 'r')));
  w.FromServer(bytes(be32(0)));
  w.FromViewer(bytes("\x01"));
  std::string init = std::string(20, '\0') + be32(100000);
  w.FromServer(bytes(init));
  // One byte short of the announced 100000, so the description must still be owed until the last
  // byte arrives.
  for (int i = 0; i < 99999; ++i) w.FromServer(bytes("n"));
  EXPECT_EQ(w.Owed(), "desktop description (ServerInit)");
  w.FromServer(bytes("n"));
  EXPECT_TRUE(w.Ended());
}

}  // namespace
}  // namespace tq::vncclient
