// The connection owner on its own: direct-tcpip channels bridged to a
// socket, remote forwards handed to the handler, many channels at once, and
// an end of the transport seen by every channel.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "fixture.hpp"
#include "sshclient/dial.hpp"
#include "sshclient/handshake.hpp"
#include "support/deadline.hpp"

namespace tq::sshclient::testing {
namespace {

using namespace std::chrono_literals;

class ConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ts::TempDir();
    key_ = new ts::KeyPair(*ts::GenerateKey(keys_->Path(), "id_conn"));
    ts::SshdOptions o;
    o.authorizedKeys = {key_->publicLine};
    o.extraConfig = "GatewayPorts no\n";
    sshd_ = ts::Sshd::Start(o).release();
    ASSERT_NE(sshd_, nullptr);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete keys_;
  }
  std::shared_ptr<Connection> Open() {
    std::string addr = "127.0.0.1:" + std::to_string(sshd_->Port());
    auto fd = DialTCP(addr, ts::kDeadline);
    EXPECT_TRUE(fd);
    ClientConfig cfg;
    cfg.user = ts::TestLogin();
    auto k = parsePrivateKey(key_->privatePath, nullptr);
    EXPECT_TRUE(k);
    AuthMethod m;
    m.kind = AuthMethod::Kind::PublicKey;
    m.key = *k;
    cfg.auth.push_back(m);
    cfg.hostKeyCallback = [](auto&, auto&, auto&) { return Ok(); };
    auto s = ClientHandshake(*fd, addr, PeerAddress(*fd), cfg);
    EXPECT_TRUE(s) << s.error().Text();
    auto c = Connection::Start(*s, *fd);
    EXPECT_TRUE(c);
    return *c;
  }
  static ts::TempDir* keys_;
  static ts::KeyPair* key_;
  static ts::Sshd* sshd_;
};
ts::TempDir* ConnectionTest::keys_ = nullptr;
ts::KeyPair* ConnectionTest::key_ = nullptr;
ts::Sshd* ConnectionTest::sshd_ = nullptr;

// An echo server on loopback that serves connections until destroyed.
class Echo {
 public:
  Echo() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(lfd_, 16);
    t_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([c] {
          char buf[65536];
          for (;;) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            size_t off = 0;
            while (off < static_cast<size_t>(n)) {
              ssize_t w = ::write(c, buf + off, static_cast<size_t>(n) - off);
              if (w <= 0) break;
              off += static_cast<size_t>(w);
            }
          }
          ::close(c);
        });
      }
    });
  }
  ~Echo() {
    ::shutdown(lfd_, SHUT_RDWR);
    t_.join();
    for (auto& w : workers_) w.join();
    ::close(lfd_);
  }
  int Port() const { return port_; }

 private:
  int lfd_, port_;
  std::thread t_;
  std::vector<std::thread> workers_;
};

TEST_F(ConnectionTest, ManyDirectChannelsCarryDataAtOnce) {
  Echo echo;
  auto conn = Open();
  std::vector<std::thread> users;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; i++) {
    users.emplace_back([&, i] {
      auto ch = conn->OpenDirectTCPIP("127.0.0.1", echo.Port());
      if (!ch) return;
      std::string msg(300000 + i, static_cast<char>('a' + i));
      std::thread writer([&] { (void)(*ch)->Write(msg); });
      std::string got;
      std::vector<uint8_t> buf(32768);
      while (got.size() < msg.size()) {
        auto n = (*ch)->Read(buf, Stream::Stdout, ts::kDeadline);
        if (!n || *n == 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), *n);
      }
      writer.join();
      if (got == msg) good++;
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(good, 8);
  conn->Close();
}

TEST_F(ConnectionTest, BridgedChannelRelaysASocket) {
  Echo echo;
  auto conn = Open();
  auto ch = conn->OpenDirectTCPIP("127.0.0.1", echo.Port());
  ASSERT_TRUE(ch);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<bool> done{false};
  ASSERT_TRUE((*ch)->Bridge(sv[0], [&] { done = true; }));
  ch->reset();  // the relay, not the handle, owns the channel now
  std::string msg = "through the bridge";
  ASSERT_EQ(::write(sv[1], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  ::shutdown(sv[1], SHUT_WR);
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(sv[1], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, msg);
  EXPECT_TRUE(ts::WaitUntil([&] { return done.load(); }, ts::kDeadline));
  ::close(sv[1]);
  conn->Close();
}

TEST_F(ConnectionTest, RemoteForwardHandsChannelsToTheHandler) {
  auto conn = Open();
  std::mutex mu;
  std::vector<std::unique_ptr<Channel>> got;
  std::vector<int> ports;
  conn->SetForwardedChannelHandler([&](std::unique_ptr<Channel> ch, ForwardedChannelInfo info) {
    std::lock_guard lk(mu);
    ports.push_back(info.destPort);
    got.push_back(std::move(ch));
  });
  auto bound = conn->ListenForward("127.0.0.1", 0);
  ASSERT_TRUE(bound) << bound.error().Text();
  ASSERT_GT(*bound, 0);
  // Keepalives and forward requests share libssh's one reply slot.
  ASSERT_TRUE(conn->Keepalive(ts::kDeadline));
  auto fd = DialTCP("127.0.0.1:" + std::to_string(*bound), ts::kDeadline);
  ASSERT_TRUE(fd);
  ASSERT_EQ(::write(*fd, "hello", 5), 5);
  ASSERT_TRUE(ts::WaitUntil(
      [&] {
        std::lock_guard lk(mu);
        return !got.empty();
      },
      ts::kDeadline));
  std::vector<uint8_t> buf(16);
  auto n = got[0]->Read(buf, Stream::Stdout, ts::kDeadline);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), "hello");
  EXPECT_EQ(ports[0], *bound);
  ASSERT_TRUE(got[0]->Write("back"));
  char back[8];
  EXPECT_EQ(::read(*fd, back, sizeof back), 4);
  ::close(*fd);
  EXPECT_TRUE(conn->CancelForward("127.0.0.1", *bound));
  got.clear();
  conn->Close();
}

TEST_F(ConnectionTest, SubsystemChannelSpeaksSFTP) {
  auto conn = Open();
  auto ch = conn->OpenSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->RequestSubsystem("sftp"));
  // SSH_FXP_INIT, version 3; the server answers SSH_FXP_VERSION.
  ASSERT_TRUE((*ch)->Write(std::string("\0\0\0\x05\x01\0\0\0\x03", 9)));
  std::vector<uint8_t> buf(1024);
  auto n = (*ch)->Read(buf, Stream::Stdout, ts::kDeadline);
  ASSERT_TRUE(n);
  ASSERT_GE(*n, 5u);
  EXPECT_EQ(buf[4], 2);  // SSH_FXP_VERSION
  conn->Close();
}

TEST_F(ConnectionTest, EndOfTransportEndsEveryChannelAndCallsTheHandler) {
  auto conn = Open();
  auto ch = conn->OpenSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->RequestExec("sleep 30"));
  std::atomic<int> closed{0};
  conn->SetClosedHandler([&](const std::string&) { closed++; });
  ASSERT_GT(sshd_->KillConnections(), 0);
  std::vector<uint8_t> buf(16);
  auto n = (*ch)->Read(buf, Stream::Stdout, ts::kDeadline);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(ts::WaitUntil([&] { return closed == 1 && !conn->IsAlive(); }, ts::kDeadline));
  EXPECT_FALSE((*ch)->Write("x"));
  auto again = conn->OpenSession(1s);
  EXPECT_FALSE(again);
  conn->Close();
  EXPECT_EQ(closed, 1);
}

// The last reference dropped on the connection's own threads: on the I/O
// thread (by queued work) and on the callback thread (by a handler). Neither
// may wait for itself; both threads end, and the closed handler runs once.
TEST_F(ConnectionTest, LastReferenceDroppedOnItsOwnThreads) {
  for (bool onIO : {true, false}) {
    SCOPED_TRACE(onIO ? "I/O thread" : "callback thread");
    int threads = ts::CountThreads();
    std::atomic<int> closed{0};
    {
      auto conn = Open();
      conn->SetClosedHandler([&](const std::string&) { closed++; });
      auto ch = conn->OpenSession();
      ASSERT_TRUE(ch);
      // The channel holds the connection; it is the last reference once
      // `conn` goes out of scope here.
      std::shared_ptr<Channel> last(std::move(*ch));
      if (onIO) {
        conn->Post([last](ssh_session) mutable {});
      } else {
        conn->Defer([last]() mutable {});
      }
    }
    EXPECT_TRUE(ts::WaitUntil([&] { return closed == 1 && ts::CountThreads() <= threads; }, ts::kDeadline))
        << "closed " << closed << ", threads " << ts::CountThreads() << " vs " << threads;
  }
}

// Work deferred after the connection ended still runs, exactly once: a
// bridge handed over after the end reports its end at once.
TEST_F(ConnectionTest, DeferredWorkAfterTheEndRunsOnce) {
  auto conn = Open();
  auto ch = conn->OpenSession();
  ASSERT_TRUE(ch);
  conn->Close();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::atomic<int> done{0};
  EXPECT_FALSE((*ch)->Bridge(sv[0], [&] { done++; }));
  EXPECT_TRUE(ts::WaitUntil([&] { return done == 1; }, ts::kDeadline));
  std::atomic<int> later{0};
  conn->Defer([&] { later++; });
  EXPECT_EQ(later, 1);  // no callback thread any more: it ran on the caller
  ::close(sv[1]);
}

// A handler that throws is caught on the callback thread; the connection and
// later callbacks carry on.
// A reader that has not read yet: the server may still send the channel's
// whole receive window beyond our buffer. libssh's own window (1,280,000
// bytes) lets about 2.3 MB through here (1 MiB in our buffer, the window in
// libssh's), so the command below would wait for its reader; the widened
// window takes it all. Over a long round trip the same window is what keeps
// the link full.
TEST_F(ConnectionTest, AChannelTakesItsWidenedWindowBeforeItsReaderReads) {
  ts::TempDir dir;
  ::chmod(dir.Path().c_str(), 0777);  // the server's login writes the mark
  const std::string mark = dir / "all-sent";
  const size_t size = 3200000;
  ASSERT_LT(size, kChannelBufferCap + kReceiveWindow - 512 * 1024);
  auto conn = Open();
  auto ch = conn->OpenSession();
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->RequestExec("head -c " + std::to_string(size) + " /dev/zero && touch " + mark));
  bool sent = ts::WaitUntil([&] { return ::access(mark.c_str(), F_OK) == 0; }, 60s);
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  for (;;) {
    auto n = (*ch)->Read(buf, Stream::Stdout, 30s);
    if (!n || *n == 0) break;
    got += *n;
  }
  EXPECT_TRUE(sent) << "the command could not send " << size << " bytes before the first read";
  EXPECT_EQ(got, size);
  conn->Close();
}

// Received bytes keep their order whatever the reader's pieces: sizes that
// never line up with the server's packets or the buffer's wrap, a reader
// that lets the buffer fill before it starts (so the ring wraps and grows),
// batched reads and reads into buffers of their own.
TEST_F(ConnectionTest, ReadsInAnyPiecesKeepEveryByteInOrder) {
  ts::TempDir dir;
  ::chmod(dir.Path().c_str(), 0777);  // the server's login reads the file and writes the marks
  const std::string file = dir / "pattern";
  std::string data(3 * kChannelBufferCap + 77777, '\0');
  uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    std::fclose(f);
    ::chmod(file.c_str(), 0644);
  }
  struct Case {
    const char* name;
    size_t piece;
    size_t batch;
    bool chunk;     // ReadChunk, else Read into one buffer
    bool lateStart; // first read once the command has sent everything
  };
  const Case cases[] = {
      {"single bytes first, then odd pieces", 1, 1, false, false},
      {"odd pieces", 4099, 1, false, false},
      {"larger than the buffer", kChannelBufferCap + 3, 1, false, false},
      {"late start, odd pieces", 65537, 1, false, true},
      {"batched", 70001, 300000, false, false},
      {"batched chunks, late start", 32768, 32768, true, true},
  };
  auto conn = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mark = dir / (std::string("sent-") + std::to_string(&c - cases));
    auto ch = conn->OpenSession();
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->RequestExec("cat " + file + " && touch " + mark));
    if (c.lateStart) {
      ASSERT_TRUE(ts::WaitUntil([&] { return ::access(mark.c_str(), F_OK) == 0; }, ts::kDeadline));
    }
    std::string got;
    std::vector<uint8_t> buf(c.piece);
    while (got.size() < data.size()) {
      // The first case takes 1000 single bytes, then pieces of 4097.
      size_t piece = c.piece == 1 && got.size() >= 1000 ? 4097 : c.piece;
      if (c.chunk) {
        auto n = (*ch)->ReadChunk(piece, Stream::Stdout, ts::kDeadline, c.batch);
        ASSERT_TRUE(n) << n.error().Text() << " after " << got.size() << " bytes";
        if (n->empty()) break;
        ASSERT_LE(n->size(), piece);
        got.append(n->begin(), n->end());
      } else {
        buf.resize(piece);
        auto n = (*ch)->Read(buf, Stream::Stdout, ts::kDeadline, c.batch);
        ASSERT_TRUE(n) << n.error().Text() << " after " << got.size() << " bytes";
        if (*n == 0) break;
        got.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
    }
    ASSERT_EQ(got.size(), data.size());
    size_t firstDiff = 0;
    while (firstDiff < got.size() && got[firstDiff] == data[firstDiff]) firstDiff++;
    EXPECT_EQ(firstDiff, data.size()) << "bytes differ from offset " << firstDiff;
  }
  conn->Close();
}

// A reader asking for a batch gets what there is as soon as the stream
// pauses: a few bytes and then silence are not held back. The reader waits
// without a deadline of its own, so only a wake-up brings it the bytes.
TEST_F(ConnectionTest, ABatchedReadGetsThePausedStreamsBytes) {
  auto conn = Open();
  for (bool chunk : {false, true}) {
    SCOPED_TRACE(chunk ? "ReadChunk" : "Read");
    auto ch = conn->OpenSession();
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->RequestExec("printf hello; exec sleep 600"));
    std::mutex mu;
    std::string got;
    bool ended = false;
    std::thread reader([&] {
      for (;;) {
        std::vector<uint8_t> buf(65536);
        size_t n = 0;
        if (chunk) {
          auto r = (*ch)->ReadChunk(65536, Stream::Stdout, std::nullopt, 65536);
          if (r) n = r->size(), std::copy(r->begin(), r->end(), buf.begin());
        } else {
          auto r = (*ch)->Read(buf, Stream::Stdout, std::nullopt, 65536);
          if (r) n = *r;
        }
        std::lock_guard lk(mu);
        if (n == 0) {
          ended = true;
          return;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), n);
      }
    });
    bool whole = ts::WaitUntil(
        [&] {
          std::lock_guard lk(mu);
          return got.size() >= 5 || ended;
        },
        ts::kDeadline);
    (*ch)->Close();  // ends the reader either way
    reader.join();
    EXPECT_TRUE(whole) << "the reader was not woken for the paused stream";
    EXPECT_EQ(got, "hello");
  }
  conn->Close();
}

// Writes are queued ahead of the I/O thread: what was queued still reaches
// the server before the EOF, and before a close.
TEST_F(ConnectionTest, QueuedWritesArriveBeforeEOFAndClose) {
  ts::TempDir dir;
  ::chmod(dir.Path().c_str(), 0777);
  auto conn = Open();
  struct Case {
    const char* name;
    size_t size;
    bool eof;  // else Close right after the last Write
  };
  for (const Case& c : {Case{"eof", 3 * kWriteQueueCap + 12345, true}, Case{"close", 200000, false}}) {
    SCOPED_TRACE(c.name);
    const std::string file = dir / c.name;
    auto ch = conn->OpenSession();
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->RequestExec("cat > " + file));
    std::string data(c.size, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    for (size_t off = 0; off < data.size(); off += 100000)
      ASSERT_TRUE((*ch)->Write(std::string_view(data).substr(off, 100000)));
    if (c.eof) {
      ASSERT_TRUE((*ch)->SendEOF());
      EXPECT_TRUE((*ch)->WaitClosed(60s));
    } else {
      (*ch)->Close();
    }
    std::string seen;
    bool whole = ts::WaitUntil(
        [&] {
          seen = ts::ReadFileText(file);
          return seen.size() >= data.size();
        },
        60s);
    EXPECT_TRUE(whole) << "the server's file has " << seen.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(seen == data);
  }
  conn->Close();
}

TEST_F(ConnectionTest, AThrowingCallbackDoesNotEndTheProcess) {
  auto conn = Open();
  std::atomic<int> after{0};
  conn->Defer([] { throw std::runtime_error("handler bug"); });
  conn->Defer([&] { after++; });
  EXPECT_TRUE(ts::WaitUntil([&] { return after == 1; }, ts::kDeadline));
  EXPECT_TRUE(conn->IsAlive());
  auto ch = conn->OpenSession();
  EXPECT_TRUE(ch);
  conn->Close();
}

}  // namespace
}  // namespace tq::sshclient::testing
