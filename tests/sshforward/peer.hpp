/*
 * Runs one sshd per test suite and connects a new client to it before each test, logging in with a
 * key generated for the suite. Suite setup fills the static pointers, SetUp reads them to build
 * the profile, and TearDown closes the client while the daemon still runs. A derived SetUp has to
 * call this one first and stop if it failed.
 */
#pragma once
// A connected SSH client over a real sshd, shared by the forward and SFTP tests.
#include <gtest/gtest.h>

#include <memory>

#include "../sshclient/memstore.hpp"
#include "sshclient/client.hpp"
#include "support/sshd/sshd.hpp"

namespace tq::sshclient::testing {

namespace ts = tq::testsupport;

class SshPeer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new ts::TempDir();
    auto k = ts::GenerateKey(keys_->Path(), "id_client");
    ASSERT_TRUE(k);
    key_ = new ts::KeyPair(*k);
    ts::SshdOptions o;
    o.authorizedKeys = {key_->publicLine};
    sshd_ = ts::Sshd::Start(o).release();
    ASSERT_NE(sshd_, nullptr);
  }
  static void TearDownTestSuite() {
    delete sshd_;
    delete key_;
    delete keys_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    // A failed suite setup leaves this null, and the port is read from it below.
    ASSERT_NE(sshd_, nullptr);
    models::Profile p;
    p.Protocol = "ssh";
    p.Host = "127.0.0.1";
    p.Port = sshd_->Port();
    p.Username = ts::CurrentUser();
    p.ConnectTimeout = 10;
    models::SSHConfig s;
    s.AuthMethods = std::vector<std::string>{"publickey"};
    s.PrivateKeyPath = key_->privatePath;
    s.HostKeyPolicy = "accept-new";
    s.StartupCommand = "sleep 600";
    p.SSH = s;
    client_ = Client::NewClient(p);
    // The store is new for each test, so no host key carries over.
    verifier_ = std::make_shared<HostKeyVerifier>(std::make_shared<MemStore>(), "accept-new");
    // Fails any request for a secret, so login has to work with the key alone.
    auto none = [] { return Result<std::string>(Fail("no secret in this test")); };
    auto st = client_->ConnectWithHostKeyCallback(verifier_->HostKeyCallback(), none, none);
    ASSERT_TRUE(st) << st.error().Text() << "\n" << sshd_->Log();
  }
  void TearDown() override {
    if (client_) client_->Close();
  }

  static ts::TempDir* keys_;
  static ts::KeyPair* key_;
  static ts::Sshd* sshd_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<HostKeyVerifier> verifier_;
};

inline ts::TempDir* SshPeer::keys_ = nullptr;
inline ts::KeyPair* SshPeer::key_ = nullptr;
inline ts::Sshd* SshPeer::sshd_ = nullptr;

}  // namespace tq::sshclient::testing
