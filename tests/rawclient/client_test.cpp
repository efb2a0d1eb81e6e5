// The raw client against loopback peers: bytes checked at the peer, the
// history's bounds and the capture file's exact text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "core/files.hpp"
#include "core/format.hpp"
#include "rawclient/client.hpp"
#include "support/streampeer/collector.hpp"
#include "support/streampeer/script_server.hpp"
#include "support/deadline.hpp"

namespace tq::rawclient {
namespace {

using testsupport::Collector;
using testsupport::ScriptServer;

// Builds the string from a range and not from a C string, so zero bytes inside the data are kept.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Holds a client that is connected to a loopback server, with callbacks that record into a shared
// collector. The destructor body closes the client while the server and collector still exist,
// since members are destroyed after it.
struct Wired {
  explicit Wired(std::string lineEnding = "crlf", bool withRaw = true) {
    models::Profile p;
    p.Host = "127.0.0.1";
    p.Port = server.Port();
    // Without this block the profile has no raw settings at all, which lets a test check the line
    // ending used in that case.
    if (withRaw) {
      p.RAW = models::RAWConfig{};
      p.RAW->LineEnding = lineEnding;
    }
    client = Client::NewClient(p);
    // The callbacks are set before connecting so that nothing received early is missed. Each holds
    // its own shared pointer to the collector, which therefore lives as long as the callbacks do.
    client->SetCallbacks(
        [g = got](std::span<const uint8_t> b, const std::string& dir, const Time&) {
          // Each block is noted twice: as plain bytes, which run together across both directions,
          // and as one text such as "recv:pong", which keeps direction and block boundaries.
          g->AddData(AsText(b));
          g->AddText(dir + ":" + std::string(AsText(b)));
        },
        [g = got](const Error& e) { g->AddError(e.Text()); }, [g = got] { g->AddClose(); });
    // A constructor cannot use the fatal ASSERT macros, since they return from the function, so
    // failures are noted with EXPECT. Connect can finish before Accept is called because the
    // system completes the handshake for a listening socket.
    auto st = client->Connect();
    EXPECT_TRUE(st) << (st ? "" : st.error().Text());
    EXPECT_TRUE(server.Accept());
  }
  ~Wired() { (void)client->Close(); }

  ScriptServer server;
  std::shared_ptr<Collector> got = std::make_shared<Collector>();
  std::shared_ptr<Client> client;
};

// The ending is added unless the text already ends with exactly that ending. With CRLF, "x\n"
// becomes "x\n\r\n" because a lone line feed is not CRLF. An empty setting and a missing block
// both mean CRLF, but an unknown name does not: that would have turned "a\r" into "a\r\r\n".
TEST(RawWrite, TextWithLineEndings) {
  struct Case {
    std::string lineEnding;
    bool withRaw;
    std::string in, wire;
  } cases[] = {
      {"crlf", true, "hello", "hello\r\n"},  {"crlf", true, "hello\r\n", "hello\r\n"},
      {"crlf", true, "", "\r\n"},            {"crlf", true, "x\n", "x\n\r\n"},
      {"", true, "a", "a\r\n"},              {"", false, "a", "a\r\n"},
      {"lf", true, "a", "a\n"},              {"lf", true, "a\n", "a\n"},
      {"cr", true, "a", "a\r"},              {"none", true, "a", "a"},
      {"weird", true, "a\r", "a\r"},
  };
  for (const auto& c : cases) {
    // The line ending comes from the profile given to NewClient, so each row needs its own
    // connection.
    Wired w(c.lineEnding, c.withRaw);
    ASSERT_TRUE(w.client->WriteText(c.in));
    EXPECT_EQ(w.server.Read(c.wire.size()), c.wire) << c.lineEnding << " " << testing::PrintToString(c.in);
    // Reading the expected number of bytes would not notice extra ones, so a short drain checks
    // that nothing follows.
    EXPECT_EQ(w.server.Drain(std::chrono::milliseconds(30)), "");
  }
}

TEST(RawWrite, HexAndEscapedReachThePeerByteForByte) {
  Wired w;
  for (const char* hex : {"48 65 6c 6c 6f", "0x48 0x65 0x6C 0x6C 0x6F", "48656C6C6F"}) {
    ASSERT_TRUE(w.client->WriteHex(hex));
    EXPECT_EQ(w.server.Read(5), "Hello") << hex;
  }
  ASSERT_TRUE(w.client->WriteHex("00 ff 0d 0a"));
  // The explicit length is needed because the data starts with a zero byte. Built as a C string,
  // the expected value would be empty.
  EXPECT_EQ(w.server.Read(4), std::string("\x00\xff\r\n", 4));
  ASSERT_TRUE(w.client->WriteEscaped("a\\x41\\n\\0\\\\"));
  EXPECT_EQ(w.server.Read(5), std::string("aA\n\0\\", 5));

  // The flag picks which of the two parsers gets the input. Positions in the messages count from
  // 0, so the backslash in "abc\" is at position 3.
  struct Bad {
    bool hex;
    std::string in, err;
  } bads[] = {
      {true, "123", "invalid hex input: hex string has odd number of digits"},
      {true, "12:34", "invalid hex input: invalid character in hex string: ':'"},
      {true, "  ", "invalid hex input: empty hex string"},
      {false, "abc\\", "escape processing failed: trailing backslash at position 3"},
      {false, "\\q", "escape processing failed: unknown escape sequence \\q at position 0"},
      {false, "\\x4", "escape processing failed: incomplete \\x escape at position 0"},
      {false, "\\xZZ", "escape processing failed: invalid \\x escape at position 0: ZZ"},
  };
  size_t before = w.client->GetHistory().size();
  for (const auto& b : bads) {
    auto st = b.hex ? w.client->WriteHex(b.in) : w.client->WriteEscaped(b.in);
    ASSERT_FALSE(st) << b.in;
    EXPECT_EQ(st.error().Text(), b.err);
  }
  // A parse failure sends nothing and records nothing.
  EXPECT_EQ(w.server.Drain(std::chrono::milliseconds(50)), "");
  EXPECT_EQ(w.client->GetHistory().size(), before);
}

// Follows one exchange through the history and the callbacks, then checks that a large burst is
// split into bounded entries without losing bytes.
TEST(RawHistory, RecordsBothDirectionsInOrder) {
  Wired w;
  ASSERT_TRUE(w.client->Write("ping"));
  // Waiting for the peer to have "ping" before it answers keeps the two directions from
  // overlapping.
  ASSERT_EQ(w.server.Read(4), "ping");
  w.server.Send("pong");
  // The data and the direction text are reported as two steps: wait for the text.
  ASSERT_TRUE(w.got->WaitFor([&] { return w.got->TextsLocked().size() >= 2; }));
  ASSERT_TRUE(w.client->Write(""));  // an empty write still counts
  auto h = w.client->GetHistory();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].Direction, "send");
  EXPECT_EQ(Text(h[0].Data), "ping");
  EXPECT_EQ(h[1].Direction, "recv");
  EXPECT_EQ(Text(h[1].Data), "pong");
  EXPECT_EQ(h[2].Direction, "send");
  EXPECT_TRUE(h[2].Data.empty());
  EXPECT_EQ(w.got->Texts(), (std::vector<std::string>{"send:ping", "recv:pong", "send:"}));

  // Copies: changing them leaves the history alone.
  h[0].Data.assign({'X'});
  // The change above was made to the returned vector, and a fresh call must still show the
  // recorded bytes.
  EXPECT_EQ(Text(w.client->GetHistory()[0].Data), "ping");

  // Clearing the history leaves the entries of the burst alone in it, which is what lets the loop
  // below expect "recv" throughout.
  w.client->ClearHistory();
  EXPECT_TRUE(w.client->GetHistory().empty());

  // A burst arrives in reads of at most 4096 bytes, each one entry.
  std::string burst(50000, 'b');
  w.server.Send(burst);
  // The collector is not cleared with the history, so it still holds the 8 bytes of "ping" and
  // "pong" ahead of the burst.
  ASSERT_TRUE(w.got->WaitFor([&] { return w.got->DataLocked().size() >= 8 + burst.size(); }));
  size_t total = 0;
  for (const auto& e : w.client->GetHistory()) {
    EXPECT_EQ(e.Direction, "recv");
    // Only the upper bound is checked, since TCP may deliver smaller pieces. 50000 bytes need at
    // least 13 reads of 4096.
    EXPECT_LE(e.Data.size(), kReadBufferSize);
    total += e.Data.size();
  }
  EXPECT_EQ(total, burst.size());
}

// The history has two limits, one on the number of entries and one on the total bytes. Going over
// either drops the oldest entries first.
TEST(RawHistory, BoundedByEntriesAndBytes) {
  {
    Wired w;
    ASSERT_TRUE(w.client->Write("first"));
    // Together with "first" this makes one entry more than the limit, so "first" must be gone and
    // an "x" is at the front.
    for (size_t i = 0; i < kMaxHistoryEntries; ++i) ASSERT_TRUE(w.client->Write("x"));
    auto h = w.client->GetHistory();
    ASSERT_EQ(h.size(), kMaxHistoryEntries);
    EXPECT_EQ(Text(h.front().Data), "x");
  }
  {
    Wired w;
    const size_t big = 11 * 1024 * 1024;
    std::string block(big, '\0');
    // The pattern repeats every 256 bytes but shifts by one in each 4096-byte page, so a tail cut
    // at the wrong offset would not match.
    for (size_t i = 0; i < big; ++i) block[i] = char(i * 7 + i / 4096);
    // The socket buffers cannot hold this many megabytes, so the writes would block without a
    // reader. The count is the sum of what is written below: 1 byte, 11 MiB and twice 6 MiB.
    std::thread drain([&] { (void)w.server.Read(1 + big + 2 * 6 * 1024 * 1024, tq::testsupport::kDeadline); });
    ASSERT_TRUE(w.client->Write("a"));
    ASSERT_TRUE(w.client->Write(block));
    auto h = w.client->GetHistory();
    ASSERT_EQ(h.size(), 1u);  // the small one went to make room
    // A single block above the byte limit is not refused. It is shortened to its last
    // kMaxHistoryBytes bytes.
    ASSERT_EQ(h[0].Data.size(), kMaxHistoryBytes);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(Text(h[0].Data) == block.substr(big - kMaxHistoryBytes)) << "not the block's last bytes";

    std::string six(6 * 1024 * 1024, 's');
    ASSERT_TRUE(w.client->Write(six));
    // Two blocks of 6 MiB make 12 MiB, more than the limit that already cut the 11 MiB block, so
    // only the newer one is left.
    ASSERT_TRUE(w.client->Write(six));
    h = w.client->GetHistory();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].Data.size(), six.size());
    drain.join();
  }
}

// Writes the expected file by hand instead of with a JSON library, which fixes the indentation,
// the key order, the missing comma after the last entry and the missing final newline. An empty
// history is "[]" on one line.
std::string ExpectedCapture(const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += "  {\n";
    out += "    \"timestamp\": \"" + e.Timestamp.RFC3339Nano() + "\",\n";
    out += "    \"direction\": \"" + e.Direction + "\",\n";
    out += "    \"data\": \"" + Base64Encode(std::span<const uint8_t>(e.Data)) + "\"\n";
    out += i + 1 < entries.size() ? "  },\n" : "  }\n";
  }
  return out + "]";
}

// Gives each test its own directory and puts the process's time zone back afterwards, since the
// zone is global and would leak into other tests.
class RawCapture : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the name has to be in a writable array and is
    // copied out after the call.
    char tmpl[] = "/tmp/tq-rawcap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* tz = std::getenv("TZ");
    // The value is copied because a later setenv can invalidate the pointer from getenv. The flag
    // below tells an unset variable from one set to an empty string.
    if (tz) oldTZ_ = tz;
    hadTZ_ = tz != nullptr;
  }
  void TearDown() override {
    if (hadTZ_)
      ::setenv("TZ", oldTZ_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    // Drops the file type bits and keeps the permission bits. The struct starts zeroed, so a
    // missing file gives 0 and fails the comparison with 0600.
    return st.st_mode & 07777;
  }
  std::string dir_, oldTZ_;
  bool hadTZ_ = false;
};

TEST_F(RawCapture, ExactLayoutModeAndLocalTimes) {
  // The fraction is optional, has one to nine digits and must not end in 0: ".5" fits and ".50"
  // does not.
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))");
  struct Zone {
    const char* tz;
    // The sign in a POSIX TZ string is the reverse of the one in a timestamp: "IST-5:30" lies east
    // of UTC and prints as +05:30, while "XYZ7" prints as -07:00.
    const char* suffix;
  } zones[] = {{"UTC0", "Z"}, {"IST-5:30", "+05:30"}, {"XYZ7", "-07:00"}};
  for (const auto& z : zones) {
    ::setenv("TZ", z.tz, 1);
    ::tzset();
    Wired w;
    ASSERT_TRUE(w.client->Write(std::string("hi\0\xff", 4)));
    ASSERT_EQ(w.server.Read(4).size(), 4u);
    w.server.Send("yo");
    ASSERT_TRUE(w.got->WaitForData("yo"));
    std::string path = dir_ + "/cap.json";
    ASSERT_TRUE(w.client->SaveCapture(path));
    auto text = ReadFile(path);
    ASSERT_TRUE(text);
    auto h = w.client->GetHistory();
    // The expected text is built from the history itself, so this checks layout and encoding
    // together for both directions.
    EXPECT_EQ(*text, ExpectedCapture(h));
    // A fixed value that does not depend on our own encoder: the bytes 68 69 00 ff are "aGkA/w=="
    // in Base64.
    EXPECT_NE(text->find("\"data\": \"aGkA/w==\""), std::string::npos);
    EXPECT_EQ(Mode(path), 0600u);
    for (const auto& e : h) {
      std::string ts = e.Timestamp.RFC3339Nano();
      EXPECT_TRUE(std::regex_match(ts, stamp)) << ts;
      EXPECT_TRUE(ts.ends_with(z.suffix)) << ts;
    }
  }
}

// This client never connects, so its history is empty and the port is just a placeholder.
TEST_F(RawCapture, EmptyHistoryAndFailedWrite) {
  models::Profile p;
  p.Host = "127.0.0.1";
  p.Port = 1;
  auto c = Client::NewClient(p);  // works before Connect
  std::string path = dir_ + "/empty.json";
  ASSERT_TRUE(c->SaveCapture(path));
  EXPECT_EQ(*ReadFile(path), "[]");
  EXPECT_EQ(Mode(path), 0600u);
  // An existing file is replaced whole, with the mode.
  ::chmod(path.c_str(), 0644);
  // The mode was loosened just above, so this shows that saving over an existing file brings it
  // back to 0600.
  ASSERT_TRUE(c->SaveCapture(path));
  EXPECT_EQ(Mode(path), 0600u);
  // A missing parent directory is an error. SaveCapture does not create it.
  EXPECT_FALSE(c->SaveCapture(dir_ + "/missing/cap.json"));
}

TEST(RawLifecycle, ConnectWriteCloseAndReadErrors) {
  models::Profile p;
  p.Host = "127.0.0.1";
  // The port was left unset, and that is reported before any connection is tried.
  EXPECT_EQ(Client::NewClient(p)->Connect().error().Text(), "port must be specified for raw TCP connections");
  // Nothing listens on this port, so the connection is refused and the full message can be
  // compared.
  int port = testsupport::FreePort();
  p.Port = port;
  EXPECT_EQ(Client::NewClient(p)->Connect().error().Text(),
            Sprintf("raw TCP connection to 127.0.0.1:%d failed: dial tcp 127.0.0.1:%d: connect: connection refused",
                    port, port));
  EXPECT_EQ(Client::NewClient(p)->Write("x").error().Text(), "not connected");

  {
    Wired w;
    EXPECT_EQ(w.client->Connect().error().Text(), "already connected");
    ASSERT_TRUE(w.client->Write("kept"));
    ASSERT_TRUE(w.client->Close());
    // A second Close succeeds quietly, and the close callback has still run just once.
    EXPECT_TRUE(w.client->Close());
    EXPECT_EQ(w.got->Closes(), 1);
    EXPECT_FALSE(w.client->IsConnected());
    EXPECT_EQ(w.client->Write("x").error().Text(), "not connected");
    EXPECT_EQ(w.client->WriteText("x").error().Text(), "not connected");
    // The history outlives the connection. Its size of 1 also shows that the two refused writes
    // were not recorded.
    ASSERT_EQ(w.client->GetHistory().size(), 1u);
    EXPECT_EQ(Text(w.client->GetHistory()[0].Data), "kept");
    EXPECT_TRUE(w.server.SeesEOF());
  }
  {
    Wired w;
    w.server.CloseConn();
    // The error and the close are two separate callbacks, so the wait covers both before either is
    // checked.
    ASSERT_TRUE(w.got->WaitFor([&] { return w.got->ClosesLocked() == 1 && !w.got->ErrorsLocked().empty(); }));
    EXPECT_EQ(w.got->Errors(), std::vector<std::string>{"read error: EOF"});
    EXPECT_FALSE(w.client->IsConnected());
  }
}

}  // namespace
}  // namespace tq::rawclient

namespace tq::rawclient {
namespace {

// A data handler that throws is caught on the reader thread and reported as
// an error; the connection stays up and later blocks still arrive.
TEST(RawLifecycle, AThrowingDataHandlerIsReportedNotFatal) {
  // Built by hand because Wired installs its own callbacks, and this test needs one that throws.
  ScriptServer server;
  auto got = std::make_shared<Collector>();
  models::Profile p;
  p.Host = "127.0.0.1";
  p.Port = server.Port();
  auto client = Client::NewClient(p);
  // Atomic because the handler adds to it on the client's reader thread.
  std::atomic<int> calls{0};
  client->SetCallbacks(
      [&, g = got](std::span<const uint8_t> b, const std::string& dir, const Time&) {
        if (dir != "recv") return;
        if (calls++ == 0) throw std::runtime_error("handler bug");
        g->AddData(AsText(b));
      },
      [g = got](const Error& e) { g->AddError(e.Text()); }, [g = got] { g->AddClose(); });
  ASSERT_TRUE(client->Connect());
  ASSERT_TRUE(server.Accept());
  ASSERT_TRUE(server.Send("first"));
  // Waiting for the report before sending again keeps TCP from merging both messages into one
  // block. That block would throw as the first one, and "second" would never be collected.
  ASSERT_TRUE(got->WaitFor([&] { return !got->ErrorsLocked().empty(); }));
  EXPECT_EQ(got->Errors(), (std::vector<std::string>{"data handler failed: handler bug"}));
  ASSERT_TRUE(server.Send("second"));
  EXPECT_TRUE(got->WaitForData("second"));
  EXPECT_TRUE(client->IsConnected());
  (void)client->Close();
}

}  // namespace
}  // namespace tq::rawclient
