// The relay's tunnel path through a real sshd: each channel is the OpenSSH
// client's -W stream on one end of a socketpair, the same shape the SSH
// client's tunnel hands in.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "support/vnc/sshd.hpp"
#include "support/vnc/xvnc.hpp"
#include "core/files.hpp"
#include "vncclient/client.hpp"
#include "vncclient/ssh_connector.hpp"
#include "ws_client.hpp"

namespace tq::vncclient {
namespace {

// Runs the relay against a real sshd, and in two tests a real Xvnc behind it, from Client::Connect
// through the tunnel to RFB bytes read over a WebSocket. The class plugs into
// Config::SSHConnector: each dial forks an ssh process and hands back one end of a socketpair as
// the byte stream, and Close ends those processes. The first test uses it to see what the client
// dials and closes. The other two swap in SSHTunnelConnector, first for a working login and then
// for a refused password and a refused host key. The servers must be started before Connect, since
// it logs in and dials at once.
class OpenSSHTunnel : public Tunnel {
 public:
  OpenSSHTunnel(const testsupport::TunnelSSHServer& sshd, TunnelSettings settings)
      : sshd_(sshd), settings_(std::move(settings)) {}
  // After an explicit Close the pid list is empty, so this second call neither signals anything
  // nor raises closes.
  ~OpenSSHTunnel() override { Close(); }

  Result<int> DialTCP(const std::string& address) override {
    dialed.push_back(address);
    int sv[2];
    // Close-on-exec keeps sv[0] out of the ssh process; dup2 clears the flag on the copies that
    // become its stdin and stdout.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail("socketpair failed");
    // The options shut out the user's own setup: no config file, no agent keys, no known hosts and
    // no prompt that could wait for a terminal.
    std::vector<std::string> argv = {testsupport::TunnelSSHServer::kSSH,
                                     "-F", "/dev/null", "-i", sshd_.ClientKey(), "-o", "IdentitiesOnly=yes",
                                     "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                     "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                     "-p", std::to_string(settings_.port), "-W", address,
                                     settings_.user + "@" + settings_.host};
    // The pointers refer to the strings in argv, so argv must not change from here on. Building
    // the array before fork leaves the child only plain system calls to make.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::string log = sshd_.Dir() + "/ssh-client.log";
    int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    pid_t pid = ::fork();
    // Its own process group keeps a Ctrl-C meant for the test run from reaching ssh. If execv
    // fails, _exit leaves without running the parent's exit handlers or flushing its copied
    // buffers.
    if (pid == 0) {
      ::setpgid(0, 0);
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      // Without a log file ssh keeps the test's own stderr.
      if (logFd >= 0) ::dup2(logFd, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // The parent must also drop sv[1]: while it held that end open, reading sv[0] would never
    // report the end of the stream after ssh exits.
    if (logFd >= 0) ::close(logFd);
    ::close(sv[1]);
    if (pid < 0) {
      ::close(sv[0]);
      return Fail("fork failed");
    }
    pids_.push_back(pid);
    // The caller owns this descriptor; Close ends the process but does not close it. Success means
    // only that the fork worked, so a failed login shows up later as an ended stream.
    return sv[0];
  }

  // Waits for each process after SIGTERM, so no zombie stays behind. Only a call that had
  // processes to end counts in closes.
  void Close() override {
    for (pid_t p : pids_) {
      ::kill(p, SIGTERM);
      int st;
      ::waitpid(p, &st, 0);
    }
    if (!pids_.empty()) ++closes;
    pids_.clear();
  }

  std::vector<std::string> dialed;
  int closes = 0;

 private:
  // Held by reference: the server object must outlive the tunnel.
  const testsupport::TunnelSSHServer& sshd_;
  TunnelSettings settings_;
  std::vector<pid_t> pids_;
};

TEST(VNCTunnelSSHD, RFBThroughARealSSHServer) {
  for (const auto& why : {testsupport::XvncServer::Missing(), testsupport::TunnelSSHServer::Missing()})
    if (!why.empty()) GTEST_SKIP() << why;
  testsupport::XvncServer xvnc;
  ASSERT_TRUE(xvnc.Start());
  testsupport::TunnelSSHServer sshd;
  ASSERT_TRUE(sshd.Start()) << "sshd did not start; see " << sshd.Dir();

  // Declared after sshd, so it is destroyed first, and outside the connector so that the test can
  // still inspect the tunnel after Connect.
  std::shared_ptr<OpenSSHTunnel> tunnel;
  Config c;
  c.SSHTunnel = true;
  c.SSHHost = "127.0.0.1";
  c.SSHPort = sshd.Port();
  c.SSHUsername = ::getpwuid(::getuid())->pw_name;
  c.VNCHost = "127.0.0.1";  // the SSH host itself: reached on its loopback
  c.VNCPort = xvnc.Port();
  c.SSHHostKeyCallback = [](const std::string&, const std::string&, std::span<const uint8_t>) { return Ok(); };
  c.SSHConnector = [&](const TunnelSettings& s) -> Result<std::shared_ptr<Tunnel>> {
    tunnel = std::make_shared<OpenSSHTunnel>(sshd, s);
    return std::static_pointer_cast<Tunnel>(tunnel);
  };

  auto client = Client::NewClient(c);
  auto url = client->Connect(c);
  ASSERT_TRUE(url) << url.error().Text();
  ASSERT_TRUE(tunnel);
  // Exactly one dial, to the VNC port and not to the SSH port.
  EXPECT_EQ(tunnel->dialed, std::vector<std::string>{"127.0.0.1:" + std::to_string(xvnc.Port())});

  auto target = vnctest::ParseWSURL(*url);
  vnctest::WSClient ws;
  ASSERT_EQ(ws.Open(target.port, target.path, "quorl://app"), 101);
  std::string banner;
  ASSERT_TRUE(ws.Read(banner)) << "see " << sshd.Dir();
  EXPECT_EQ(banner, "RFB 003.008\n");
  ASSERT_TRUE(ws.Write("RFB 003.008\n"));
  // The count and the list of security types may arrive in separate messages, so they are joined
  // until two bytes are there: 1 for one type offered, then 1 for None.
  std::string types, msg;
  while (types.size() < 2 && ws.Read(msg)) types += msg;
  EXPECT_EQ(types, std::string("\x01\x01", 2));

  client->Close();
  // Closing the client must close the tunnel while its ssh process is still listed, and the count
  // stays at one.
  EXPECT_EQ(tunnel->closes, 1);
  EXPECT_FALSE(ws.Read(msg));
}

TEST(VNCTunnelSSHD, RFBThroughOurSSHClient) {
  for (const auto& why : {testsupport::XvncServer::Missing(), testsupport::TunnelSSHServer::Missing()})
    if (!why.empty()) GTEST_SKIP() << why;
  testsupport::XvncServer xvnc;
  ASSERT_TRUE(xvnc.Start());
  testsupport::TunnelSSHServer sshd;
  ASSERT_TRUE(sshd.Start()) << "sshd did not start; see " << sshd.Dir();
  auto key = ReadFile(sshd.ClientKey());
  ASSERT_TRUE(key);

  Config c;
  c.SSHTunnel = true;
  c.SSHHost = "127.0.0.1";
  c.SSHPort = sshd.Port();
  c.SSHUsername = ::getpwuid(::getuid())->pw_name;
  c.SSHPrivateKey = Bytes(key->begin(), key->end());
  c.SSHPassword = "not the password";  // tried after the key, never needed
  c.VNCHost = "127.0.0.1";
  c.VNCPort = xvnc.Port();
  int checks = 0;
  c.SSHHostKeyCallback = [&](const std::string&, const std::string&, std::span<const uint8_t> blob) {
    ++checks;
    return blob.empty() ? Status(Fail("empty host key")) : Ok();
  };
  c.SSHConnector = SSHTunnelConnector();

  auto client = Client::NewClient(c);
  auto url = client->Connect(c);
  ASSERT_TRUE(url) << url.error().Text();
  // One Connect asks about the host key once.
  EXPECT_EQ(checks, 1);
  auto target = vnctest::ParseWSURL(*url);
  vnctest::WSClient ws;
  ASSERT_EQ(ws.Open(target.port, target.path, "quorl://app"), 101);
  std::string banner;
  ASSERT_TRUE(ws.Read(banner));
  EXPECT_EQ(banner, "RFB 003.008\n");
  client->Close();
  std::string msg;
  EXPECT_FALSE(ws.Read(msg));
}

TEST(VNCTunnelSSHD, RefusalsOfOurSSHClient) {
  if (auto why = testsupport::TunnelSSHServer::Missing(); !why.empty()) GTEST_SKIP() << why;
  testsupport::TunnelSSHServer sshd;
  ASSERT_TRUE(sshd.Start()) << "sshd did not start; see " << sshd.Dir();
  auto key = ReadFile(sshd.ClientKey());
  ASSERT_TRUE(key);
  Config c;
  c.SSHTunnel = true;
  c.SSHHost = "127.0.0.1";
  c.SSHPort = sshd.Port();
  c.SSHUsername = ::getpwuid(::getuid())->pw_name;
  // No Xvnc runs in this test: both attempts must fail during the SSH login, before this port
  // matters.
  c.VNCPort = 5900;
  c.SSHConnector = SSHTunnelConnector();

  // A key that does not parse is dropped; the password alone is refused.
  c.SSHPrivateKey = Bytes{'n', 'o', 'p', 'e'};
  c.SSHPassword = "wrong";
  c.SSHHostKeyCallback = [](const std::string&, const std::string&, std::span<const uint8_t>) { return Ok(); };
  auto denied = Client::NewClient(c)->Connect(c);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().Text().find("SSH connection failed: "), std::string::npos) << denied.error().Text();
  EXPECT_NE(denied.error().Text().find("unable to authenticate"), std::string::npos) << denied.error().Text();

  // A refused host key stops before any authentication.
  c.SSHPrivateKey = Bytes(key->begin(), key->end());
  // The valid key is back in place, so the login could succeed and only this callback can cause
  // the failure.
  c.SSHHostKeyCallback = [](const std::string&, const std::string&, std::span<const uint8_t>) {
    return Status(Fail("host key mismatch for 127.0.0.1"));
  };
  auto refused = Client::NewClient(c)->Connect(c);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("host key"), std::string::npos) << refused.error().Text();
}

}  // namespace
}  // namespace tq::vncclient
