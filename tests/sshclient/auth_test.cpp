// One-time codes, prompt detection, key files and the method list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include "fixture.hpp"
#include "sshclient/auth.hpp"

namespace tq::sshclient::testing {
namespace {

// RFC 6238 appendix B, SHA-1, last six digits.
TEST(TOTP, RFC6238Vectors) {
  const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";  // "12345678901234567890"
  struct {
    // The times need 64 bits, since 20000000000 does not fit in a 32-bit integer.
    int64_t t;
    // Codes are compared as text because leading zeros count: "081804" and "005924" would lose
    // digits as numbers.
    const char* code;
  } cases[] = {{59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"},
               {1234567890, "005924"}, {2000000000, "279037"}, {20000000000, "353130"}};
  // With 30-second steps, 59 falls in step 1. The pair 1111111109 and 1111111111 straddles a
  // boundary: the first is the last second of step 37037036 and the second lies in step 37037037,
  // so two seconds apart they must give different codes.
  for (auto& c : cases) {
    auto code = GenerateTOTP(secret, c.t);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, c.code) << c.t;
  }
}

TEST(TOTP, SecretPreparation) {
  auto upper = GenerateTOTP("JBFHX9CSUMMI2IFV", 1700000000);
  // Same secret and time as above, but in lower case with blanks and a newline around it. Equal
  // codes show that case and surrounding whitespace are normalised before decoding.
  auto lower = GenerateTOTP("  jbswy3dpehpk3pxp \n", 1700000000);
  ASSERT_TRUE(upper);
  ASSERT_TRUE(lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(upper->size(), 6u);
  // Unpadded secrets whose length is not a multiple of 8 are padded.
  EXPECT_TRUE(GenerateTOTP("JBSWY3DPEE", 0));
  // Each entry fails for its own reason: a space inside the secret, which trimming the ends does
  // not remove, a character outside the alphabet, and the digit 1, which base32 does not use.
  for (const char* bad : {"JBSW Y3DP", "not*base32", "JBSWY3DP1"}) {
    auto r = GenerateTOTP(bad, 0);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "Decoding of secret as base32 failed.");
  }
}

TEST(TOTP, PromptDetection) {
  // The inputs are already lower case, so this checks the wording only. "kotpu" matches because
  // "otp" is looked for anywhere in the text, not as a whole word.
  for (const char* yes : {"verification code:", "one-time password:", "enter otp", "your 2fa token",
                          "authenticator app code", "6-digit code", "two factor code", "security code",
                          "totp:", "one time pin", "two-factor", "6 digit", "kotpu"})
    EXPECT_TRUE(isTOTPPrompt(yes)) << yes;
  // "pin:" alone is not enough, although "one time pin" above matches. A false match here would
  // send a code where a password or passphrase is wanted.
  for (const char* no : {"password:", "passphrase for key:", "pin:", ""}) EXPECT_FALSE(isTOTPPrompt(no)) << no;
}

TEST(KeyboardInteractive, PasswordAndCodeInPromptOrder) {
  // Counts getter calls across the whole test, so the later expectations are running totals.
  int fetched = 0;
  auto pw = [&]() -> Result<std::string> {
    fetched++;
    return std::string("hunter2");
  };
  // The third argument replaces the clock. Fixed at 59 seconds, it makes the expected code the
  // first RFC value, 287082.
  auto h = KeyboardInteractiveHandler("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", pw, [] { return int64_t{59}; });
  auto a = h("", "", {"Password: ", "One-time password: "}, {false, false});
  ASSERT_TRUE(a);
  // Answers must line up with the prompts by index. The code prompt is served from the secret, so
  // the getter runs once, for the password prompt only.
  EXPECT_EQ(*a, (std::vector<std::string>{"hunter2", "287082"}));
  EXPECT_EQ(fetched, 1);
  // Without a secret the code prompt gets the password, fetched anew.
  auto plain = KeyboardInteractiveHandler("", pw);
  auto b = plain("", "", {"Verification code: ", "Password: "}, {false, false});
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<std::string>{"hunter2", "hunter2"}));
  // Two more fetches, one per prompt, take the total from 1 to 3: the password is not cached
  // between prompts.
  EXPECT_EQ(fetched, 3);
  // No prompts: no answers, nothing fetched.
  auto none = plain("", "", {}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fetched, 3);
  // Errors: getter unchanged, bad secret wrapped.
  auto failing = KeyboardInteractiveHandler("", [] { return Result<std::string>(Fail("cancelled")); });
  EXPECT_EQ(failing("", "", {"Password:"}, {false}).error().Text(), "cancelled");
  // The inner space makes the secret undecodable. The error appears only when a code prompt is
  // answered, because building the handler reports nothing.
  auto badSecret = KeyboardInteractiveHandler("a b", pw);
  EXPECT_EQ(badSecret("", "", {"Verification code:"}, {false}).error().Text(),
            "failed to generate TOTP code: Decoding of secret as base32 failed.");
}

// googletest builds a new fixture object for each test, so every test starts with its own
// directory and a zero counter.
class KeyFileTest : public ::testing::Test {
 protected:
  ts::TempDir dir;
  int asked = 0;
  // The returned getter captures this to count its calls, so it must not outlive the fixture. The
  // passphrase is captured by copy.
  SecretGetter Pass(std::string p) {
    return [this, p]() -> Result<std::string> {
      asked++;
      return p;
    };
  }
};

TEST_F(KeyFileTest, FormatsAndPassphrases) {
  // The four keys cover both containers, default and PEM, each with and without a passphrase, over
  // three key types.
  auto plain = ts::GenerateKey(dir.Path(), "plain", "ed25519");
  auto enc = ts::GenerateKey(dir.Path(), "enc", "ed25519", "secret-pass");
  auto pem = ts::GenerateKey(dir.Path(), "pem", "rsa", "", "pem");
  auto pemEnc = ts::GenerateKey(dir.Path(), "pemenc", "ecdsa", "secret-pass", "pem");
  ASSERT_TRUE(plain && enc && pem && pemEnc);
  EXPECT_TRUE(parsePrivateKey(plain->privatePath, Pass("unused")));
  EXPECT_TRUE(parsePrivateKey(pem->privatePath, Pass("unused")));
  // Unencrypted keys must load without the user being asked, so the getter passed in stays
  // untouched.
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(parsePrivateKey(enc->privatePath, Pass("secret-pass")));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(parsePrivateKey(pemEnc->privatePath, Pass("secret-pass")));
  EXPECT_EQ(asked, 2);
  auto wrong = parsePrivateKey(enc->privatePath, Pass("wrong"));
  ASSERT_FALSE(wrong);
  // rfind with position 0 tests for a prefix: it returns 0 only if the text starts with it. The
  // rest of the message is left open.
  EXPECT_EQ(wrong.error().Text().rfind("failed to parse encrypted key: ", 0), 0u);
  auto noGetter = parsePrivateKey(enc->privatePath, nullptr);
  ASSERT_FALSE(noGetter);
  EXPECT_EQ(noGetter.error().Text().rfind("key is encrypted and no passphrase callback provided: ", 0), 0u);
  // Here the getter's error gets a prefix, whereas the keyboard-interactive handler passes it on
  // unchanged.
  auto cancelled = parsePrivateKey(enc->privatePath, [] { return Result<std::string>(Fail("cancelled")); });
  EXPECT_EQ(cancelled.error().Text(), "failed to get passphrase: cancelled");
}

TEST_F(KeyFileTest, BadPaths) {
  EXPECT_EQ(parsePrivateKey(dir / "missing", nullptr).error().Text().rfind("unable to stat key file: ", 0), 0u);
  EXPECT_EQ(parsePrivateKey(dir.Path(), nullptr).error().Text(), "key path is a directory");
  // One byte over the limit of 1024 * 1024 = 1048576, the smallest size that must be refused.
  std::string big(1048577, 'x');
  ASSERT_TRUE(ts::WriteFile(dir / "big", big));
  EXPECT_EQ(parsePrivateKey(dir / "big", nullptr).error().Text(),
            "key file is too large: 1048577 bytes exceeds 1048576 bytes");
  // Exactly 1 MiB is read (and, being no key, goes to the passphrase).
  ASSERT_TRUE(ts::WriteFile(dir / "edge", std::string(1048576, 'x')));
  asked = 0;
  auto edge = parsePrivateKey(dir / "edge", Pass("p"));
  ASSERT_FALSE(edge);
  EXPECT_EQ(edge.error().Text().rfind("failed to parse encrypted key: ", 0), 0u);
  EXPECT_EQ(asked, 1);
  ::chmod((dir / "edge").c_str(), 0);
  // Root can read a file whatever its mode bits say, so the check would fail when the tests run as
  // root.
  if (::geteuid() != 0) {
    EXPECT_EQ(parsePrivateKey(dir / "edge", nullptr).error().Text().rfind("unable to read key file: ", 0), 0u);
  }
}

TEST_F(KeyFileTest, MethodListOrderAndSkips) {
  auto key = ts::GenerateKey(dir.Path(), "k");
  ASSERT_TRUE(key);
  // Agent entries are labelled by kind rather than by Name(), so they can be told apart from a key
  // file's entry in the expected lists.
  auto names = [](const std::vector<AuthMethod>& ms) {
    std::vector<std::string> out;
    for (auto& m : ms) out.push_back(m.kind == AuthMethod::Kind::Agent ? "agent" : m.Name());
    return out;
  };
  ::unsetenv("SSH_AUTH_SOCK");
  models::SSHConfig c;
  c.PrivateKeyPath = key->privatePath;
  c.AgentAuth = true;  // no agent: nothing reported, nothing added
  // AuthMethods is still unset here, so each configured method is offered, in the order checked
  // below.
  auto all = buildAuthMethods(FixedSecret("pw"), nullptr, c, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(names(*all), (std::vector<std::string>{"publickey", "password", "keyboard-interactive"}));
  c.AuthMethods = std::vector<std::string>{"password"};
  EXPECT_EQ(names(*buildAuthMethods(FixedSecret("pw"), nullptr, c, nullptr)), (std::vector<std::string>{"password"}));
  // Names are matched exactly: "Password" with a capital is not "password", and the unknown
  // "gssapi" is skipped. That leaves an empty list, which is an error.
  c.AuthMethods = std::vector<std::string>{"Password", "gssapi"};
  EXPECT_EQ(buildAuthMethods(FixedSecret("pw"), nullptr, c, nullptr).error().Text(),
            "no authentication methods available");
  c.AuthMethods = std::vector<std::string>{"publickey", "password"};
  c.PrivateKeyPath.clear();
  // "publickey" without a key path adds nothing; without a getter neither does password.
  EXPECT_EQ(buildAuthMethods(nullptr, nullptr, c, nullptr).error().Text(), "no authentication methods available");
  // A key path that cannot be loaded fails the whole call, even though the password method could
  // still have been offered.
  c.PrivateKeyPath = dir / "missing";
  auto bad = buildAuthMethods(FixedSecret("pw"), nullptr, c, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("failed to parse private key " + (dir / "missing") + ": unable to stat", 0), 0u);

  // With an agent holding a key, its entry comes first even for "password" alone.
  auto agent = ts::Agent::Start();
  ASSERT_NE(agent, nullptr);
  ASSERT_TRUE(agent->Add(key->privatePath));
  ::setenv("SSH_AUTH_SOCK", agent->Socket().c_str(), 1);
  // PrivateKeyPath still names the missing file, but without "publickey" in the list it causes no
  // error. AgentAuth is still true from above.
  c.AuthMethods = std::vector<std::string>{"password"};
  std::function<void()> cleanup;
  auto withAgent = buildAuthMethods(FixedSecret("pw"), nullptr, c, &cleanup);
  ASSERT_TRUE(withAgent);
  EXPECT_EQ(names(*withAgent), (std::vector<std::string>{"agent", "password"}));
  // The agent entry comes with a cleanup function, handed back through the last argument. The
  // caller runs it once the methods are no longer needed.
  ASSERT_TRUE(cleanup);
  cleanup();
  ::unsetenv("SSH_AUTH_SOCK");
}

TEST(Agent, Errors) {
  ::unsetenv("SSH_AUTH_SOCK");
  // An unset variable and a socket that cannot be reached give different messages, and the second
  // one names the path.
  EXPECT_EQ(connectAgent().error().Text(), "SSH_AUTH_SOCK not set — SSH agent unavailable");
  ::setenv("SSH_AUTH_SOCK", "/nonexistent/agent.sock", 1);
  EXPECT_EQ(connectAgent().error().Text().rfind("unable to connect to SSH agent at /nonexistent/agent.sock: ", 0), 0u);
  ::unsetenv("SSH_AUTH_SOCK");
  // An empty agent gives no method.
  auto agent = ts::Agent::Start();
  ASSERT_NE(agent, nullptr);
  ::setenv("SSH_AUTH_SOCK", agent->Socket().c_str(), 1);
  auto c = connectAgent();
  ASSERT_TRUE(c);
  auto ids = (*c)->List();
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());
  // Connecting and listing both succeed above, so the false result comes from the empty key list,
  // not from a failed connection.
  EXPECT_FALSE(agentAuthMethod());
  ::unsetenv("SSH_AUTH_SOCK");
}

}  // namespace
}  // namespace tq::sshclient::testing

#include "support/sshd/otp_server.hpp"

namespace tq::sshclient::testing {
namespace {

// Codes of the current window and its neighbours, so a step boundary during
// the login does not fail the test.
bool IsCurrentCode(const std::string& secret, const std::string& code) {
  int64_t now = Time::Now().Unix();
  // For example, a code made at second 29 of a step and checked at second 31 still matches through
  // now - 30.
  for (int64_t t : {now - 30, now, now + 30}) {
    auto c = GenerateTOTP(secret, t);
    if (c && *c == code) return true;
  }
  return false;
}

TEST(OneTimeCodes, AnsweredAutomaticallyDuringLogin) {
  const std::string secret = "JBFHX9CSUMMI2IFV";
  // The callback holds a reference to secret, which is declared before the server and therefore
  // destroyed after it.
  auto server = ts::OtpServer::Start({"Password: ", "Verification code: "}, [&](const std::vector<std::string>& a) {
    return a.size() == 2 && a[0] == "pw-otp" && IsCurrentCode(secret, a[1]);
  });
  ASSERT_NE(server, nullptr);
  auto p = KeyProfile(server->Port(), "");
  p.SSH->AuthMethods = std::vector<std::string>{"keyboard-interactive"};
  // Written in lower case with blanks, unlike the server's copy, so the login also depends on the
  // secret being normalised.
  p.SSH->TOTPSecret = " jbswy3dpehpk3pxp ";
  p.SSH->StartupCommand = "anything";
  auto store = std::make_shared<MemStore>();
  HostKeyVerifier v(store, "accept-new");
  auto c = Client::NewClient(p);
  Sink sink;
  // Attached before connecting, so that output sent right after the login is not missed.
  sink.Attach(*c);
  auto r = c->ConnectWithHostKeyCallback(v.HostKeyCallback(), FixedSecret("pw-otp"), NoSecret());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(sink.WaitFor("otp-ok"));
  c->Close();
  // One round of answers was sent. The check must stop the test on failure, because the next line
  // indexes into that round.
  ASSERT_EQ(server->Answers().size(), 1u);
  EXPECT_EQ(server->Answers()[0][1].size(), 6u);

  // Without a secret the code prompt gets the password and the login fails.
  p.SSH->TOTPSecret.clear();
  auto c2 = Client::NewClient(p);
  auto r2 = c2->ConnectWithHostKeyCallback(v.HostKeyCallback(), FixedSecret("pw-otp"), NoSecret());
  ASSERT_FALSE(r2);
  // "none" is the opening attempt of the SSH login, followed by the single configured method.
  EXPECT_EQ(r2.error().Text(),
            "SSH handshake failed: ssh: handshake failed: ssh: unable to authenticate, attempted methods [none "
            "keyboard-interactive], no supported methods remain");
  EXPECT_EQ(server->Answers().back(), (std::vector<std::string>{"pw-otp", "pw-otp"}));
}

TEST(OneTimeCodes, BadSecretIsTheLoginError) {
  // The server would refuse any answer, so the error checked below has to come from the client's
  // own attempt to make a code.
  auto server = ts::OtpServer::Start({"One-time password: "}, [](const std::vector<std::string>&) { return false; });
  ASSERT_NE(server, nullptr);
  auto p = KeyProfile(server->Port(), "");
  p.SSH->AuthMethods = std::vector<std::string>{"keyboard-interactive"};
  p.SSH->TOTPSecret = "not base32!";
  auto store = std::make_shared<MemStore>();
  HostKeyVerifier v(store, "accept-new");
  auto c = Client::NewClient(p);
  auto r = c->ConnectWithHostKeyCallback(v.HostKeyCallback(), FixedSecret("pw"), NoSecret());
  ASSERT_FALSE(r);
  // The handler's error replaces the usual "unable to authenticate" text, which tells the user
  // that the stored secret is at fault.
  EXPECT_EQ(r.error().Text(),
            "SSH handshake failed: ssh: handshake failed: failed to generate TOTP code: Decoding of secret as base32 "
            "failed.");
}

}  // namespace
}  // namespace tq::sshclient::testing
