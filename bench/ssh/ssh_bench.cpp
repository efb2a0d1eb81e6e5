// Our SSH client against OpenSSH's ssh doing the same work in the same run,
// against the same sshd (one cipher for both; see bench/common/target.hpp for
// a remote sshd behind a delayed link):
// - connect until the shell's own output (a marker it prints), directly and
//   through one jump host, with the same key exchange on both sides;
// - throughput through the pty and through an exec channel;
// - keystroke echo time in an interactive shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "common/target.hpp"
#include "sshclient/client.hpp"

extern char** environ;

namespace ts = tq::testsupport;
using namespace tq::sshclient;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kMarker = "QUORL-READY";
const std::string kKex = "curve25519-sha256";

class AcceptAll : public HostKeyStore {
 public:
  tq::Result<std::optional<tq::models::KnownHost>> GetKnownHost(const std::string&, int64_t) override {
    return std::optional<tq::models::KnownHost>();
  }
  tq::Status SaveKnownHost(const tq::models::KnownHost&) override { return tq::Ok(); }
};

double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// What the data callback has seen, for waits on a byte count or a marker.
struct Stream {
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  std::string text;  // kept only while waiting for a marker
  bool keepText = false;
  Clock::time_point first;
  void Add(const std::vector<uint8_t>& b) {
    std::lock_guard lk(mu);
    if (got == 0) first = Clock::now();
    got += b.size();
    if (keepText) text.append(b.begin(), b.end());
    cv.notify_all();
  }
  template <class Pred>
  bool Wait(Pred p, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, p);
  }
};

tq::models::Profile OurProfile(const tq::bench::Target& t, const std::string& command, bool viaJump) {
  tq::models::Profile p;
  p.Host = t.host;
  p.Port = t.port;
  p.Username = t.user;
  tq::models::SSHConfig c;
  c.AuthMethods = std::vector<std::string>{"publickey"};
  c.PrivateKeyPath = t.key;
  c.StartupCommand = command;
  if (viaJump) {
    tq::models::JumpHost j;
    j.Host = t.host;
    j.Port = t.jumpPort;
    j.Username = t.user;
    j.AuthMethod = "publickey";
    j.PrivateKeyPath = t.key;
    c.JumpHosts = std::vector<tq::models::JumpHost>{j};
  }
  p.SSH = c;
  return p;
}

struct OurSession {
  std::shared_ptr<Client> client;
  Stream stream;
  Clock::time_point t0;
  bool Connect(const tq::bench::Target& t, const std::string& command, bool viaJump, bool keepText) {
    stream.keepText = keepText;
    auto store = std::make_shared<AcceptAll>();
    HostKeyVerifier v(store, "insecure");
    t0 = Clock::now();
    client = Client::NewClient(OurProfile(t, command, viaJump));
    client->SetCallbacks([this](std::vector<uint8_t> b) { stream.Add(b); }, nullptr, nullptr);
    auto none = [] { return tq::Result<std::string>(tq::Fail("none")); };
    auto r = client->ConnectWithHostKeyCallback(v.HostKeyCallback(), none, none);
    if (!r) std::fprintf(stderr, "connect: %s\n", r.error().Text().c_str());
    return r.has_value();
  }
  ~OurSession() {
    if (client) client->Close();
  }
};

// Ours: connect until the marker the shell prints.
double OursConnect(const tq::bench::Target& t, bool viaJump) {
  OurSession s;
  if (!s.Connect(t, "echo " + kMarker + "; exec sleep 60", viaJump, true)) return -1;
  if (!s.stream.Wait([&] { return s.stream.text.find(kMarker) != std::string::npos; })) return -1;
  return std::chrono::duration<double>(Clock::now() - s.t0).count();
}

// Ours: `want` bytes of a command's output through the pty, first byte to last.
double OursPty(const tq::bench::Target& t, const std::string& command, size_t want) {
  OurSession s;
  if (!s.Connect(t, command, false, false)) return -1;
  if (!s.stream.Wait([&] { return s.stream.got >= want; })) return -1;
  return std::chrono::duration<double>(Clock::now() - s.stream.first).count();
}

// Ours: an exec channel without a pty, read through the connection owner.
double OursExec(const tq::bench::Target& t, const std::string& command, size_t want) {
  auto store = std::make_shared<AcceptAll>();
  HostKeyVerifier v(store, "insecure");
  auto cl = Client::NewClient(OurProfile(t, "", false));
  auto none = [] { return tq::Result<std::string>(tq::Fail("none")); };
  if (!cl->ConnectWithHostKeyCallback(v.HostKeyCallback(), none, none)) return -1;
  auto ch = cl->SSHConn()->OpenSession();
  if (!ch) return -1;
  if (!(*ch)->RequestExec(command)) return -1;
  std::vector<uint8_t> buf(32768);
  size_t got = 0;
  Clock::time_point t0;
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

// Ours: median time from writing one key to seeing its echo.
double OursEcho(const tq::bench::Target& t, int keys) {
  OurSession s;
  if (!s.Connect(t, "", false, true)) return -1;
  // Wait for the shell to settle: a marker through the line discipline.
  s.client->Write("echo " + kMarker + "\n");
  if (!s.stream.Wait([&] { return s.stream.text.find(kMarker + "\r\n") != std::string::npos; })) return -1;
  std::vector<double> times;
  for (int i = 0; i < keys; ++i) {
    size_t before;
    {
      std::lock_guard lk(s.stream.mu);
      before = s.stream.got;
    }
    auto t0 = Clock::now();
    s.client->Write("a");
    if (!s.stream.Wait([&] { return s.stream.got > before; }, std::chrono::seconds(10))) return -1;
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return Median(times);
}

// OpenSSH: a child `ssh` with its stdin a pipe we hold open (silent unless we
// write) and its stdout a pipe we read.
struct Ssh {
  pid_t pid = -1;
  int in = -1, out = -1;
  Clock::time_point t0;
  bool Start(const tq::bench::Target& t, const std::vector<std::string>& extra, const std::string& command,
             bool viaJump) {
    int i[2], o[2];
    if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return false;
    std::vector<std::string> common = {"-F", "/dev/null", "-i", t.key, "-o", "StrictHostKeyChecking=no", "-o",
                                       "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                       "LogLevel=ERROR"};
    std::vector<std::string> argv = {"ssh"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), common.begin(), common.end());
    if (viaJump) {
      std::string jump = "ssh";
      for (const auto& e : extra)
        if (e.starts_with("KexAlgorithms=")) jump += " -o " + e;
      for (const auto& c : common) jump += " " + c;
      jump += " -W %h:%p -p " + std::to_string(t.jumpPort) + " " + t.user + "@" + t.host;
      argv.insert(argv.end(), {"-o", "ProxyCommand=" + jump});
    }
    argv.insert(argv.end(), {"-p", std::to_string(t.port), t.user + "@" + t.host});
    if (!command.empty()) argv.push_back(command);
    std::vector<char*> a;
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    t0 = Clock::now();
    int rc = posix_spawnp(&pid, "ssh", &fa, nullptr, a.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(i[0]);
    ::close(o[1]);
    in = i[1];
    out = o[0];
    return rc == 0;
  }
  ~Ssh() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
};

std::vector<std::string> Tty(const std::string& kex) {
  std::vector<std::string> v = {"-tt"};
  if (!kex.empty()) v.insert(v.end(), {"-o", "KexAlgorithms=" + kex});
  return v;
}

double RefConnect(const tq::bench::Target& t, const std::string& kex, bool viaJump) {
  Ssh s;
  if (!s.Start(t, Tty(kex), "echo " + kMarker + "; exec sleep 60", viaJump)) return -1;
  std::string text;
  char buf[4096];
  while (text.find(kMarker) == std::string::npos) {
    ssize_t n = ::read(s.out, buf, sizeof buf);
    if (n <= 0) return -1;
    text.append(buf, size_t(n));
  }
  return std::chrono::duration<double>(Clock::now() - s.t0).count();
}

double RefStream(const tq::bench::Target& t, bool tty, const std::string& command, size_t want) {
  Ssh s;
  std::vector<std::string> extra = tty ? Tty(kKex) : std::vector<std::string>{"-T"};
  if (!s.Start(t, extra, command, false)) return -1;
  std::vector<char> buf(1 << 16);
  size_t got = 0;
  Clock::time_point first;
  while (got < want) {
    ssize_t n = ::read(s.out, buf.data(), buf.size());
    if (n <= 0) break;
    if (got == 0) first = Clock::now();
    got += size_t(n);
  }
  return got >= want ? std::chrono::duration<double>(Clock::now() - first).count() : -1;
}

double RefEcho(const tq::bench::Target& t, int keys) {
  Ssh s;
  if (!s.Start(t, Tty(kKex), "", false)) return -1;
  std::string cmd = "echo " + kMarker + "\n";
  if (::write(s.in, cmd.data(), cmd.size()) < 0) return -1;
  std::string text;
  char buf[4096];
  while (text.find(kMarker + "\r\n") == std::string::npos) {
    ssize_t n = ::read(s.out, buf, sizeof buf);
    if (n <= 0) return -1;
    text.append(buf, size_t(n));
  }
  // Drain what the prompt may still send.
  pollfd p{s.out, POLLIN, 0};
  while (::poll(&p, 1, 200) > 0 && ::read(s.out, buf, sizeof buf) > 0) {
  }
  std::vector<double> times;
  for (int i = 0; i < keys; ++i) {
    auto t0 = Clock::now();
    if (::write(s.in, "a", 1) != 1) return -1;
    if (::read(s.out, buf, sizeof buf) <= 0) return -1;
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return Median(times);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string cipher = argc > 2 ? argv[2] : "aes128-gcm@openssh.com";
  size_t mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 256;
  auto t = tq::bench::MakeTarget(cipher, ts::TestLogin());
  if (!t) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  const size_t bytes = mib << 20;
  const std::string head = "head -c " + std::to_string(bytes) + " /dev/zero";
  std::vector<double> oc, rc, rcd, oj, rj, ot, rt, oe, re, ok, rk;
  for (int i = 0; i < rounds; i++) {
    oc.push_back(OursConnect(*t, false));
    rc.push_back(RefConnect(*t, kKex, false));
    rcd.push_back(RefConnect(*t, "", false));
    if (t->jumpPort != 0) {
      oj.push_back(OursConnect(*t, true));
      rj.push_back(RefConnect(*t, kKex, true));
    }
    ot.push_back(OursPty(*t, head, bytes));
    rt.push_back(RefStream(*t, true, head, bytes));
    oe.push_back(OursExec(*t, head, bytes));
    re.push_back(RefStream(*t, false, head, bytes));
  }
  for (int i = 0; i < std::max(1, rounds / 3); i++) {
    ok.push_back(OursEcho(*t, 200));
    rk.push_back(RefEcho(*t, 200));
  }
  std::printf("cipher %s, key exchange %s for the ratios, %d rounds, %zu MiB, medians\n", cipher.c_str(),
              kKex.c_str(), rounds, mib);
  std::printf("| measure | ours | OpenSSH | ratio |\n|---|---|---|---|\n");
  auto ms = [](const std::vector<double>& v) { return Median(v) * 1000; };
  std::printf("| connect to shell output (time) | %.1f ms | %.1f ms (default kex: %.1f ms) | %.2f |\n", ms(oc),
              ms(rc), ms(rcd), ms(oc) / ms(rc));
  if (!oj.empty())
    std::printf("| connect through one jump host (time) | %.1f ms | %.1f ms | %.2f |\n", ms(oj), ms(rj),
                ms(oj) / ms(rj));
  auto mbs = [&](const std::vector<double>& v) { return double(bytes) / Median(v) / 1e6; };
  std::printf("| %zu MiB through the pty (MB/s) | %.0f | %.0f | %.2f |\n", mib, mbs(ot), mbs(rt), mbs(ot) / mbs(rt));
  std::printf("| %zu MiB through an exec channel (MB/s) | %.0f | %.0f | %.2f |\n", mib, mbs(oe), mbs(re),
              mbs(oe) / mbs(re));
  std::printf("| keystroke echo, median of 200 (time) | %.2f ms | %.2f ms | %.2f |\n", ms(ok), ms(rk), ms(ok) / ms(rk));
  return 0;
}
