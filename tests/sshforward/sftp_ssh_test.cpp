// The SFTP client over a real SSH connection (sshd's internal-sftp).
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>

#include "core/files.hpp"
#include "core/random.hpp"
#include "peer.hpp"
#include "sftpclient/ssh.hpp"

namespace tq::sshclient::testing {
namespace {

namespace fs = std::filesystem;

class SftpOverSsh : public SshPeer {
 protected:
  void SetUp() override {
    SshPeer::SetUp();
    if (HasFatalFailure()) return;
    auto c = sftpclient::NewClient(client_->SSHConn());
    ASSERT_TRUE(c) << c.error().Text();
    sftp_ = *c;
  }
  void TearDown() override {
    if (sftp_) sftp_->Close();
    SshPeer::TearDown();
  }
  std::string P(const std::string& rel) const { return dir_ / rel; }
  ts::TempDir dir_;
  std::shared_ptr<sftpclient::Client> sftp_;
};

std::string Digest(const std::string& d) {
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(d.data()), d.size(), h);
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

// The file's bytes, or what kept them from being read.
std::string BytesOr(const std::string& path) {
  auto d = ReadFile(path);
  return d ? *d : "unreadable: " + d.error().Text();
}

TEST_F(SftpOverSsh, LargeTransfersBothWaysAndListing) {
  auto b = RandomBytes(64 << 20);
  std::string data(b.begin(), b.end());
  ASSERT_TRUE(ts::WriteFile(P("src"), data));
  ASSERT_TRUE(sftp_->Download(P("src"), P("down"), nullptr));
  EXPECT_EQ(Digest(*ReadFile(P("down"))), Digest(data));
  ASSERT_TRUE(sftp_->Upload(P("down"), P("up"), nullptr));
  EXPECT_EQ(Digest(*ReadFile(P("up"))), Digest(data));
  ASSERT_TRUE(sftp_->MkdirAll(P("a/b")));
  auto list = sftp_->List(P(""));
  ASSERT_TRUE(list);
  ASSERT_GE(list->size(), 4u);
  EXPECT_EQ((*list)[0].Name, "a");
  auto pwd = sftp_->Pwd();
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd->front(), '/');
}

TEST_F(SftpOverSsh, TransfersOverlapOnOneSession) {
  std::vector<std::string> datas;
  for (int i = 0; i < 3; ++i) {
    auto b = RandomBytes((4 << 20) + i);
    datas.emplace_back(b.begin(), b.end());
    ASSERT_TRUE(ts::WriteFile(P("s" + std::to_string(i)), datas.back()));
  }
  std::vector<std::thread> ts;
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      auto n = std::to_string(i);
      if (auto st = sftp_->Download(P("s" + n), P("d" + n), nullptr); !st)
        errors[i] = "download: " + st.error().Text();
      else if (auto a = sftp_->Stat(P("s" + n)); !a)
        errors[i] = "stat: " + a.error().Text();
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(errors[i], "") << "transfer " << i;
    EXPECT_EQ(Digest(BytesOr(P("d" + std::to_string(i)))), Digest(datas[i])) << "transfer " << i;
  }
}

// Downloads and uploads of one session run at once through its one channel,
// with its window widened for them, while one of each is cancelled halfway:
// the rest end with every byte, and every place in flight comes back.
TEST_F(SftpOverSsh, ManyTransfersShareOneSessionAndItsWindow) {
  constexpr int kEach = 5;
  const size_t size = 4u << 20;
  std::vector<std::string> datas;
  for (int i = 0; i < kEach; ++i) {
    auto b = RandomBytes(size + size_t(i) * 4099);
    datas.emplace_back(b.begin(), b.end());
    ASSERT_TRUE(ts::WriteFile(P("s" + std::to_string(i)), datas.back()));
  }
  std::atomic<bool> cancelledOk{true};
  std::vector<std::string> errors(2 * kEach);
  std::vector<std::thread> ts;
  for (int i = 0; i < kEach; ++i) {
    auto n = std::to_string(i);
    ts.emplace_back([&, i, n] {
      if (auto st = sftp_->Download(P("s" + n), P("d" + n), nullptr); !st) errors[i] = st.error().Text();
    });
    ts.emplace_back([&, i, n] {
      if (auto st = sftp_->Upload(P("s" + n), P("u" + n), nullptr); !st) errors[kEach + i] = st.error().Text();
    });
  }
  // The cancelled pair: half a file read, half a file written, then closed.
  ts.emplace_back([&] {
    auto r = sftp_->OpenReader(P("s0"));
    std::vector<uint8_t> buf(32768);
    for (size_t got = 0; r && got < size / 2;) {
      auto n = (*r)->Read(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    if (!r || !(*r)->Close()) cancelledOk = false;
  });
  ts.emplace_back([&] {
    auto w = sftp_->CreateWriter(P("cancelled"));
    if (!w || !(*w)->Write(AsBytes(std::string_view(datas[1]).substr(0, size / 2))) || !(*w)->Close())
      cancelledOk = false;
  });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(errors[i], "") << "download " << i;
    EXPECT_EQ(errors[kEach + i], "") << "upload " << i;
  }
  EXPECT_TRUE(cancelledOk.load());
  for (int i = 0; i < kEach; ++i) {
    auto n = std::to_string(i);
    EXPECT_EQ(Digest(BytesOr(P("d" + n))), Digest(datas[i])) << "download " << i;
    EXPECT_EQ(Digest(BytesOr(P("u" + n))), Digest(datas[i])) << "upload " << i;
  }
  auto s = sftp_->Transfers();
  EXPECT_EQ(s.active, 0u);
  EXPECT_EQ(s.inflight, 0u);
  EXPECT_LE(s.peakInflight, sftpclient::kClientInflight);
}

// Four readers keep the session's whole limit asked for at once (more than
// the default window): the widened window lets every reply through.
TEST_F(SftpOverSsh, ReadersAskingForTheWholeLimitAllComplete) {
  constexpr int kReaders = 4;
  std::vector<std::string> datas;
  std::vector<std::shared_ptr<sftpclient::RemoteReader>> readers;
  for (int i = 0; i < kReaders; ++i) {
    auto b = RandomBytes(9u << 20);
    datas.emplace_back(b.begin(), b.end());
    ASSERT_TRUE(ts::WriteFile(P("r" + std::to_string(i)), datas.back()));
    auto r = sftp_->OpenReader(P("r" + std::to_string(i)));
    ASSERT_TRUE(r) << r.error().Text();
    readers.push_back(*r);
  }
  std::vector<std::string> got(kReaders);
  std::vector<uint8_t> buf(sftpclient::kRequestSize);
  for (int i = 0; i < kReaders; ++i) {
    auto n = readers[i]->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got[i].append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Each on a channel of its own, holding its whole share; the ones before
  // give back the reply in use.
  EXPECT_EQ(sftp_->Lanes(), size_t(kReaders));
  EXPECT_EQ(sftp_->Transfers().peakInflight, kReaders * sftpclient::kTransferInflight - (kReaders - 1));
  // Read back to front, so the first reader's replies wait longest.
  for (int i = kReaders - 1; i >= 0; --i) {
    while (true) {
      auto n = readers[i]->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      if (*n == 0) break;
      got[i].append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(Digest(got[i]), Digest(datas[i])) << "reader " << i;
    ASSERT_TRUE(readers[i]->Close());
  }
  EXPECT_EQ(sftp_->Transfers().inflight, 0u);
}

// The request fails because the connection is gone (whichever side sees it
// first words it), not with some other refusal of an existing path.
TEST_F(SftpOverSsh, ClosedSshConnectionFailsRequests) {
  ASSERT_TRUE(sftp_->Stat(P("")));
  client_->Close();
  auto st = sftp_->Stat(P(""));
  ASSERT_FALSE(st);
  const std::string prefix = "sftpclient: stat failed for " + P("") + ": ";
  const std::string text = st.error().Text();
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_THAT(text.substr(prefix.size()), ::testing::AnyOf("connection lost", "connection closed")) << text;
}

}  // namespace
}  // namespace tq::sshclient::testing
