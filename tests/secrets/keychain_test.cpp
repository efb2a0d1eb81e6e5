// The credential store against a real Secret Service. This binary runs
// three ways (see CMakeLists.txt): inside run-with-keyring.sh with a live
// gnome-keyring-daemon, inside it with a bus but no daemon started, and
// inside run-without-bus.sh with no session bus at all. TQ_KEYRING says which.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secrets/keychain.hpp"
#include "support/formats/helpers.hpp"

namespace tq::secrets {
namespace {

using namespace std::chrono_literals;

std::string Mode() {
  const char* m = std::getenv("TQ_KEYRING");
  return m ? m : "";
}

// secret-tool, a second Secret Service client, sees what we store.
std::optional<std::string> SecretTool(const std::string& args) {
  std::string cmd = "secret-tool " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (rc != 0) return std::nullopt;
  return out;
}

class KeychainLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Mode() != "running") GTEST_SKIP() << "needs the keyring from tests/support/keyring/run-with-keyring.sh";
  }
  KeychainStore store{"TessivaneQuorl"};
};

// The login keyring's file as the daemon last wrote it.
std::string KeyringFile() {
  const char* data = std::getenv("XDG_DATA_HOME");
  std::ifstream in(std::string(data ? data : "") + "/keyrings/login.keyring", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The probe only reads: no entry is stored, so the keyring file never changes.
TEST_F(KeychainLive, AvailableWritesNothing) {
  ASSERT_TRUE(store.SetSecret("profile:x:password", "v"));  // the daemon has written its file
  ASSERT_TRUE(store.DeleteSecret("profile:x:password"));
  const std::string before = KeyringFile();
  ASSERT_FALSE(before.empty());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store.Available());
  EXPECT_TRUE(store.AvailableNow());
  EXPECT_EQ(store.UnavailableReason(), "");
  EXPECT_EQ(KeyringFile(), before);
  auto probe = store.GetSecret(kKeychainProbeName);
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().Is(kKeychainNotFound));
  EXPECT_EQ(SecretTool("lookup service TessivaneQuorl account __quorl_keychain_probe__"), std::nullopt);
}

// A keyring that answers only after the probe's wait: Available says no
// at once, and the late answer is taken once it comes.
TEST_F(KeychainLive, ALateAnswerIsUsedOnceItComes) {
  const char* pidText = std::getenv("TQ_KEYRING_PID");
  ASSERT_NE(pidText, nullptr);
  pid_t pid = pid_t(std::atoi(pidText));
  KeychainStore late("TessivaneQuorl", 120s, 300ms);
  std::atomic<int> heard{0};
  late.OnAvailable([&] { ++heard; });
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(late.Available());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(late.AvailableNow());
  EXPECT_EQ(late.UnavailableReason(), "it has not answered yet");
  EXPECT_EQ(heard.load(), 0);
  ::kill(pid, SIGCONT);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (heard.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(heard.load(), 1) << "no answer 60 s after the keyring resumed";
  EXPECT_TRUE(late.AvailableNow());
  EXPECT_EQ(late.UnavailableReason(), "");
}

TEST_F(KeychainLive, SetGetReplaceDelete) {
  const std::string name = "profile:0b6f2c1e-1111-4222-8333-444455556666:password";
  ASSERT_TRUE(store.SetSecret(name, "first"));
  ASSERT_TRUE(store.SetSecret(name, "s\xc3\xa9" "cond"));
  EXPECT_EQ(store.GetSecret(name).value(), "s\xc3\xa9" "cond");
  // One item per name, visible to other clients under the service name.
  EXPECT_EQ(SecretTool("lookup service TessivaneQuorl account " + tq::testing::ShellQuote(name)), "s\xc3\xa9" "cond");
  auto search = SecretTool("search --all service TessivaneQuorl account " + tq::testing::ShellQuote(name));
  ASSERT_TRUE(search);
  EXPECT_NE(search->find("label = TessivaneQuorl:" + name), std::string::npos) << *search;
  EXPECT_EQ(search->find("[/"), search->rfind("[/")) << "more than one item: " << *search;

  ASSERT_TRUE(store.DeleteSecret(name));
  auto gone = store.GetSecret(name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kKeychainNotFound));
  EXPECT_TRUE(gone.error().Text().starts_with("keychain: failed to retrieve secret \"" + name + "\": "));
  auto again = store.DeleteSecret(name);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kKeychainNotFound));
  EXPECT_TRUE(again.error().Text().starts_with("keychain: failed to delete secret \"" + name + "\": "));
}

TEST_F(KeychainLive, ReadsItemsOtherClientsStoredAndKeepsServicesApart) {
  ASSERT_EQ(std::system("printf %s 'from-outside' | secret-tool store --label=x service TessivaneQuorl account "
                        "profile:ext:password"),
            0);
  EXPECT_EQ(store.GetSecret("profile:ext:password").value(), "from-outside");
  KeychainStore other("SomeOtherService");
  EXPECT_TRUE(other.GetSecret("profile:ext:password").error().Is(kKeychainNotFound));
  ASSERT_TRUE(store.DeleteSecret("profile:ext:password"));
}

TEST_F(KeychainLive, SizeLimitsAndBinaryValues) {
  const std::string name = "profile:size:password";
  auto tooBig = store.SetSecret(name, std::string(kMaxKeychainValueSize + 1, 's'));
  ASSERT_FALSE(tooBig);
  EXPECT_TRUE(tooBig.error().Text().starts_with("keychain: failed to store secret \"profile:size:password\": "));
  EXPECT_EQ(tooBig.error().Text().find("sss"), std::string::npos);  // the value never shows
  EXPECT_FALSE(store.GetSecret(name));

  std::string atLimit(kMaxKeychainValueSize, 'q');
  ASSERT_TRUE(store.SetSecret(name, atLimit));
  EXPECT_EQ(store.GetSecret(name).value(), atLimit);

  std::string binary("a\0b\xff\xfe", 5);
  ASSERT_TRUE(store.SetSecret(name, binary));
  EXPECT_EQ(store.GetSecret(name).value(), binary);
  ASSERT_TRUE(store.DeleteSecret(name));

  KeychainStore longName(std::string(512, 'n'));
  EXPECT_FALSE(longName.SetSecret("k", "v"));
  KeychainStore justFits(std::string(511, 'n'));
  ASSERT_TRUE(justFits.SetSecret("k", "v"));
  EXPECT_EQ(justFits.GetSecret("k").value(), "v");
  ASSERT_TRUE(justFits.DeleteSecret("k"));
}

// A keyring that holds the bus name but never answers: every call ends at
// its deadline instead of blocking the caller.
TEST_F(KeychainLive, KeyringThatDoesNotAnswerIsNotAvailable) {
  const char* pidText = std::getenv("TQ_KEYRING_PID");
  ASSERT_NE(pidText, nullptr);
  pid_t pid = pid_t(std::atoi(pidText));
  KeychainStore slow("TessivaneQuorl", 2s);
  ASSERT_TRUE(slow.Available());  // connect while it still answers
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{pid};
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow.Available());
  auto get = slow.GetSecret("profile:any:password");
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(get);
  EXPECT_FALSE(get.error().Is(kKeychainNotFound));
  EXPECT_NE(get.error().Text().find("did not answer within 2000 ms"), std::string::npos) << get.error().Text();
  EXPECT_LT(elapsed, 20s);  // two calls of 2 s each; a blocked call would never end
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(store.Available());
}

// Its own daemon (see CMakeLists.txt): the login keyring is locked here and
// cannot be unlocked again without a prompt.
TEST(KeychainLocked, LockedKeyringIsNotAvailableAndIsNotUnlocked) {
  if (Mode() != "running") GTEST_SKIP() << "needs the keyring from tests/support/keyring/run-with-keyring.sh";
  ASSERT_EQ(std::system("timeout 30 dbus-send --session --print-reply --dest=org.freedesktop.secrets "
                        "/org/freedesktop/secrets org.freedesktop.Secret.Service.Lock "
                        "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
            0);
  KeychainStore store("TessivaneQuorl", 5s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.Available());
  EXPECT_EQ(store.UnavailableReason(), "the default keyring is locked");
  auto set = store.SetSecret("profile:p:password", "top-secret-value");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Text(), "keychain: failed to store secret \"profile:p:password\": the default keyring is locked");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Still locked: nothing asked for it to be opened.
  EXPECT_FALSE(store.Available());
}

TEST(KeychainWithoutDaemon, BusWithoutKeyringIsNotAvailable) {
  if (Mode() != "bus-only") GTEST_SKIP() << "needs run-with-keyring.sh --no-daemon";
  KeychainStore store("TessivaneQuorl", 20s);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.Available());
  EXPECT_EQ(store.UnavailableReason(), "the credential store has no default keyring");
  auto set = store.SetSecret("profile:p:password", "top-secret-value");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Text().starts_with("keychain: failed to store secret \"profile:p:password\": "));
  EXPECT_EQ(set.error().Text().find("top-secret-value"), std::string::npos);
  EXPECT_FALSE(store.GetSecret("profile:p:password"));
  // Each call fails at once; waiting out the 20 s deadline would take 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

TEST(KeychainWithoutBus, NotAvailableAndFailsFast) {
  if (Mode() != "no-bus") GTEST_SKIP() << "needs tests/support/keyring/run-without-bus.sh";
  // A display to launch a bus through is no reason to launch one.
  ::setenv("DISPLAY", ":97", 1);
  EXPECT_EQ(SessionBusAddress(), "");
  KeychainStore store("TessivaneQuorl");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(store.Available());
  EXPECT_TRUE(store.UnavailableReason().starts_with("no session bus")) << store.UnavailableReason();
  auto set = store.SetSecret("profile:p:password", "top-secret-value");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().Text().starts_with("keychain: failed to store secret \"profile:p:password\": "));
  EXPECT_EQ(set.error().Text().find("top-secret-value"), std::string::npos);
  auto get = store.GetSecret("profile:p:password");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().Text().starts_with("keychain: failed to retrieve secret \"profile:p:password\": "));
  EXPECT_FALSE(get.error().Is(kKeychainNotFound));
  auto del = store.DeleteSecret("profile:p:password");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Text().starts_with("keychain: failed to delete secret \"profile:p:password\": "));
  // Each call fails at once; waiting out the 10 s default would take 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// What the window does before GTK starts: with no bus to be found, the
// address is pinned to the runtime folder's (absent) socket so nothing in
// the process launches one; a bus that is there is left alone.
TEST(KeychainWithoutBus, AutolaunchIsTurnedOffOnlyWithoutABus) {
  if (Mode() != "no-bus") GTEST_SKIP() << "needs tests/support/keyring/run-without-bus.sh";
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  ASSERT_TRUE(TurnOffBusAutolaunch());
  const std::string want = std::string("unix:path=") + std::getenv("XDG_RUNTIME_DIR") + "/bus";
  EXPECT_EQ(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")), want);
  EXPECT_FALSE(TurnOffBusAutolaunch());  // set already
  KeychainStore store("TessivaneQuorl", 5s);
  EXPECT_FALSE(store.Available());
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// With every descriptor taken, each call fails with a clear error instead of
// GLib aborting the process; once some are free again it works as before.
TEST(KeychainOutOfDescriptors, FailsTheCallAndRecovers) {
  KeychainStore store("TessivaneQuorl", 5s);
  const bool live = Mode() == "running";
  if (live) {
    ASSERT_TRUE(store.SetSecret("profile:fd:password", "kept"));
  }
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> taken;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    taken.push_back(fd);
  }
  auto get = store.GetSecret("profile:fd:password");
  auto set = store.SetSecret("profile:fd:other", "v");
  auto del = store.DeleteSecret("profile:fd:other");
  for (int fd : taken) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(get);
  EXPECT_NE(get.error().Text().find("too many open files"), std::string::npos) << get.error().Text();
  EXPECT_FALSE(get.error().Is(kKeychainNotFound));
  EXPECT_FALSE(set);
  EXPECT_FALSE(del);
  if (live) {
    EXPECT_EQ(store.GetSecret("profile:fd:password").value(), "kept");
    EXPECT_TRUE(store.DeleteSecret("profile:fd:password"));
  }
}

}  // namespace
}  // namespace tq::secrets
