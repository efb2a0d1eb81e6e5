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
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/codec.hpp"
#include "core/files.hpp"
#include "core/random.hpp"
#include "sftpclient/client.hpp"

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
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      std::string n = std::to_string(i);
      if (client_->Download(P("c" + n), P("d" + n), nullptr) && client_->Upload(P("d" + n), P("u" + n), nullptr) &&
          client_->List(P(""))) {
        ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Sha(Get(P("u" + std::to_string(i)))), Sha(datas[i]));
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
