// The host-key verifier's policies and formats, over an in-memory store.
#include <gtest/gtest.h>

#include "core/codec.hpp"
#include "memstore.hpp"
#include "sshclient/hostkey.hpp"

namespace tq::sshclient::testing {
namespace {

// The explicit length 4 keeps the leading zero bytes, which would otherwise end the string at
// once. 0x0b is 11, the length of "ssh-ed25519". Different bodies give different blobs and
// therefore different fingerprints.
PublicKey Key(const std::string& type, const std::string& body) {
  PublicKey k;
  k.type = type;
  k.blob = ToBytes(std::string("\0\0\0\x0b", 4) + type + body);
  return k;
}

TEST(Fingerprint, IsSha256OfTheBlobInUnpaddedBase64) {
  // The format only; the value is checked against ssh-keygen in the client tests.
  auto blob = Base64Decode("AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl");
  ASSERT_TRUE(blob);
  PublicKey k{"ssh-ed25519", *blob};
  std::string fp = computeFingerprint(k);
  // "SHA256:" has 7 characters. A 32-byte digest takes 44 characters in base64, the last of them
  // padding, which leaves 43.
  EXPECT_EQ(fp.size(), 7u + 43u);
  EXPECT_EQ(fp.substr(0, 7), "SHA256:");
  EXPECT_EQ(fp.find('='), std::string::npos);
}

TEST(ExtractHostPort, Table) {
  struct Case {
    std::string address, remote, host;
    int64_t port;
  } cases[] = {
      {"example.org:2222", "10.0.0.1:22", "example.org", 2222},
      {"[::1]:22", "", "::1", 22},
      {"host", "192.0.2.7:2200", "192.0.2.7", 2200},
      {"host", "no-port", "", 22},
      {"host:abc", "", "host", 22},
      {"host:22x", "", "host", 22},
      {"host:", "", "host", 22},
      {"[fe80::1]:2022", "", "fe80::1", 2022},
  };
  for (const auto& c : cases) {
    auto [h, p] = extractHostPort(c.address, c.remote);
    EXPECT_EQ(h, c.host) << c.address;
    EXPECT_EQ(p, c.port) << c.address;
  }
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(JoinHostPort("h", 0), "h:0");
}

class VerifierTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  PublicKey key = Key("ssh-ed25519", "first-key");
  PublicKey other = Key("ssh-ed25519", "second-key");
  // Each call builds a new verifier, so what one check learns reaches the next only through the
  // store. A null prompt means that no handler is set. The remote address stays the same, so the
  // rows differ by addr alone.
  Status Check(const std::string& policy, const PublicKey& k, const std::string& addr = "h.example:22") {
    HostKeyVerifier v(store, policy);
    if (prompt) v.SetPromptHandler(prompt);
    return v.HostKeyCallback()(addr, "192.0.2.1:22", k);
  }
  HostKeyPromptFunc prompt;
};

TEST_F(VerifierTest, AskPromptsOnceThenStaysSilentAndAdvancesLastSeen) {
  std::vector<std::string> asked;
  prompt = [&](const std::string& h, const std::string& t, const std::string& f) -> Result<bool> {
    asked.push_back(h + "|" + t + "|" + f);
    return true;
  };
  ASSERT_TRUE(Check("ask", key));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "h.example|ssh-ed25519|" + computeFingerprint(key));
  ASSERT_EQ(store->rows.size(), 1u);
  // A copy, because the second check updates the row and the old times are needed for comparison.
  auto first = store->rows[0];
  // 36 is the length of a UUID in its usual text form with hyphens.
  EXPECT_TRUE(first.ID.size() == 36);
  EXPECT_EQ(first.FirstSeen, first.LastSeen);
  EXPECT_TRUE(first.Trusted);
  EXPECT_EQ(first.PublicKey, Base64Encode(key.blob));
  EXPECT_EQ(first.Port, 22);
  ASSERT_TRUE(Check("ask", key));
  EXPECT_EQ(asked.size(), 1u);
  // Not strictly greater, since both checks may fall into the same clock tick.
  EXPECT_GE(store->rows[0].LastSeen, first.LastSeen);
  EXPECT_EQ(store->rows[0].FirstSeen, first.FirstSeen);
}

TEST_F(VerifierTest, RefusalsCarryHostKeyAndLeaveTheTableAlone) {
  // No prompt handler.
  auto r = Check("ask", key, "h.example:2222");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "host key for h.example:2222 is unknown and no prompt handler is set (policy: ask)");
  // Rejected and failed prompts.
  prompt = [](auto&, auto&, auto&) -> Result<bool> { return false; };
  EXPECT_EQ(Check("ask", key).error().Text(), "host key for h.example:22 rejected by user");
  prompt = [](auto&, auto&, auto&) -> Result<bool> { return Fail("prompt timed out"); };
  EXPECT_EQ(Check("ask", key).error().Text(), "host key prompt failed: prompt timed out");
  prompt = nullptr;
  EXPECT_EQ(Check("strict", key).error().Text(), "host key for h.example:22 is not known (policy: strict)");
  // None of the refusals above may leave a row behind, or a later check would find the host known.
  EXPECT_TRUE(store->rows.empty());
  // Policies are exact text.
  EXPECT_EQ(Check("ASK", key).error().Text(), "unknown host key policy: ASK");
  // An empty policy is refused like any unknown one and does not fall back to a default.
  EXPECT_EQ(Check("", key).error().Text(), "unknown host key policy: ");
}

TEST_F(VerifierTest, ChangedKeyRefusedUnlessInsecure) {
  ASSERT_TRUE(Check("accept-new", key));
  std::string stored = store->rows[0].Fingerprint;
  // The handler would say yes, so a count of zero shows that a changed key is refused without
  // asking the user, even under "ask".
  int prompts = 0;
  prompt = [&](auto&, auto&, auto&) -> Result<bool> {
    prompts++;
    return true;
  };
  for (const char* policy : {"ask", "strict", "accept-new"}) {
    auto r = Check(policy, other);
    ASSERT_FALSE(r) << policy;
    EXPECT_EQ(r.error().Text(), "host key for h.example has changed! stored fingerprint: " + stored +
                                    ", received: " + computeFingerprint(other) + " — possible MITM attack");
  }
  EXPECT_EQ(prompts, 0);
  // Another key type is a changed key too.
  EXPECT_FALSE(Check("strict", Key("ssh-rsa", "rsa-key")));
  // insecure accepts and keeps the old fingerprint.
  ASSERT_TRUE(Check("insecure", other));
  ASSERT_EQ(store->rows.size(), 1u);
  // The row still holds the first fingerprint, so accepting a changed key once does not make it
  // the known key.
  EXPECT_EQ(store->rows[0].Fingerprint, stored);
  // A new host under insecure is saved.
  ASSERT_TRUE(Check("insecure", other, "new.example:22"));
  EXPECT_EQ(store->rows.size(), 2u);
}

TEST_F(VerifierTest, PortsAreSeparateHosts) {
  ASSERT_TRUE(Check("accept-new", key, "h.example:22"));
  ASSERT_TRUE(Check("accept-new", other, "h.example:2222"));
  EXPECT_EQ(store->rows.size(), 2u);
  EXPECT_TRUE(Check("strict", key, "h.example:22"));
  // Both keys pass under strict, which stores nothing new for an unknown host, so each port must
  // have kept its own row.
  EXPECT_TRUE(Check("strict", other, "h.example:2222"));
}

TEST_F(VerifierTest, StoreFailures) {
  store->failGet = true;
  // Even insecure looks the host up first, so a failed lookup refuses the key.
  auto r = Check("insecure", key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to query known hosts: database is locked");
  store->failGet = false;
  store->failSave = true;
  // A new key that cannot be stored is refused, both here and after the user has agreed to it.
  EXPECT_EQ(Check("accept-new", key).error().Text(), "storage: failed to save known host: disk full");
  prompt = [](auto&, auto&, auto&) -> Result<bool> { return true; };
  EXPECT_EQ(Check("ask", key).error().Text(), "storage: failed to save known host: disk full");
  // A failed lastSeen update does not refuse a matching key.
  store->failSave = false;
  // Stores the row while saving still works, so the strict check below finds a match and only its
  // lastSeen update fails.
  ASSERT_TRUE(Check("accept-new", key));
  store->failSave = true;
  EXPECT_TRUE(Check("strict", key));
}

}  // namespace
}  // namespace tq::sshclient::testing
