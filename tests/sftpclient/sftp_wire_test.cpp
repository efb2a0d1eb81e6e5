// The SFTP layer against the real OpenSSH sftp-server over a socket pair, so
// the protocol, pipelining and error paths run without an SSH connection.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "sftpclient/client.hpp"
#include "support/deadline.hpp"

extern char** environ;

namespace tq::sftpclient {
namespace {

namespace fs = std::filesystem;

class FdChannel : public ByteChannel {
 public:
  explicit FdChannel(int fd) : fd_(fd) {}
  ~FdChannel() override { Close(); }
  Result<size_t> Read(std::span<uint8_t> buf) override {
    while (true) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("read failed");
      return size_t(n);
    }
  }
  Status Write(std::span<const uint8_t> d) override {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail("write failed");
      d = d.subspan(size_t(n));
    }
    return Ok();
  }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

struct Server {
  pid_t pid = -1;
  std::shared_ptr<FdChannel> channel;
  ~Server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::unique_ptr<Server> StartServer() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
  const char* argv[] = {"/usr/lib/openssh/sftp-server", "-e", "-l", "QUIET", nullptr};
  auto s = std::make_unique<Server>();
  int rc = posix_spawn(&s->pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) return nullptr;
  s->channel = std::make_shared<FdChannel>(sv[0]);
  return s;
}

std::string Sha(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string RandomText(size_t n) {
  auto b = RandomBytes(n);
  return std::string(b.begin(), b.end());
}

// What a reader has left, read to its end.
std::string ReadToEnd(RemoteReader& r) {
  std::vector<uint8_t> buf(1 << 20);
  std::string got;
  for (auto n = r.Read(buf); n && *n > 0; n = r.Read(buf)) got.append(reinterpret_cast<char*>(buf.data()), *n);
  return got;
}

// A channel opener that holds every caller, as a server's round trips would,
// until released; the test sees how many were asked for.
struct HeldOpener {
  std::mutex mu;
  std::condition_variable cv;
  size_t asked = 0;
  bool released = false;
  void Enter() {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    cv.wait_for(lock, testsupport::kDeadline, [&] { return released; });
  }
  bool WaitAsked(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, testsupport::kDeadline, [&] { return asked == n; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

// Downloads `remote` to `local`, then uploads it to `back`; the failing
// step and its error, or "" when both went through.
std::string PairError(Client& c, const std::string& remote, const std::string& local, const std::string& back) {
  if (auto s = c.Download(remote, local, nullptr); !s) return "download: " + s.error().Text();
  if (auto s = c.Upload(local, back, nullptr); !s) return "upload: " + s.error().Text();
  return "";
}

class SftpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/lib/openssh/sftp-server")) GTEST_SKIP() << "openssh-sftp-server is not installed";
    dir_ = fs::temp_directory_path() / ("sftp-" + NewUUID());
    fs::create_directories(dir_);
    server_ = StartServer();
    ASSERT_TRUE(server_);
    auto c = Client::NewClient(server_->channel);
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
  }
  void TearDown() override {
    if (client_) client_->Close();
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  void Put(const std::string& rel, const std::string& data) {
    std::ofstream(P(rel), std::ios::binary) << data;
  }
  std::string Get(const std::string& path) { return *ReadFile(path); }
  // The file's bytes, or what kept them from being read (a pair that failed
  // before its upload leaves none).
  std::string GetOr(const std::string& path) {
    auto d = ReadFile(path);
    return d ? *d : "unreadable: " + d.error().Text();
  }

  fs::path dir_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Client> client_;
};

TEST(ModeText, Forms) {
  struct Case {
    uint32_t mode;
    std::string want;
  } cases[] = {{040755, "drwxr-xr-x"}, {0100644, "-rw-r--r--"}, {0120777, "Lrwxrwxrwx"}, {020660, "Dcrw-rw----"},
               {060600, "Drw-------"}, {010644, "prw-r--r--"}, {0140755, "Srwxr-xr-x"}, {0104755, "urwxr-xr-x"},
               {041777, "dtrwxrwxrwx"}, {0102755, "grwxr-xr-x"}, {0, "----------"}};
  for (const auto& c : cases) EXPECT_EQ(ModeText(c.mode), c.want) << std::oct << c.mode;
}

TEST(Paths, CleanAndBase) {
  EXPECT_EQ(CleanPath("/srv//x/../y/"), "/srv/y");
  EXPECT_EQ(CleanPath("/srv/"), "/srv");
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(BaseOf("/home/u/"), "u");
  EXPECT_EQ(BaseOf("/"), "/");
  EXPECT_EQ(BaseOf("///"), "/");
  EXPECT_EQ(BaseOf(""), ".");
}

TEST_F(SftpTest, ListSortsFoldersFirstAndCleansPaths) {
  fs::create_directory(P("C"));
  fs::create_directory(P("A"));
  Put("b.txt", "bb");
  Put("a.txt", "a");
  auto list = client_->List(P("") + "/");
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (auto& e : *list) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "C", "a.txt", "b.txt"}));
  EXPECT_EQ((*list)[2].Path, CleanPath(P("a.txt")));
  EXPECT_TRUE((*list)[0].IsDir);
  EXPECT_EQ((*list)[0].Mode[0], 'd');
  EXPECT_EQ((*list)[3].Size, 2);
  EXPECT_GT((*list)[3].ModifiedAt, int64_t(1600000000) * 1000);

  auto bad = client_->List(P("missing"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("sftpclient: failed to list " + P("missing") + ": ", 0), 0u);
}

TEST_F(SftpTest, StatNamesAndErrors) {
  fs::create_directory(P("u"));
  auto st = client_->Stat(P("u") + "/");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "u");
  EXPECT_EQ(st->Path, P("u") + "/");
  EXPECT_TRUE(st->IsDir);
  auto root = client_->Stat("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "/");
  auto missing = client_->Stat(P("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("sftpclient: stat failed for " + P("nope") + ": ", 0), 0u);
}

TEST_F(SftpTest, FolderOperations) {
  ASSERT_TRUE(client_->MkdirAll(P("x/y/z")));
  EXPECT_TRUE(fs::is_directory(P("x/y/z")));
  EXPECT_TRUE(client_->MkdirAll(P("x/y")));  // existing folder
  Put("file", "f");
  EXPECT_FALSE(client_->MkdirAll(P("file")));
  EXPECT_FALSE(client_->MkdirAll(P("file/sub")));
  EXPECT_FALSE(client_->Mkdir(P("x")));

  EXPECT_FALSE(client_->Remove(P("x/y")));  // not empty: the folder's error
  EXPECT_TRUE(client_->Remove(P("x/y/z")));
  EXPECT_FALSE(fs::exists(P("x/y/z")));
  EXPECT_TRUE(client_->Remove(P("file")));
  EXPECT_FALSE(client_->Remove(P("file")));

  ASSERT_TRUE(client_->Rename(P("x"), P("renamed")));
  EXPECT_TRUE(fs::is_directory(P("renamed/y")));
  auto pwd = client_->Pwd();
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd->front(), '/');
}

TEST_F(SftpTest, TransfersOfEdgeSizesRoundTrip) {
  for (size_t size : {size_t(0), size_t(1), size_t(32767), size_t(32768), size_t(32769), size_t(3 << 20) + 7}) {
    std::string data = RandomText(size);
    std::vector<TransferProgress> reports;
    auto rec = [&](TransferProgress p) { reports.push_back(p); };
    Put("src", data);
    ASSERT_TRUE(client_->Download(P("src"), P("down"), rec)) << size;
    EXPECT_EQ(Get(P("down")), data) << size;
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(reports.back().Done);
    EXPECT_EQ(reports.back().Transferred, int64_t(size));
    EXPECT_EQ(reports.back().Total, int64_t(size));
    EXPECT_EQ(reports.back().Path, P("src"));
    for (size_t i = 0; i + 1 < reports.size(); ++i) EXPECT_FALSE(reports[i].Done);
    if (size == 0) {
      EXPECT_EQ(reports.size(), 1u);
    }

    ASSERT_TRUE(client_->Upload(P("down"), P("up"), nullptr)) << size;
    EXPECT_EQ(Get(P("up")), data);
    reports.clear();
    auto bytes = std::vector<uint8_t>(data.begin(), data.end());
    ASSERT_TRUE(client_->UploadBytes(P("upb"), bytes, rec));
    EXPECT_EQ(Get(P("upb")), data);
    EXPECT_TRUE(reports.back().Done);
  }
}

TEST_F(SftpTest, UploadTruncatesExistingFile) {
  Put("dst", std::string(100000, 'x'));
  std::vector<uint8_t> small{'h', 'i'};
  ASSERT_TRUE(client_->UploadBytes(P("dst"), small, nullptr));
  EXPECT_EQ(Get(P("dst")), "hi");
}

TEST_F(SftpTest, ProgressIsThrottled) {
  std::string data = RandomText(8 << 20);
  Put("big", data);
  std::vector<std::chrono::steady_clock::time_point> at;
  std::vector<TransferProgress> reports;
  ASSERT_TRUE(client_->Download(P("big"), P("big.down"), [&](TransferProgress p) {
    at.push_back(std::chrono::steady_clock::now());
    reports.push_back(p);
  }));
  for (size_t i = 1; i + 1 < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(100));
  for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].Transferred, reports[i - 1].Transferred);
}

TEST_F(SftpTest, ConcurrentTransfersOnOneSession) {
  std::vector<std::string> datas;
  for (int i = 0; i < 4; ++i) {
    datas.push_back(RandomText((1 << 20) + i * 1000));
    Put("c" + std::to_string(i), datas.back());
  }
  std::vector<std::thread> ts;
  std::vector<std::string> errors(4);
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      std::string n = std::to_string(i);
      errors[i] = PairError(*client_, P("c" + n), P("d" + n), P("u" + n));
      if (errors[i].empty())
        if (auto l = client_->List(P("")); !l) errors[i] = "list: " + l.error().Text();
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(errors[i], "") << "pair " << i;
    EXPECT_EQ(Sha(GetOr(P("u" + std::to_string(i)))), Sha(datas[i])) << "pair " << i;
  }
}

// Readers driven from one thread take their places synchronously, so the
// shares can be checked exactly: after a read that used a reply, a reader
// that could refill holds its share less the one reply it is using.
TEST_F(SftpTest, ReadersShareTheSessionsRequestsFairly) {
  constexpr int kReaders = 5;
  constexpr size_t kReply = kRequestSize;
  const size_t fileSize = 10u << 20;
  std::vector<std::string> datas;
  for (int i = 0; i < kReaders; ++i) {
    datas.push_back(RandomText(fileSize));
    Put("r" + std::to_string(i), datas.back());
  }
  std::vector<std::shared_ptr<RemoteReader>> readers;
  std::vector<std::string> got(kReaders);
  std::vector<uint8_t> buf(kReply);
  // Uses `replies` whole replies of reader i.
  auto readReplies = [&](int i, int replies) {
    for (int k = 0; k < replies; ++k) {
      auto n = readers[i]->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      ASSERT_EQ(*n, kReply);
      got[i].append(reinterpret_cast<const char*>(buf.data()), *n);
      ASSERT_LE(client_->Transfers().inflight, kClientInflight);
    }
  };
  auto open = [&](int i) {
    auto r = client_->OpenReader(P("r" + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().Text();
    readers.push_back(*r);
  };

  // Alone, a transfer keeps a whole transfer's worth asked for.
  open(0);
  readReplies(0, 1);
  EXPECT_EQ(readers[0]->InFlight(), kTransferInflight - 1);

  // Four more join: the first keeps what it asked for, the newcomers fill
  // their shares until the session's limit stops the last one short.
  for (int i = 1; i < kReaders; ++i) open(i);
  const size_t share = client_->ShareOf(kReaders);
  ASSERT_LT(share, kTransferInflight);
  ASSERT_LE(share * kReaders, kClientInflight);
  for (int i = 1; i < kReaders; ++i) readReplies(i, 1);
  auto s = client_->Transfers();
  EXPECT_EQ(s.active, size_t(kReaders));
  EXPECT_EQ(s.peakInflight, kClientInflight);
  EXPECT_LT(readers[kReaders - 1]->InFlight(), share - 1) << "the limit did not bind";

  // Taking turns, the first drains to its share and every reader settles
  // on it: nobody starved, nobody above it by more than the reply in use.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < kReaders; ++i) readReplies(i, 20);
  for (int i = 0; i < kReaders; ++i) EXPECT_EQ(readers[i]->InFlight(), share - 1) << "reader " << i;

  // A cancelled transfer gives its places back; the others grow into them.
  ASSERT_TRUE(readers[0]->Close());
  EXPECT_EQ(readers[0]->InFlight(), 0u);
  EXPECT_EQ(client_->Transfers().active, size_t(kReaders - 1));
  const size_t wider = client_->ShareOf(kReaders - 1);
  ASSERT_GT(wider, share);
  for (int i = 1; i < kReaders; ++i) readReplies(i, 1);
  for (int i = 1; i < kReaders; ++i) EXPECT_EQ(readers[i]->InFlight(), wider - 1) << "reader " << i;

  // So does a transfer that fails: a download into a full disk.
  auto failed = client_->Download(P("r0"), "/dev/full", nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().rfind("sftpclient: write failed: ", 0), 0u) << failed.error().Text();
  EXPECT_EQ(client_->Transfers().active, size_t(kReaders - 1));
  EXPECT_EQ(client_->Transfers().inflight, size_t(kReaders - 1) * (wider - 1));

  // The rest read to their ends undisturbed, every byte in place.
  for (int i = 1; i < kReaders; ++i) {
    while (true) {
      auto n = readers[i]->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      got[i].append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(Sha(got[i]), Sha(datas[i])) << "reader " << i;
    ASSERT_TRUE(readers[i]->Close());
  }
  s = client_->Transfers();
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.inflight, 0u);
  EXPECT_LE(s.peakInflight, kClientInflight);
}

// Writers get their places back as replies come (on the thread reading
// them), so the checks are bounds: none above its share, the session never
// above its limit, all places back once every writer closed.
TEST_F(SftpTest, WritersStayWithinTheirShares) {
  constexpr int kWriters = 6;
  const size_t size = 3u << 20;
  std::vector<std::string> datas;
  for (int i = 0; i < kWriters; ++i) datas.push_back(RandomText(size + size_t(i) * 777));
  std::vector<std::shared_ptr<RemoteWriter>> writers;
  for (int i = 0; i < kWriters; ++i) {
    auto w = client_->CreateWriter(P("w" + std::to_string(i)));
    ASSERT_TRUE(w) << w.error().Text();
    writers.push_back(*w);
  }
  std::atomic<size_t> overShare{0}, overLimit{0};
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; ++i)
    ts.emplace_back([&, i] {
      std::string_view d = datas[i];
      for (size_t pos = 0; pos < d.size(); pos += 50000) {
        auto n = writers[i]->Write(AsBytes(d.substr(pos, 50000)));
        if (!n) {
          errors[i] = Sprintf("write at %d: %s", pos, n.error().Text());
          writers[i]->Close();
          return;
        }
        // A writer that closed widens the others' shares: the bound is the
        // share for the writers still open after the places were counted.
        size_t held = writers[i]->InFlight();
        if (held > client_->ShareOf(client_->Transfers().active)) ++overShare;
        if (client_->Transfers().inflight > kClientInflight) ++overLimit;
      }
      if (auto s = writers[i]->Close(); !s) errors[i] = "close: " + s.error().Text();
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], "") << "writer " << i;
  EXPECT_EQ(overShare.load(), 0u);
  EXPECT_EQ(overLimit.load(), 0u);
  auto s = client_->Transfers();
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.inflight, 0u);
  EXPECT_LE(s.peakInflight, kClientInflight);
  EXPECT_GE(s.taken, uint64_t(kWriters) * (size / kRequestSize));
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(Sha(GetOr(P("w" + std::to_string(i)))), Sha(datas[i])) << "writer " << i;
}

// Transfers at once go to channels of their own (here each a server of its
// own on the same files), the least busy first, up to the bound; a refused
// channel leaves the transfers on the ones open.
TEST_F(SftpTest, TransfersSpreadOverChannels) {
  std::vector<std::unique_ptr<Server>> extra;
  std::mutex mu;
  auto first = StartServer(), second = StartServer();
  ASSERT_TRUE(first && second);
  auto c = Client::NewClient(first->channel, [&]() -> Result<std::shared_ptr<ByteChannel>> {
    std::lock_guard lock(mu);
    extra.push_back(StartServer());
    return std::shared_ptr<ByteChannel>(extra.back()->channel);
  });
  ASSERT_TRUE(c) << c.error().Text();
  auto client = *c;
  std::vector<std::string> datas;
  constexpr int kFiles = int(kMaxLanes) + 2;
  for (int i = 0; i < kFiles; ++i) {
    datas.push_back(RandomText((1 << 20) + i));
    Put("f" + std::to_string(i), datas.back());
  }
  EXPECT_EQ(client->Lanes(), 1u);
  std::vector<std::shared_ptr<RemoteReader>> readers;
  for (int i = 0; i < kFiles; ++i) {
    auto r = client->OpenReader(P("f" + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().Text();
    readers.push_back(*r);
    EXPECT_EQ(client->Lanes(), std::min<size_t>(i + 1, kMaxLanes)) << "after reader " << i;
  }
  // Ended transfers free their channel for the next one: no new channel.
  for (auto& r : readers) ASSERT_TRUE(r->Close());
  readers.clear();
  ASSERT_TRUE(client->Download(P("f0"), P("g0"), nullptr));
  EXPECT_EQ(client->Lanes(), kMaxLanes);
  EXPECT_EQ(Get(P("g0")), datas[0]);
  // Concurrent uploads and downloads over every channel keep their bytes.
  std::vector<std::thread> ts;
  std::vector<std::string> errors(6);
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      auto n = std::to_string(i);
      errors[i] = PairError(*client, P("f" + n), P("d" + n), P("u" + n));
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(errors[i], "") << "pair " << i;
    EXPECT_EQ(Sha(GetOr(P("u" + std::to_string(i)))), Sha(datas[i])) << "pair " << i;
  }
  client->Close();

  // A server that refuses more channels: every transfer stays on the first.
  int asked = 0;
  auto only = Client::NewClient(second->channel, [&]() -> Result<std::shared_ptr<ByteChannel>> {
    ++asked;
    return Fail("administratively prohibited");
  });
  ASSERT_TRUE(only);
  auto r1 = (*only)->OpenReader(P("f1"));
  auto r2 = (*only)->OpenReader(P("f2"));
  ASSERT_TRUE(r1 && r2);
  auto r3 = (*only)->OpenReader(P("f3"));
  ASSERT_TRUE(r3);
  EXPECT_EQ((*only)->Lanes(), 1u);
  EXPECT_EQ(asked, 1) << "asked again after a refusal";
  EXPECT_EQ(ReadToEnd(**r2), datas[2]);
  (*only)->Close();
}

// Transfers started at once, while the channels for them are still being
// opened, spread evenly: none piles onto the one channel already open.
TEST_F(SftpTest, TransfersStartedAtOnceSpreadEvenly) {
  std::vector<std::unique_ptr<Server>> extra;
  std::mutex mu;
  HeldOpener held;
  auto first = StartServer();
  ASSERT_TRUE(first);
  auto c = Client::NewClient(first->channel, [&]() -> Result<std::shared_ptr<ByteChannel>> {
    held.Enter();
    std::lock_guard lock(mu);
    extra.push_back(StartServer());
    return std::shared_ptr<ByteChannel>(extra.back()->channel);
  });
  ASSERT_TRUE(c) << c.error().Text();
  auto client = *c;
  constexpr size_t kFiles = 2 * kMaxLanes;
  std::vector<std::string> datas;
  for (size_t i = 0; i < kFiles; ++i) {
    datas.push_back(RandomText((256 << 10) + i));
    Put("f" + std::to_string(i), datas.back());
  }
  std::vector<std::shared_ptr<RemoteReader>> readers(kFiles);
  std::vector<std::string> errors(kFiles);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < kFiles; ++i)
    ts.emplace_back([&, i] {
      auto r = client->OpenReader(P("f" + std::to_string(i)));
      if (r) readers[i] = *r;
      else errors[i] = r.error().Text();
    });
  EXPECT_TRUE(held.WaitAsked(kMaxLanes - 1));
  held.Release();
  for (auto& t : ts) t.join();
  for (size_t i = 0; i < kFiles; ++i) ASSERT_EQ(errors[i], "") << "reader " << i;
  EXPECT_EQ(client->LaneLoads(), std::vector<size_t>(kMaxLanes, 2));
  for (size_t i = 0; i < kFiles; ++i) {
    EXPECT_EQ(Sha(ReadToEnd(*readers[i])), Sha(datas[i])) << "reader " << i;
    ASSERT_TRUE(readers[i]->Close());
  }
  EXPECT_EQ(client->LaneLoads(), std::vector<size_t>(kMaxLanes, 0));
  client->Close();
}

// Transfers waiting for channels still being opened: when the server
// refuses them they go to the channel open; when the client closes they fail
// at once, without waiting for the opening to end.
TEST_F(SftpTest, TransfersWaitingForAChannelSurviveARefusalAndEndOnClose) {
  for (bool refuse : {true, false}) {
    SCOPED_TRACE(refuse ? "refused" : "closed");
    HeldOpener held;
    auto first = StartServer();
    ASSERT_TRUE(first);
    auto c = Client::NewClient(first->channel, [&]() -> Result<std::shared_ptr<ByteChannel>> {
      held.Enter();
      return Fail("administratively prohibited");
    });
    ASSERT_TRUE(c) << c.error().Text();
    auto client = *c;
    constexpr size_t kFiles = 2 * kMaxLanes;
    std::string data = RandomText(300000);
    Put("f", data);
    std::vector<std::shared_ptr<RemoteReader>> readers(kFiles);
    std::vector<std::string> errors(kFiles);
    std::atomic<size_t> returned{0};
    std::vector<std::thread> ts;
    for (size_t i = 0; i < kFiles; ++i)
      ts.emplace_back([&, i] {
        auto r = client->OpenReader(P("f"));
        if (r) readers[i] = *r;
        else errors[i] = r.error().Text();
        ++returned;
      });
    ASSERT_TRUE(held.WaitAsked(kMaxLanes - 1));
    if (!refuse) {
      client->Close();
      // All but the openers, still held in the server's answer, are back.
      auto until = std::chrono::steady_clock::now() + testsupport::kDeadline;
      while (returned < kFiles - (kMaxLanes - 1) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      EXPECT_EQ(returned.load(), kFiles - (kMaxLanes - 1)) << "waiting transfers did not end on the close";
    }
    held.Release();
    for (auto& t : ts) t.join();
    size_t opened = 0;
    for (size_t i = 0; i < kFiles; ++i) {
      if (!readers[i]) continue;
      ++opened;
      if (!refuse) continue;
      EXPECT_EQ(Sha(ReadToEnd(*readers[i])), Sha(data)) << "reader " << i;
      ASSERT_TRUE(readers[i]->Close());
    }
    if (refuse) {
      for (size_t i = 0; i < kFiles; ++i) EXPECT_EQ(errors[i], "") << "reader " << i;
      EXPECT_EQ(client->LaneLoads(), std::vector<size_t>{0});
    } else {
      // Those on the first channel may have opened their file before the close.
      EXPECT_LE(opened, 2u);
      for (size_t i = 0; i < kFiles; ++i)
        if (!readers[i]) {
          EXPECT_NE(errors[i].find("closed"), std::string::npos) << errors[i];
        }
    }
    EXPECT_EQ(held.asked, kMaxLanes - 1) << "asked again after a refusal";
    readers.clear();
    client->Close();
  }
}

// The session's limit binds: a transfer that finds every place taken waits
// for one instead of failing, and gets it when another ends.
TEST(SftpBudget, LimitBindsAndPlacesComeBack) {
  auto b = std::make_shared<Budget>(nullptr, 4);
  Budget::Share a(b), c(b);
  EXPECT_EQ(b->ShareOf(2), 2u);
  EXPECT_TRUE(a.Take());
  EXPECT_TRUE(a.Take());
  EXPECT_FALSE(a.Take()) << "above its share";
  EXPECT_TRUE(c.Take());
  EXPECT_TRUE(c.Take());
  auto late = std::make_unique<Budget::Share>(b);  // three now: share 1 each
  EXPECT_FALSE(late->Take()) << "the limit is reached";
  std::atomic<bool> got{false};
  std::thread waiter([&] { got = late->Take(tq::testsupport::kDeadline); });
  a.Leave();  // gives back two places
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(b->Snapshot().inflight, 3u);
  EXPECT_EQ(b->Snapshot().peakInflight, 4u);
  // A closed budget wakes its waiters with a refusal.
  auto d = std::make_unique<Budget::Share>(b);
  c.Give();
  c.Give();
  late->Give();  // nobody holds anything; fill the limit with one share each
  std::vector<std::unique_ptr<Budget::Share>> more;
  for (int i = 0; i < 4; ++i) more.push_back(std::make_unique<Budget::Share>(b));
  for (auto& m : more) ASSERT_TRUE(m->Take());
  std::atomic<bool> refused{false};
  std::thread w2([&] { refused = !d->Take(tq::testsupport::kDeadline); });
  b->Close();
  w2.join();
  EXPECT_TRUE(refused.load());
}

TEST_F(SftpTest, WriterHandsOutOpenFile) {
  auto w = client_->CreateWriter(P("w"));
  ASSERT_TRUE(w);
  std::string data = RandomText(200000);
  auto n = (*w)->Write(AsBytes(data));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, data.size());
  ASSERT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close());  // second close harmless
  EXPECT_EQ(Get(P("w")), data);
  EXPECT_FALSE((*w)->Write(AsBytes(data)));
  auto bad = client_->CreateWriter(P("no/such/dir/f"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("sftpclient: failed to create remote file: ", 0), 0u);
}

TEST_F(SftpTest, LocalAndRemoteFailures) {
  Put("src", "data");
  auto d = client_->Download(P("src"), P("no/dir/out"), nullptr);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text().rfind("sftpclient: failed to create local file: ", 0), 0u);
  auto d2 = client_->Download(P("nope"), P("out"), nullptr);
  EXPECT_EQ(d2.error().Text().rfind("sftpclient: stat failed: ", 0), 0u);
  auto u = client_->Upload(P("nope"), P("out"), nullptr);
  EXPECT_EQ(u.error().Text().rfind("sftpclient: failed to open local file: ", 0), 0u);
  auto u2 = client_->Upload(P("src"), P("no/dir/out"), nullptr);
  EXPECT_EQ(u2.error().Text().rfind("sftpclient: failed to create remote file: ", 0), 0u);
  // the client stays usable
  EXPECT_TRUE(client_->Stat(P("src")));
}

TEST_F(SftpTest, ClosedClientRefusesEverything) {
  ASSERT_TRUE(client_->Close());
  EXPECT_TRUE(client_->Close());
  auto l = client_->List(P(""));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "sftpclient: client is closed");
  EXPECT_EQ(client_->Mkdir(P("m")).error().Text(), "sftpclient: client is closed");
  EXPECT_EQ(client_->Pwd().error().Text(), "sftpclient: client is closed");
  EXPECT_EQ(client_->CreateWriter(P("w")).error().Text(), "sftpclient: client is closed");
}

TEST_F(SftpTest, KilledServerFailsTransferInsteadOfSucceeding) {
  // A sparse file far larger than can move in the first 100 ms.
  const uintmax_t size = uintmax_t(2) << 30;
  { std::ofstream(P("huge")); }
  fs::resize_file(P("huge"), size);
  std::atomic<bool> killed{false};
  auto st = client_->Download(P("huge"), P("partial"), [&](TransferProgress p) {
    if (!killed && !p.Done) {
      killed = true;
      ::kill(server_->pid, SIGKILL);
    }
  });
  if (!killed) GTEST_SKIP() << "transfer finished before the first progress report";
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("sftpclient: read failed: ", 0), 0u) << st.error().Text();
  EXPECT_LT(fs::file_size(P("partial")), size);
  // later requests fail cleanly too
  EXPECT_FALSE(client_->Stat(P("huge")));
}

// A server that answers init and then sends a hostile packet length.
TEST(SftpHostile, OversizePacketIsRefused) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread peer([fd = sv[1]] {
    uint8_t init[9];
    ssize_t got = 0;
    while (got < 9) {
      ssize_t n = ::recv(fd, init + got, size_t(9 - got), 0);
      if (n <= 0) return;
      got += n;
    }
    const uint8_t version[] = {0, 0, 0, 5, 2, 0, 0, 0, 3};
    ::send(fd, version, sizeof version, 0);
    uint8_t req[4096];
    ::recv(fd, req, sizeof req, 0);
    const uint8_t huge[] = {0x7f, 0xff, 0xff, 0xff, 101};
    ::send(fd, huge, sizeof huge, 0);
    ::recv(fd, req, sizeof req, 0);  // until the client hangs up
    ::close(fd);
  });
  auto c = Client::NewClient(std::make_shared<FdChannel>(sv[0]));
  ASSERT_TRUE(c) << c.error().Text();
  auto st = (*c)->Stat("/x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("malformed SFTP reply"), std::string::npos);
  (*c)->Close();
  peer.join();
  ::close(sv[0]);
}

// A scripted peer on the other end of a socket pair, driven by the test's
// own thread: what it sends is in the socket before the client looks.
class ScriptedPeer {
 public:
  ScriptedPeer() {
    ok_ = ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv_) == 0;
    const uint8_t version[] = {0, 0, 0, 5, FXP_VERSION, 0, 0, 0, 3};
    ok_ = ok_ && ::send(sv_[1], version, sizeof version, MSG_NOSIGNAL) == ssize_t(sizeof version);
  }
  ~ScriptedPeer() {
    ::close(sv_[1]);
    ::close(sv_[0]);
  }
  bool Ok() const { return ok_; }
  std::shared_ptr<ByteChannel> Channel() { return std::make_shared<FdChannel>(sv_[0]); }
  // The next request whole (INIT first); its type and id, or {0, 0}.
  std::pair<uint8_t, uint32_t> Request() {
    uint8_t h[4];
    if (!Full(h, 4)) return {0, 0};
    uint32_t len = uint32_t(h[0]) << 24 | uint32_t(h[1]) << 16 | uint32_t(h[2]) << 8 | h[3];
    std::vector<uint8_t> body(len);
    if (len < 5 || !Full(body.data(), len)) return {0, 0};
    return {body[0], uint32_t(body[1]) << 24 | uint32_t(body[2]) << 16 | uint32_t(body[3]) << 8 | body[4]};
  }
  bool StatusOk(uint32_t id) {
    uint8_t r[21] = {0, 0, 0, 17, FXP_STATUS, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    return ::send(sv_[1], r, sizeof r, MSG_NOSIGNAL) == ssize_t(sizeof r);
  }
  bool Data(uint32_t id, std::string_view bytes) {
    const uint32_t n = uint32_t(bytes.size()), len = 9 + n;
    std::vector<uint8_t> r = {uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len),
                              FXP_DATA,           uint8_t(id >> 24),  uint8_t(id >> 16), uint8_t(id >> 8),
                              uint8_t(id),        uint8_t(n >> 24),   uint8_t(n >> 16),  uint8_t(n >> 8),
                              uint8_t(n)};
    r.insert(r.end(), bytes.begin(), bytes.end());
    return ::send(sv_[1], r.data(), r.size(), MSG_NOSIGNAL) == ssize_t(r.size());
  }
  bool Attrs(uint32_t id, uint64_t size) {
    uint8_t r[4 + 1 + 4 + 4 + 8] = {0, 0, 0, 17, FXP_ATTRS, uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8),
                                    uint8_t(id), 0, 0, 0, 1};
    for (int i = 0; i < 8; ++i) r[13 + i] = uint8_t(size >> (56 - 8 * i));
    return ::send(sv_[1], r, sizeof r, MSG_NOSIGNAL) == ssize_t(sizeof r);
  }
  // Later Requests give up (return {0, 0}) after this long without bytes.
  void Patience(std::chrono::milliseconds d) {
    timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>(d.count() % 1000 * 1000)};
    ::setsockopt(sv_[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void HangUp() { ::shutdown(sv_[1], SHUT_RDWR); }

 private:
  bool Full(uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(sv_[1], p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= size_t(got);
    }
    return true;
  }
  int sv_[2] = {-1, -1};
  bool ok_ = false;
};

// A write's place goes back (its `settled` runs) before its reply is handed
// out: a writer that collected every reply it sent must find its places free,
// or it sees its share spent with nothing to wait for and fails the upload
// with "no request could be sent". Here `settled` is held on the thread that
// reads replies: until it returns, Wait must not see the reply (it times out).
TEST(SftpWire, WriteIsSettledBeforeItsReplyIsHandedOut) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Ok());
  auto wire = Wire::Start(peer.Channel(), std::chrono::milliseconds(1000));
  ASSERT_TRUE(wire) << wire.error().Text();
  ASSERT_EQ(peer.Request().first, FXP_INIT);

  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> runs{0};
  const std::vector<uint8_t> data(100, 7);
  auto id = (*wire)->SendWrite("h", 0, data, [&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, testsupport::kDeadline, [&] { return release; });
    ++runs;
  });
  ASSERT_TRUE(id) << id.error().Text();
  auto req = peer.Request();
  ASSERT_EQ(req, std::make_pair(uint8_t(FXP_WRITE), *id));
  ASSERT_TRUE(peer.StatusOk(*id));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testsupport::kDeadline, [&] { return entered; })) << "the reply never reached the client";
  }
  auto reply = (*wire)->Wait(*id);
  int runsAtReply = runs.load();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_FALSE(reply) << "the reply was handed out while its place was still held (settled ran " << runsAtReply
                      << " times)";
  if (!reply) {
    EXPECT_EQ(reply.error().Text(), "SFTP request timed out");
  }

  // Unheld, the reply comes with its place already back, and once only.
  auto second = (*wire)->SendWrite("h", 100, data, [&] { ++runs; });
  ASSERT_TRUE(second);
  ASSERT_EQ(peer.Request(), std::make_pair(uint8_t(FXP_WRITE), *second));
  ASSERT_TRUE(peer.StatusOk(*second));
  auto got = (*wire)->Wait(*second);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(Wire::StatusOf(*got));
  EXPECT_EQ(runs.load(), 2);

  // A write that cannot be sent gives its place back too, once.
  peer.HangUp();
  std::atomic<int> failedRuns{0};
  for (int i = 0; i < 2; ++i) {
    auto sent = (*wire)->SendWrite("h", 200, data, [&] { ++failedRuns; });
    EXPECT_FALSE(sent) << "attempt " << i;
  }
  // The broken session may run it on its reader thread: count once that ended.
  wire->reset();
  EXPECT_EQ(failedRuns.load(), 2);
}

// The client's calls do not wait for each other's round trips: while one
// caller's STAT is unanswered, another's goes out and is answered (sixteen
// downloads started at once used to open one after another, a round trip each).
TEST(SftpClient, OneCallersRoundTripHoldsUpNoOther) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Ok());
  peer.Patience(testsupport::kDeadline);
  auto client = Client::NewClient(peer.Channel());
  ASSERT_TRUE(client) << client.error().Text();
  ASSERT_EQ(peer.Request().first, FXP_INIT);
  std::optional<Result<FileEntry>> first, second;
  std::thread a([&] { first = (*client)->Stat("/a"); });
  auto reqA = peer.Request();
  ASSERT_EQ(reqA.first, FXP_STAT);
  std::thread b([&] { second = (*client)->Stat("/b"); });
  auto reqB = peer.Request();
  EXPECT_EQ(reqB.first, FXP_STAT) << "the second caller's request never went out while the first waited";
  if (reqB.first == FXP_STAT) {
    ASSERT_TRUE(peer.Attrs(reqB.second, 22));
    b.join();
    ASSERT_TRUE(second && *second) << (second ? second->error().Text() : "no result");
    EXPECT_EQ((*second)->Size, 22);
    EXPECT_FALSE(first.has_value()) << "the first caller was answered without a reply";
  }
  ASSERT_TRUE(peer.Attrs(reqA.second, 11));
  a.join();
  if (b.joinable()) {
    (*client)->Close();
    b.join();
  }
  ASSERT_TRUE(first && *first) << (first ? first->error().Text() : "no result");
  EXPECT_EQ((*first)->Size, 11);
  (*client)->Close();
}

// A DATA reply without bytes that is no end: the download fails instead of
// leaving that range out of the file and going on.
TEST(SftpHostile, EmptyDataFailsTheRead) {
  ScriptedPeer peer;
  ASSERT_TRUE(peer.Ok());
  auto wire = Wire::Start(peer.Channel(), std::chrono::milliseconds(1000));
  ASSERT_TRUE(wire) << wire.error().Text();
  ASSERT_EQ(peer.Request().first, FXP_INIT);
  RemoteReader reader(*wire, "h", std::make_shared<Budget>(nullptr, 2), nullptr);
  std::pair<uint8_t, uint32_t> first{};
  std::thread server([&] {
    first = peer.Request();
    if (first.first == FXP_READ) peer.Data(first.second, "");
  });
  std::vector<uint8_t> buf(100);
  auto got = reader.Read(buf);
  server.join();
  ASSERT_EQ(first.first, FXP_READ);
  ASSERT_FALSE(got) << "the empty reply was taken for data (" << *got << " bytes)";
  EXPECT_EQ(got.error().Text(), "malformed SFTP reply: empty data");
  peer.HangUp();
}

// A server that reads but never answers: the init and then a request end at
// their deadline, and a request in flight ends at once when the session shuts.
TEST(SftpHostile, SilentServerTimesOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto silent = Wire::Start(std::make_shared<FdChannel>(sv[0]), std::chrono::milliseconds(200));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Text(), "SFTP server did not answer the init");
  ::close(sv[0]);
  ::close(sv[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread peer([fd = sv[1]] {
    uint8_t init[9];
    ssize_t got = 0;
    while (got < 9) {
      ssize_t n = ::recv(fd, init + got, size_t(9 - got), 0);
      if (n <= 0) return;
      got += n;
    }
    const uint8_t version[] = {0, 0, 0, 5, 2, 0, 0, 0, 3};
    ::send(fd, version, sizeof version, 0);
    uint8_t req[4096];
    while (::recv(fd, req, sizeof req, 0) > 0) {
    }
    ::close(fd);
  });
  auto wire = Wire::Start(std::make_shared<FdChannel>(sv[0]), std::chrono::milliseconds(300));
  ASSERT_TRUE(wire) << wire.error().Text();
  auto st = (*wire)->Stat("/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "SFTP request timed out");

  auto id = (*wire)->SendRead("h", 0, 10);
  ASSERT_TRUE(id);
  std::thread closer([&] { (*wire)->Shutdown(); });
  auto reply = (*wire)->Wait(*id);
  closer.join();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Text(), "SFTP session closed");
  wire->reset();
  peer.join();
  ::close(sv[0]);
}

}  // namespace
}  // namespace tq::sftpclient
