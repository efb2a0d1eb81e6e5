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
  std::atomic<int> ok{0};
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&, i] {
      auto n = std::to_string(i);
      if (sftp_->Download(P("s" + n), P("d" + n), nullptr) && sftp_->Stat(P("s" + n))) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Digest(*ReadFile(P("d" + std::to_string(i)))), Digest(datas[i]));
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
