// Chunked uploads through the dispatcher into OpenSSH's own sftp-server (over
// a socket pair), with the facade's table over the real SFTP client's remote
// files: a 5 MiB file in 1 MiB pieces checked by its SHA-256, an abort and a
// cancel-all that leave nothing behind.
#include <openssl/sha.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "service/harness.hpp"
#include "sftpclient/client.hpp"

// Runs sftp-server as a child process on one end of a socket pair and the SFTP client on the
// other. A chunk passes from the dispatcher through the upload table, Writer, the client and
// FdChannel to the child, which writes it into a temporary folder that the tests read directly.
// The backend's open and remove callbacks both need the client, so it is set up before them and
// closed after the facade.
extern char** environ;

namespace tq::servicetest {
namespace {

namespace fs = std::filesystem;

// Owns the descriptor. Close only shuts the socket down, which wakes a blocked Read while the
// descriptor number stays reserved; the destructor gives it back.
class FdChannel : public tq::sftpclient::ByteChannel {
 public:
  explicit FdChannel(int fd) : fd_(fd) {}
  ~FdChannel() override {
    Close();
    ::close(fd_);
  }
  tq::Result<size_t> Read(std::span<uint8_t> buf) override {
    while (true) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tq::Fail("read failed");
      // Zero means the peer has closed its end and is passed on as a read of no bytes.
      return size_t(n);
    }
  }
  tq::Status Write(std::span<const uint8_t> d) override {
    while (!d.empty()) {
      // Without MSG_NOSIGNAL, writing to a killed server would raise SIGPIPE and end the test
      // process instead of returning an error.
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return tq::Fail("write failed");
      // send may take just part of the data, so the loop goes on with the rest.
      d = d.subspan(size_t(n));
    }
    return tq::Ok();
  }
  void Close() override {
    // The exchange lets one caller through, so closing again, as the destructor does, has no
    // effect.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// Adapts a pointer-like writer to the upload table's interface; holding it by value keeps a shared
// writer alive as long as the table's entry.
template <class W>
class Writer : public tq::service::RemoteFile {
 public:
  explicit Writer(W w) : w_(std::move(w)) {}
  tq::Result<size_t> Write(std::span<const uint8_t> d) override { return w_->Write(d); }
  tq::Status Close() override { return w_->Close(); }

 private:
  W w_;
};

std::string Sha(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return tq::HexEncode(std::string_view(reinterpret_cast<char*>(d), sizeof d));
}

class SFTPUploads : public Facade {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/lib/openssh/sftp-server")) GTEST_SKIP() << "openssh-sftp-server is not installed";
    Facade::SetUp();
    remote_ = dir_ / "remote";
    fs::create_directories(remote_);
    int sv[2];
    // Close-on-exec keeps the child from inheriting the parent's end, which would hide the end of
    // the stream from it. The dup2 copies on 0 and 1 do not carry the flag and stay open.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    const char* argv[] = {"/usr/lib/openssh/sftp-server", "-e", "-l", "QUIET", nullptr};
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    auto c = tq::sftpclient::Client::NewClient(std::make_shared<FdChannel>(sv[0]));
    ASSERT_TRUE(c) << c.error().Text();
    client_ = *c;
    tq::service::UploadBackend b;
    b.open = [this](const std::string& session, const std::string& path)
        -> tq::Result<std::unique_ptr<tq::service::RemoteFile>> {
      if (session != "sftp-session") return tq::Failf("sessions: session %q not found", session);
      auto w = client_->CreateWriter(path);
      if (!w) return tq::Fail(w.error());
      return std::unique_ptr<tq::service::RemoteFile>(new Writer<std::shared_ptr<tq::sftpclient::RemoteWriter>>(*w));
    };
    b.remove = [this](const std::string&, const std::string& path) { return client_->Remove(path); };
    svc_->SetUploadBackend(b);
  }
  void TearDown() override {
    // The facade goes first, while the client is still open for any upload it has yet to cancel.
    Facade::TearDown();
    if (client_) (void)client_->Close();
    // TearDown also runs after a skipped SetUp, when pid_ is still -1; kill would take that as
    // every process it may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string ReadLocal(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string remote_;
  pid_t pid_ = -1;
  std::shared_ptr<tq::sftpclient::Client> client_;
};

TEST_F(SFTPUploads, FiveMebibytesInOneMebibytePieces) {
  // The odd 12345 bytes make a short sixth piece after five full ones.
  auto bytes = tq::RandomBytes(5 * 1048576 + 12345);
  std::string data(bytes.begin(), bytes.end());
  // The folder "sub" does not exist, so the path must be cleaned before the server opens it. The
  // Windows path is cut down to "big.bin".
  std::string id = Must("SFTPUploadStart", {"sftp-session", remote_ + "/./sub/..", "C:\\Users\\me\\big.bin",
                                            static_cast<int64_t>(data.size())});
  ASSERT_EQ(id.size(), 36u);
  for (size_t off = 0; off < data.size(); off += 1048576) {
    std::string piece = data.substr(off, 1048576);
    Must("SFTPUploadChunk", {id, tq::Base64Encode(piece)});
  }
  Must("SFTPUploadFinish", {id});
  EXPECT_EQ(Sha(ReadLocal(remote_ + "/big.bin")), Sha(data));
  EXPECT_EQ(MustFail("SFTPUploadChunk", {id, "YQ=="}), "upload session not found");
  EXPECT_EQ(MustFail("SFTPUploadFinish", {id}), "upload session not found");
}

TEST_F(SFTPUploads, AbortAndCancelAllLeaveNothingBehind) {
  std::string a = Must("SFTPUploadStart", {"sftp-session", remote_, "a.bin", 3 * 1048576});
  Must("SFTPUploadChunk", {a, tq::Base64Encode(std::string(1048576, 'a'))});
  // The file must be seen to exist first, or its absence after the cancel would prove nothing.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(remote_ + "/a.bin"); }));
  Must("SFTPUploadCancel", {a});
  EXPECT_FALSE(fs::exists(remote_ + "/a.bin"));
  EXPECT_EQ(MustFail("SFTPUploadCancel", {a}), "upload session not found");

  // An announced size of 0 does not limit the upload: 70000 bytes are accepted below.
  std::string b = Must("SFTPUploadStart", {"sftp-session", remote_, "b.bin", 0});
  std::string c = Must("SFTPUploadStart", {"sftp-session", remote_, "c.bin", 0});
  Must("SFTPUploadChunk", {b, tq::Base64Encode(std::string(70000, 'b'))});
  EXPECT_EQ(MustFail("SFTPUploadStart", {"other", remote_, "d.bin", 0}), "sessions: session \"other\" not found");
  // Shutdown cancels every open upload while the SFTP client is still open.
  app_->Shutdown();
  EXPECT_FALSE(fs::exists(remote_ + "/b.bin"));
  EXPECT_FALSE(fs::exists(remote_ + "/c.bin"));
  EXPECT_EQ(svc_->Uploads().Size(), 0u);
  EXPECT_TRUE(fs::is_empty(remote_));
}

TEST_F(SFTPUploads, ServerGoneMidUploadFailsTheWriteAndFreesTheSlot) {
  std::string a = Must("SFTPUploadStart", {"sftp-session", remote_, "gone.bin", 0});
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The child has been reaped and its number may be reused, so TearDown must not signal it.
  pid_ = -1;
  // The writer may buffer the first pieces; a later write or the close reports it.
  std::string err;
  // Sends at most 64 pieces of 64 KiB, 4 MiB in all, and stops at the first error.
  for (int i = 0; i < 64 && err.empty(); ++i) {
    auto r = Call("SFTPUploadChunk", {a, tq::Base64Encode(std::string(65536, 'g'))});
    if (!r) err = r.error().Text();
  }
  if (err.empty()) {
    err = MustFail("SFTPUploadFinish", {a});
  } else {
    EXPECT_EQ(err.rfind("failed to write upload chunk: ", 0), 0u) << err;
  }
  // The entry must be gone whether a chunk or the finish reported the failure.
  EXPECT_EQ(svc_->Uploads().Size(), 0u);
}

}  // namespace
}  // namespace tq::servicetest
