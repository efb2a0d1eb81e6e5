// The client against a scripted server on loopback: exact bytes both ways.
#include <gtest/gtest.h>

#include <initializer_list>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "support/streampeer/collector.hpp"
#include "support/streampeer/script_server.hpp"
#include "telnetclient/client.hpp"

namespace tq::telnetclient {
namespace {

using testsupport::Collector;
using testsupport::ScriptServer;

// Each int becomes one byte through the char cast, so values above 127 and embedded zeros survive.
// A string literal would stop at the first zero: B({0, 80}) has length 2.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(char(b));
  return s;
}

// WONT 99 withdraws an earlier refusal, so the WILL 99 after it is refused
// again (DONT 99): the probe's answer comes after everything it carries.
const std::string kProbe = B({255, 252, 99, 255, 251, 99});
// Answer() takes these three bytes at the end of the output as its stop mark, so a test step must
// not make the client refuse option 99 itself.
const std::string kProbeAnswer = B({255, 254, 99});
// Width and height are two bytes each, high byte first: 0 80 is 80 columns and 0 24 is 24 rows,
// framed by IAC SB 31 and IAC SE.
const std::string kNAWS80x24 = B({255, 250, 31, 0, 80, 0, 24, 255, 240});

// The Telnet block is set here because edit callbacks write through p.Telnet without checking it.
models::Profile ProfileFor(int port) {
  models::Profile p;
  p.Host = "127.0.0.1";
  p.Port = port;
  p.Telnet = models::TelnetConfig{};
  return p;
}

// One client connected to its own scripted server. The port must be known before the profile is
// built, and the callbacks are set before Connect so that nothing the reader reports early is
// lost.
struct Wired {
  explicit Wired(const std::function<void(models::Profile&)>& edit = {}) {
    models::Profile p = ProfileFor(server.Port());
    // The edit runs before NewClient, so the client is built from the changed profile.
    if (edit) edit(p);
    client = Client::NewClient(p);
    // The callbacks own the collector: the reader may report after the test.
    client->SetCallbacks([g = got](std::span<const uint8_t> b) { g->AddData(tq::AsText(b)); },
                         [g = got](const Error& e) { g->AddError(e.Text()); }, [g = got] { g->AddClose(); },
                         [g = got](const std::string& t) { g->AddText(t); });
    // Connect and Accept run one after the other on this thread. That works because the kernel
    // completes the loopback handshake for a listening socket before anyone accepts.
    auto st = client->Connect();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    EXPECT_TRUE(server.Accept());
  }
  // Some tests have closed the client by now; a second Close is harmless, so its result is
  // dropped.
  ~Wired() { (void)client->Close(); }

  // Sends `in` and then the probe; returns what the client answered before
  // the probe's answer (so "nothing" is checkable).
  std::string Answer(const std::string& in) {
    // The probe travels in the same send, right behind the input, so its answer marks the point
    // where the input has been fully processed.
    server.Send(in + kProbe);
    std::string out;
    // Reading byte by byte stops exactly at the probe's answer and leaves later output for the
    // next call. An empty read or 4096 bytes ends the loop, so a client that never answers the
    // probe fails the check below.
    for (int i = 0; i < 4096 && !out.ends_with(kProbeAnswer); ++i) {
      std::string more = server.Read(1);
      if (more.empty()) break;
      out += more;
    }
    EXPECT_TRUE(out.ends_with(kProbeAnswer)) << "no answer to the probe after " << testing::PrintToString(out);
    // The min keeps the subtraction from wrapping when less than three bytes arrived: one byte
    // gives 1 - 1 = 0 and an empty result.
    return out.substr(0, out.size() - std::min(out.size(), kProbeAnswer.size()));
  }

  // Members are destroyed in reverse order, so the client goes before the collector and the server
  // it talks to.
  ScriptServer server;
  std::shared_ptr<Collector> got = std::make_shared<Collector>();
  std::shared_ptr<Client> client;
};

// All steps share one connection, and each starts from the option states the earlier ones left.
// Reordering or removing a step can change what later ones expect.
TEST(TelnetNegotiation, AnswersFollowTheOptionStates) {
  Wired w;
  struct Step {
    const char* what;
    std::string in, out;
  };
  // An answer is due only when a state changes. DO TTYPE twice sends 255 253 24 two times and gets
  // a single 255 251 24. A refusal is remembered too, until the server's own DONT or WONT clears
  // it, after which the same request is refused afresh.
  const Step steps[] = {
      {"DO SGA", B({255, 253, 3}), B({255, 251, 3})},
      {"DO SGA again", B({255, 253, 3}), ""},
      {"DO TTYPE twice", B({255, 253, 24, 255, 253, 24}), B({255, 251, 24})},
      {"DONT TTYPE while on", B({255, 254, 24}), B({255, 252, 24})},
      {"DONT TTYPE while off", B({255, 254, 24}), ""},
      {"DONT NAWS never on", B({255, 254, 31}), ""},
      {"DO NAWS", B({255, 253, 31}), B({255, 251, 31}) + kNAWS80x24},
      {"DO unknown twice", B({255, 253, 5, 255, 253, 5}), B({255, 252, 5})},
      {"DO unknown again, still refused", B({255, 253, 5}), ""},
      {"DO unknown after the server let go", B({255, 254, 5, 255, 253, 5}), B({255, 252, 5})},
      {"WILL ECHO", B({255, 251, 1}), B({255, 253, 1})},
      {"WILL ECHO again", B({255, 251, 1}), ""},
      {"WILL SGA", B({255, 251, 3}), B({255, 253, 3})},
      {"WILL unknown twice", B({255, 251, 5, 255, 251, 5}), B({255, 254, 5})},
      {"WILL unknown again, still refused", B({255, 251, 5}), ""},
      {"WILL unknown after the server let go", B({255, 252, 5, 255, 251, 5}), B({255, 254, 5})},
      {"WONT ECHO while on", B({255, 252, 1}), B({255, 254, 1})},
      {"WONT ECHO while off", B({255, 252, 1}), ""},
      {"WONT never on", B({255, 252, 7}), ""},
      {"TTYPE SEND", B({255, 250, 24, 1, 255, 240}), B({255, 250, 24, 0}) + "XTERM-256COLOR" + B({255, 240})},
      {"TTYPE IS is not a request", B({255, 250, 24, 0, 'x', 255, 240}), ""},
      {"NAWS subnegotiation", B({255, 250, 31, 255, 240}), ""},
      {"empty subnegotiation", B({255, 250, 255, 240}), ""},
      {"other commands", B({255, 241, 255, 249, 255, 240, 255, 246, 255, 100}), ""},
      {"escaped IAC inside a subnegotiation", B({255, 250, 31, 255, 255, 240, 'z', 255, 240}), ""},
  };
  for (const auto& s : steps) EXPECT_EQ(w.Answer(s.in), s.out) << s.what;
  // A server that repeats its requests without end gets one answer each.
  std::string flood;
  // 5000 rounds of 12 bytes. Options 77 and 78 are refused once each. DO 3 stays silent because
  // SGA is still on from the first step, while WILL 1 is accepted once because ECHO was switched
  // off above.
  for (int i = 0; i < 5000; ++i) flood += B({255, 251, 77, 255, 253, 78, 255, 253, 3, 255, 251, 1});
  EXPECT_EQ(w.Answer(flood), B({255, 254, 77, 255, 252, 78, 255, 253, 1}));
  // Commands never leak into the data.
  EXPECT_EQ(w.got->Data(), "");
}

TEST(TelnetNegotiation, DebugTraceNamesEveryStep) {
  // The configured name is lower case. The trace shows it as configured, while the wire carries it
  // upper-cased as VT100.
  Wired w([](models::Profile& p) { p.Telnet->TerminalType = "vt100"; });
  EXPECT_EQ(w.Answer(B({255, 253, 31, 255, 251, 5, 255, 241, 255, 250, 24, 1, 255, 240})),
            B({255, 251, 31}) + kNAWS80x24 + B({255, 254, 5}) + B({255, 250, 24, 0}) + "VT100" + B({255, 240}));
  // The whole list is compared, so an extra or missing trace line fails. The last three entries
  // come from the probe that Answer() appends.
  std::vector<std::string> want = {"received DO 31",
                                   "sending WILL 31",
                                   "sending NAWS: 80x24",
                                   "received WILL 5",
                                   "sending DONT 5",
                                   "received IAC command: 241",
                                   "sub-negotiation for option 24",
                                   "sending terminal type: vt100",
                                   "received WONT 99",
                                   "received WILL 99",
                                   "sending DONT 99"};
  EXPECT_EQ(w.got->Texts(), want);
}

TEST(TelnetData, CommandsAreTakenOutAndRunsHandedOnInOrder) {
  Wired w;
  // 255 255 stands for one literal 255, so four bytes on the wire become three bytes of data. The
  // escaped byte is handed on as a chunk of its own, between the runs around it.
  w.server.Send(B({65, 255, 255, 66}));
  ASSERT_TRUE(w.got->WaitFor([&] { return w.got->DataLocked().size() >= 3; }));
  EXPECT_EQ(w.got->Chunks(), (std::vector<std::string>{"A", B({255}), "B"}));

  // A NUL after CR stays; nothing is decoded.
  w.server.Send(B({'\r', 0, 0xC3}));
  ASSERT_TRUE(w.got->WaitForData(B({'\r', 0, 0xC3})));
}

TEST(TelnetData, SequencesSplitAcrossReadsResume) {
  Wired w;
  // Each marker is handed on at the end of its read, so the next send is a
  // new read for sure.
  w.server.Send("1" + B({255, 253}));
  ASSERT_TRUE(w.got->WaitForData("1"));
  // The first read ended after IAC DO. The lone 31 completes the command, which shows that the
  // parser keeps its state between reads.
  EXPECT_EQ(w.Answer(B({31})), B({255, 251, 31}) + kNAWS80x24);

  // A trailing IAC is ambiguous until the next byte arrives. Here that byte is another 255, so the
  // pair is data and not a command.
  w.server.Send("2" + B({255}));
  ASSERT_TRUE(w.got->WaitForData("2"));
  w.server.Send(B({255}) + "3");
  ASSERT_TRUE(w.got->WaitForData("3"));

  w.server.Send("4" + B({255, 250, 24}));
  ASSERT_TRUE(w.got->WaitForData("4"));
  w.server.Send("5");  // inside the subnegotiation: not data
  // Nothing visible comes back for these two sends, so there is nothing to wait for. They may
  // arrive in one read or several, and the result is the same.
  w.server.Send(B({255}));
  EXPECT_EQ(w.Answer(B({240})), "");
  // This time the split falls between IAC and SE. The request is complete up to its end marker, so
  // the terminal type is sent as soon as 240 arrives.
  w.server.Send("6" + B({255, 250, 24, 1, 255}));
  ASSERT_TRUE(w.got->WaitForData("6"));
  EXPECT_EQ(w.Answer(B({240})), B({255, 250, 24, 0}) + "XTERM-256COLOR" + B({255, 240}));
  // The 5 is missing because it was subnegotiation payload; the 255 is the escaped byte that was
  // split over two reads.
  EXPECT_EQ(w.got->Data(), "12" + B({255}) + "346");
}

TEST(TelnetData, OversizeSubnegotiationIsDropped) {
  Wired w;
  // Longer than the cap, with an end: dropped whole, data after it flows.
  std::string big = B({255, 250, 24, 1}) + std::string(kMaxSubnegotiation + 100, 'x') + B({255, 240}) + "after";
  // The payload begins like a terminal type request (24, 1), so an answer here would mean that a
  // cut-off subnegotiation was still acted on.
  EXPECT_EQ(w.Answer(big), "");
  ASSERT_TRUE(w.got->WaitForData("after"));
  EXPECT_EQ(w.got->Data(), "after");

  // Without an end for several MiB: nothing is shown or answered until IAC SE.
  w.server.Send(B({255, 250, 31}));
  std::string chunk(1 << 20, 'y');
  // The escaped 255 after each MiB must not be taken for the end of the subnegotiation.
  for (int i = 0; i < 4; ++i) w.server.Send(chunk + B({255, 255}));
  // The probe can be used only now: sent before IAC SE, it would have been swallowed as payload.
  EXPECT_EQ(w.Answer(B({255, 240}) + "tail"), "");
  ASSERT_TRUE(w.got->WaitForData("tail"));
  EXPECT_EQ(w.got->Data(), "aftertail");

  auto texts = w.got->Texts();
  // The drop is reported once per subnegotiation, not once per read, even for the one of 4 MiB.
  // The last count matches the full text, so it shows that the normal trace line was not written
  // for the dropped request.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "sub-negotiation for option 24 dropped: longer than 65536 bytes"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "sub-negotiation for option 31 dropped: longer than 65536 bytes"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "sub-negotiation for option 24"), 0);
}

// An empty line ending acts as crlf, and CR LF in the input counts as one ending. In Latin-1, C3
// A9 becomes the single byte 233, and C3 BF becomes 255, which must then be doubled. Text that
// Latin-1 cannot hold, such as the euro sign, goes out unconverted as a whole, and so does invalid
// UTF-8, apart from the doubling.
TEST(TelnetSend, LineEndingsEncodingAndIACDoubling) {
  struct Case {
    std::string lineEnding, encoding, in, wire;
  } cases[] = {
      {"crlf", "", "a\r\nb\rc", "a\r\nb\r\nc"},
      {"", "", "a\nb", "a\r\nb"},
      {"cr", "", "a\r\nb\rc", "a\rb\rc"},
      {"lf", "", "a\r\nb\rc", "a\nb\nc"},
      {"none", "", "a\r\nb\rc", "a\r\nb\rc"},
      {"none", "LATIN-1", "\xC3\xA9", B({233})},
      {"none", "iso-8859-1", "\xC3\xBF", B({255, 255})},
      {"none", "latin1", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {"none", "latin1", B({0xFF, 'a'}), B({255, 255, 'a'})},
      {"none", "utf-8", "\xC3\xBF", "\xC3\xBF"},
  };
  for (const auto& c : cases) {
    Wired w([&](models::Profile& p) {
      p.Telnet->LineEnding = c.lineEnding;
      p.Telnet->Encoding = c.encoding;
    });
    ASSERT_TRUE(w.client->Write(c.in));
    EXPECT_EQ(w.server.Read(c.wire.size()), c.wire) << c.lineEnding << "/" << c.encoding;
    // The read above takes just the expected number of bytes, so surplus output would show up only
    // here.
    EXPECT_EQ(w.server.Drain(std::chrono::milliseconds(50)), "");
  }
  // A CR at the end of one write and an LF at the start of the next are
  // converted on their own.
  Wired w;
  ASSERT_TRUE(w.client->Write("x\r"));
  ASSERT_TRUE(w.client->Write("\ny"));
  // Each write yields three bytes: x CR LF, then CR LF y. Joined across the writes, the pair would
  // have been a single line ending.
  EXPECT_EQ(w.server.Read(6), "x\r\n\r\ny");
}

TEST(TelnetSend, ResizeAndBreak) {
  Wired w;
  ASSERT_TRUE(w.client->Resize(300, 255));
  // 300 is 1 * 256 + 44. The height's low byte is 255 and must be doubled inside the
  // subnegotiation, which makes ten bytes instead of nine. The size is sent although the server
  // has not asked for NAWS.
  EXPECT_EQ(w.server.Read(10), B({255, 250, 31, 1, 44, 0, 255, 255, 255, 240}));
  ASSERT_TRUE(w.client->SendBreak());
  EXPECT_EQ(w.server.Read(2), B({255, 243}));
  // The stored size answers a later DO NAWS.
  EXPECT_EQ(w.Answer(B({255, 253, 31})), B({255, 251, 31, 255, 250, 31, 1, 44, 0, 255, 255, 255, 240}));
}

TEST(TelnetLifecycle, NotConnectedAndSizeBeforeConnect) {
  ScriptServer server;
  auto c = Client::NewClient(ProfileFor(server.Port()));
  EXPECT_EQ(c->Write("x").error().Text(), "not connected");
  // A rejected Resize leaves no trace: the DO NAWS further down is still answered with 80x24, not
  // 100x50.
  EXPECT_EQ(c->Resize(100, 50).error().Text(), "not connected");
  EXPECT_EQ(c->SendBreak().error().Text(), "not connected");
  EXPECT_FALSE(c->IsConnected());
  // Closing an unconnected client succeeds and does not stop it from connecting afterwards.
  EXPECT_TRUE(c->Close());
  ASSERT_TRUE(c->Connect());
  ASSERT_TRUE(server.Accept());
  EXPECT_TRUE(c->IsConnected());
  EXPECT_EQ(c->Connect().error().Text(), "already connected");
  server.Send(B({255, 253, 31}));
  EXPECT_EQ(server.Read(3 + kNAWS80x24.size()), B({255, 251, 31}) + kNAWS80x24);
  ASSERT_TRUE(c->Close());
}

TEST(TelnetLifecycle, CloseOnceAndReadErrors) {
  // A Close that catches the reader inside a read is reported as that read's
  // failure; one that comes between reads ends the reader quietly. Which of
  // the two happens is timing, so try until the first has been seen.
  bool sawReadError = false;
  for (int attempt = 0; attempt < 50 && !sawReadError; ++attempt) {
    Wired w;
    w.server.Send("hi");
    ASSERT_TRUE(w.got->WaitForData("hi"));
    ASSERT_TRUE(w.client->Close());
    // A repeated Close succeeds, but the close callback must not run again.
    EXPECT_TRUE(w.client->Close());
    EXPECT_EQ(w.got->Closes(), 1);
    EXPECT_EQ(w.client->Write("x").error().Text(), "not connected");
    EXPECT_TRUE(w.server.SeesEOF());
    // No error within half a second means that the reader ended quietly, so the loop tries again
    // with a new connection.
    if (w.got->WaitFor([&] { return !w.got->ErrorsLocked().empty(); }, std::chrono::milliseconds(500))) {
      auto err = w.got->Errors().at(0);
      EXPECT_TRUE(err.starts_with("read error: ")) << err;
      EXPECT_NE(err.find("use of closed network connection"), std::string::npos) << err;
      sawReadError = true;
    }
  }
  EXPECT_TRUE(sawReadError);
  {
    Wired w;
    // When the server hangs up, the reader reports both the error and the close by itself. The
    // client's own Close afterwards must not add a second close.
    w.server.CloseConn();
    ASSERT_TRUE(w.got->WaitFor([&] { return w.got->ClosesLocked() == 1 && !w.got->ErrorsLocked().empty(); }));
    EXPECT_EQ(w.got->Errors(), std::vector<std::string>{"read error: EOF"});
    EXPECT_FALSE(w.client->IsConnected());
    EXPECT_TRUE(w.client->Close());
    EXPECT_EQ(w.got->Closes(), 1);
  }
}

TEST(TelnetLifecycle, DialFailuresNameTheAddress) {
  // The port was free a moment ago and nobody listens on it, so the dial is refused.
  int port = testsupport::FreePort();
  auto c = Client::NewClient(ProfileFor(port));
  EXPECT_EQ(c->Connect().error().Text(), Sprintf("Telnet connection to 127.0.0.1:%d failed: dial tcp 127.0.0.1:%d: "
                                                 "connect: connection refused",
                                                 port, port));
  // Port 0 stands for the Telnet default, 23, and an IPv6 address is put in brackets in the
  // message. A machine may have something listening there, so the text is checked only if the dial
  // fails.
  models::Profile p = ProfileFor(0);
  p.Host = "::1";
  auto v6 = Client::NewClient(p);
  auto st = v6->Connect();
  if (!st) {
    EXPECT_TRUE(st.error().Text().starts_with("Telnet connection to [::1]:23 failed: ")) << st.error().Text();
  }
}

TEST(TelnetLocalEcho, FollowsTheServersEcho) {
  Wired w([](models::Profile& p) { p.Telnet->LocalEcho = true; });
  EXPECT_TRUE(w.client->LocalEcho());
  // Answer() is used here for its waiting: once the probe is answered, the WILL ECHO before it has
  // taken effect. Local echo is off while the server echoes and returns to the configured value
  // after WONT.
  w.Answer(B({255, 251, 1}));
  EXPECT_FALSE(w.client->LocalEcho());
  w.Answer(B({255, 252, 1}));
  EXPECT_TRUE(w.client->LocalEcho());
}

}  // namespace
}  // namespace tq::telnetclient
