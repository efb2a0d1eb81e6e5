// Connect-to-first-prompt time and interactive throughput of our client
// against OpenSSH's ssh doing the same, in the same run, against the same
// sshd (one cipher for both).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "sshclient/client.hpp"
#include "support/sshd/sshd.hpp"

extern char** environ;

namespace ts = tq::testsupport;
using namespace tq::sshclient;
using Clock = std::chrono::steady_clock;

namespace {

class AcceptAll : public HostKeyStore {
 public:
  tq::Result<std::optional<tq::models::KnownHost>> GetKnownHost(const std::string&, int64_t) override {
    return std::optional<tq::models::KnownHost>();
  }
  tq::Status SaveKnownHost(const tq::models::KnownHost&) override { return tq::Ok(); }
};

struct Setup {
  ts::TempDir dir;
  std::optional<ts::KeyPair> key;
  std::unique_ptr<ts::Sshd> sshd;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Ours: with want 1, seconds from the start of the connect to the first
// output (the prompt); otherwise seconds from the first byte to `want` bytes.
double Ours(Setup& s, const std::string& command, size_t want) {
  tq::models::Profile p;
  p.Host = "127.0.0.1";
  p.Port = s.sshd->Port();
  p.Username = ts::TestLogin();
  tq::models::SSHConfig c;
  c.PrivateKeyPath = s.key->privatePath;
  c.StartupCommand = command;
  p.SSH = c;
  auto store = std::make_shared<AcceptAll>();
  HostKeyVerifier v(store, "insecure");
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  Clock::time_point first;
  auto t0 = Clock::now();
  auto cl = Client::NewClient(p);
  cl->SetCallbacks(
      [&](std::vector<uint8_t> b) {
        std::lock_guard lk(mu);
        if (got == 0) first = Clock::now();
        got += b.size();
        cv.notify_all();
      },
      nullptr, nullptr);
  auto r = cl->ConnectWithHostKeyCallback(v.HostKeyCallback(), nullptr, nullptr);
  if (!r) {
    fprintf(stderr, "connect: %s\n", r.error().Text().c_str());
    return -1;
  }
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return got >= want; });
  }
  auto end = Clock::now();
  double secs = std::chrono::duration<double>(end - (want == 1 ? t0 : first)).count();
  cl->Close();
  return secs;
}

// Ours without a pty: an exec channel read through the connection owner.
double OursExec(Setup& s, const std::string& command, size_t want) {
  tq::models::Profile p;
  p.Host = "127.0.0.1";
  p.Port = s.sshd->Port();
  p.Username = ts::TestLogin();
  tq::models::SSHConfig c;
  c.PrivateKeyPath = s.key->privatePath;
  p.SSH = c;
  auto store = std::make_shared<AcceptAll>();
  HostKeyVerifier v(store, "insecure");
  auto cl = Client::NewClient(p);
  if (!cl->ConnectWithHostKeyCallback(v.HostKeyCallback(), nullptr, nullptr)) return -1;
  auto ch = cl->SSHConn()->OpenSession();
  if (!ch) return -1;
  auto t0 = Clock::now();
  if (!(*ch)->RequestExec(command)) return -1;
  std::vector<uint8_t> buf(32768);
  size_t got = 0;
  while (got < want) {
    auto n = (*ch)->Read(buf);
    if (!n || *n == 0) break;
    if (got == 0) t0 = Clock::now();
    got += *n;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  cl->Close();
  return got >= want ? secs : -1;
}

// OpenSSH: the same through `ssh -tt` (or `-T` without a pty), reading its
// stdout.
double Reference(Setup& s, const std::string& command, size_t want, bool tty = true) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  std::vector<std::string> argv = {"ssh", tty ? "-tt" : "-T", "-F", "/dev/null", "-p", std::to_string(s.sshd->Port()), "-i",
                                   s.key->privatePath, "-o", "StrictHostKeyChecking=no", "-o",
                                   "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                   ts::TestLogin() + "@127.0.0.1"};
  if (!command.empty()) argv.push_back(command);
  std::vector<char*> a;
  for (auto& x : argv) a.push_back(x.data());
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/zero", O_RDONLY, 0);  // keeps stdin open, never a key
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;

  if (posix_spawnp(&pid, "ssh", &fa, nullptr, a.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  Clock::time_point first;
  while (got < want) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    if (got == 0) first = Clock::now();
    got += static_cast<size_t>(n);
  }
  // Connect: spawn to first byte; throughput: first byte to the last.
  double secs = std::chrono::duration<double>(Clock::now() - (want == 1 ? t0 : first)).count();
  ::kill(pid, SIGTERM);
  int st;
  ::waitpid(pid, &st, 0);
  ::close(out[0]);
  return got >= want ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string cipher = argc > 2 ? argv[2] : "aes128-gcm@openssh.com";
  Setup s;
  s.key = ts::GenerateKey(s.dir.Path(), "id_bench");
  ts::SshdOptions o;
  o.authorizedKeys = {s.key->publicLine};
  o.extraConfig = "Ciphers " + cipher + "\n";
  s.sshd = ts::Sshd::Start(o);
  if (!s.sshd) {
    fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  const size_t kBytes = 256u << 20;
  const std::string cat = "head -c " + std::to_string(kBytes) + " /dev/zero";
  std::vector<double> oc, rc, ot, rt, oe, re;
  for (int i = 0; i < rounds; i++) {
    oc.push_back(Ours(s, "", 1));
    rc.push_back(Reference(s, "", 1));
    ot.push_back(Ours(s, cat, kBytes));
    rt.push_back(Reference(s, cat, kBytes));
    oe.push_back(OursExec(s, cat, kBytes));
    re.push_back(Reference(s, cat, kBytes, false));
  }
  double mo = Median(oc), mr = Median(rc), to = Median(ot), tr = Median(rt);
  printf("cipher %s, %d rounds, medians\n", cipher.c_str(), rounds);
  printf("connect to first prompt: ours %.1f ms, ssh %.1f ms, ratio %.2f\n", mo * 1000, mr * 1000, mo / mr);
  printf("256 MiB through the pty: ours %.0f MB/s, ssh %.0f MB/s, ratio %.2f\n", kBytes / to / 1e6, kBytes / tr / 1e6,
         tr / to);
  double eo = Median(oe), er = Median(re);
  printf("256 MiB through an exec channel: ours %.0f MB/s, ssh -T %.0f MB/s, ratio %.2f\n",
         kBytes / eo / 1e6, kBytes / er / 1e6, er / eo);
  return 0;
}
