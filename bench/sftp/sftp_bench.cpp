// SFTP download/upload and local-forward throughput, ours against OpenSSH's
// sftp and ssh -L, over one sshd with a single cipher so both sides do the
// same crypto (loopback, or the delayed link of bench/netdelay). Rounds are
// interleaved, the order inside each round alternating, and every round's
// figures and ratio are printed before the ranges.
//
//   bench_sftp [MIB=512] [ROUNDS=5] [CIPHER=aes128-gcm@openssh.com]
//   BENCH_SIDE=ours|openssh runs one side only (for profiling);
//   BENCH_ONLY=download,upload,forward,concurrent picks the measures; the
//   files go to BENCH_DIR (default /dev/shm).
//   concurrent: BENCH_CONC=4,16 downloads of BENCH_CONC_MIB (default 4) MiB
//   at once, on one session (ours: one SFTP client; OpenSSH: that many sftp
//   over one ControlMaster connection) and on as many connections;
//   BENCH_CONC_COLD=1 opens ours' extra channels inside the clock.
//   Downloads also print the CPU time per GiB of both sides and its ratio to
//   aes-128-gcm's own cost (see CpuPerGiB).
// Both sides connect afresh every round; only the transfers are timed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/random.hpp"
#include "core/strings.hpp"
#include "sftpclient/ssh.hpp"
#include "sshclient/client.hpp"
#include "sshclient/forward.hpp"
#include "common/target.hpp"
#include "support/sshd/sshd.hpp"

namespace ts = tq::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

struct AcceptAll : tq::sshclient::HostKeyStore {
  tq::Result<std::optional<tq::models::KnownHost>> GetKnownHost(const std::string&, int64_t) override {
    return std::optional<tq::models::KnownHost>();
  }
  tq::Status SaveKnownHost(const tq::models::KnownHost&) override { return tq::Ok(); }
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Per-round figures of one measure.
struct Series {
  std::string name;
  std::vector<double> ours, ref;
  void Print() const {
    if (ours.empty() && ref.empty()) return;
    auto range = [](std::vector<double> v, const char* fmt) {
      if (v.empty()) return std::string("-");
      std::sort(v.begin(), v.end());
      char b[64];
      if (v.front() == v.back() || v.size() == 1) {
        std::snprintf(b, sizeof b, fmt, v.front());
        return std::string(b);
      }
      char lo[32], hi[32];
      std::snprintf(lo, sizeof lo, fmt, v.front());
      std::snprintf(hi, sizeof hi, fmt, v.back());
      return std::string(lo) + "–" + hi;
    };
    std::vector<double> ratio;
    for (size_t i = 0; i < std::min(ours.size(), ref.size()); ++i)
      if (ref[i] > 0) ratio.push_back(ours[i] / ref[i]);
    std::printf("| %s | %s | %s | %s (median %.2f) |\n", name.c_str(), range(ours, "%.1f").c_str(),
                range(ref, "%.1f").c_str(), range(ratio, "%.2f").c_str(), Median(ratio));
  }
};

double MBps(size_t bytes, Clock::duration d) {
  return double(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

int ListenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Any address: behind a delayed link the server dials back to the sink.
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Accepts every connection and counts what arrives, so probe connections
// (waiting for a forward to listen) cost nothing.
class Sink {
 public:
  Sink() {
    fd_ = ListenLoopback(port_);
    loop_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] {
          std::vector<char> b(1 << 16);
          while (true) {
            ssize_t n = ::recv(c, b.data(), b.size(), 0);
            if (n <= 0) break;
            std::lock_guard lk(mu_);
            got_ += size_t(n);
            cv_.notify_all();
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    loop_.join();
  }
  int Port() const { return port_; }
  void Reset() {
    std::lock_guard lk(mu_);
    got_ = 0;
  }
  bool WaitFor(size_t bytes) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return got_ >= bytes; });
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t got_ = 0;
};

// Sends `bytes` through 127.0.0.1:port; returns the time until the sink
// behind it has seen all of it.
Clock::duration PushThrough(int port, Sink& sink, size_t bytes) {
  std::vector<char> buf(1 << 16, 'x');
  sink.Reset();
  auto t0 = Clock::now();
  int c = Dial(port);
  size_t sent = 0;
  while (c >= 0 && sent < bytes) {
    ssize_t n = ::send(c, buf.data(), std::min(buf.size(), bytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  if (!sink.WaitFor(bytes)) std::fprintf(stderr, "forward did not carry all %zu bytes\n", bytes);
  auto d = Clock::now() - t0;
  if (c >= 0) ::close(c);
  return d;
}

// ---- CPU per GiB of a download: ours is this process (RUSAGE_SELF), OpenSSH
// the sftp and ssh it spawned and waited for (RUSAGE_CHILDREN); on both sides
// the round's connect and login are counted too, a few ms. The yardstick is
// aes-128-gcm alone on 16 KiB records, what each side must at least pay once
// per byte.
double CpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(u.ru_utime) + sec(u.ru_stime);
}

double CipherSecondsPerGiB() {
  const size_t record = 16384, total = size_t(256) << 20;
  std::vector<uint8_t> in(record, 0x5a), out(record + 16);
  uint8_t key[16] = {1}, iv[12] = {2}, tag[16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  timespec a{}, b{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  for (size_t done = 0; done < total; done += record) {
    int n = 0;
    iv[11]++;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(record));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
  }
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  EVP_CIPHER_CTX_free(ctx);
  double s = double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) / 1e9;
  return s * double(size_t(1) << 30) / double(total);
}

struct CpuPerGiB {
  std::vector<double> ours, ref;
  // Runs fn and records the CPU seconds per GiB it cost `who`.
  template <class F>
  auto Measure(std::vector<double>& into, int who, size_t bytes, F&& fn) {
    double c0 = CpuSeconds(who);
    auto r = fn();
    into.push_back((CpuSeconds(who) - c0) * double(size_t(1) << 30) / double(bytes));
    return r;
  }
  void Print(double cipher) const {
    if (ours.empty() && ref.empty()) return;
    auto span = [](std::vector<double> v) {
      if (v.empty()) return std::string("-");
      std::sort(v.begin(), v.end());
      char b[64];
      std::snprintf(b, sizeof b, "%.2f–%.2f (median %.2f)", v.front(), v.back(), v[v.size() / 2]);
      return std::string(b);
    };
    std::vector<double> ratio;
    for (size_t i = 0; i < std::min(ours.size(), ref.size()); ++i)
      if (ref[i] > 0) ratio.push_back(ours[i] / ref[i]);
    std::printf("download CPU s/GiB: ours %s, OpenSSH sftp+ssh %s, ours / OpenSSH per round %s; "
                "aes-128-gcm alone %.2f; ratio to the cipher: ours %.1f, OpenSSH %.1f\n",
                span(ours).c_str(), span(ref).c_str(), span(ratio).c_str(), cipher, Median(ours) / cipher,
                Median(ref) / cipher);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string cipher = argc > 3 ? argv[3] : "aes128-gcm@openssh.com";
  const size_t bytes = mib << 20;
  // Where the server reaches the sink of the forward test (this host).
  const std::string sinkHost = std::getenv("BENCH_SINK_HOST") ? std::getenv("BENCH_SINK_HOST") : "127.0.0.1";
  const std::string side = std::getenv("BENCH_SIDE") ? std::getenv("BENCH_SIDE") : "both";
  const std::string only =
      std::getenv("BENCH_ONLY") ? std::getenv("BENCH_ONLY") : "download,upload,forward,concurrent";
  const bool runOurs = side != "openssh", runRef = side != "ours";
  auto wanted = [&](const std::string& m) { return only.find(m) != std::string::npos; };

  auto target = tq::bench::MakeTarget(cipher, ts::CurrentUser());
  if (!target) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  ts::TempDir work;
  ::chmod(work.Path().c_str(), 0755);
  // The transferred files live in memory (BENCH_DIR, default /dev/shm), so
  // the disk's write-back of one transfer does not slow the next one.
  std::string dataDir = std::getenv("BENCH_DIR") ? std::getenv("BENCH_DIR") : "/dev/shm";
  dataDir += "/tq-sftp-bench-XXXXXX";
  if (::mkdtemp(dataDir.data()) == nullptr) dataDir = work.Path();
  ::chmod(dataDir.c_str(), 0755);
  struct RemoveData {
    std::string dir;
    bool own;
    ~RemoveData() {
      if (own) std::filesystem::remove_all(dir);
    }
  } removeData{dataDir, dataDir != work.Path()};
  std::string src = dataDir + "/src", dst = dataDir + "/dst";
  {
    std::ofstream f(src, std::ios::binary);
    auto block = tq::RandomBytes(1 << 20);
    for (size_t i = 0; i < mib; ++i) f.write(reinterpret_cast<const char*>(block.data()), long(block.size()));
  }

  tq::models::Profile p;
  p.Protocol = "ssh";
  p.Host = target->host;
  p.Port = target->port;
  p.Username = target->user;
  p.ConnectTimeout = 10;
  tq::models::SSHConfig s;
  s.AuthMethods = std::vector<std::string>{"publickey"};
  s.PrivateKeyPath = target->key;
  s.HostKeyPolicy = "accept-new";
  s.StartupCommand = "sleep 3600";
  p.SSH = s;
  auto verifier = std::make_shared<tq::sshclient::HostKeyVerifier>(std::make_shared<AcceptAll>(), "accept-new");
  auto none = [] { return tq::Result<std::string>(tq::Fail("none")); };
  // A fresh connection and SFTP client, as OpenSSH's sftp makes one per run.
  struct Session {
    std::shared_ptr<tq::sshclient::Client> ssh;
    std::shared_ptr<tq::sftpclient::Client> sftp;
    ~Session() {
      if (sftp) sftp->Close();
      if (ssh) ssh->Close();
    }
  };
  auto connect = [&]() -> std::unique_ptr<Session> {
    auto out = std::make_unique<Session>();
    out->ssh = tq::sshclient::Client::NewClient(p);
    if (auto st = out->ssh->ConnectWithHostKeyCallback(verifier->HostKeyCallback(), none, none); !st) {
      std::fprintf(stderr, "connect: %s\n", st.error().Text().c_str());
      return nullptr;
    }
    auto c = tq::sftpclient::NewClient(out->ssh->SSHConn());
    if (!c) {
      std::fprintf(stderr, "sftp: %s\n", c.error().Text().c_str());
      return nullptr;
    }
    out->sftp = *c;
    return out;
  };
  auto client = connect();  // the forward's connection
  if (!client) return 1;

  const std::string sshOpts = "-o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                              "-o LogLevel=ERROR -o Ciphers=" + cipher + " -i " + target->key;
  const std::string dest = target->user + "@" + target->host;
  // OpenSSH's time for the transfer alone: the batch notes the clock right
  // before and right after the one transfer line (a local "!" command), so
  // connecting and logging in are not counted.
  auto opensshTransfer = [&](const std::string& line) -> double {
    std::string bf = work / "batch", tf = work / "times";
    std::remove(tf.c_str());
    std::ofstream(bf) << "!date +%s%N >> " << tf << "\n" << line << "\n!date +%s%N >> " << tf << "\n";
    std::string cmd = "sftp -q " + sshOpts + " -P " + std::to_string(target->port) + " -b " + bf + " " + dest +
                      " >/dev/null";
    int rc = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "sftp exited %d\n", rc);
    std::ifstream in(tf);
    long long a = 0, b = 0;
    if (!(in >> a >> b) || b <= a) return 0;
    return double(bytes) / 1e6 / (double(b - a) / 1e9);
  };
  auto ours = [&](auto&& fn) {
    auto fresh = connect();
    if (!fresh) return 0.0;
    auto t0 = Clock::now();
    if (auto st = fn(*fresh->sftp); !st) std::fprintf(stderr, "%s\n", st.error().Text().c_str());
    return MBps(bytes, Clock::now() - t0);
  };

  Series down{"SFTP download", {}, {}}, up{"SFTP upload", {}, {}}, fwd{"local forward", {}, {}};
  CpuPerGiB downCpu;
  for (int r = 0; r < reps; ++r) {
    // The order inside a round alternates, so drift hits both sides alike.
    bool oursFirst = r % 2 == 0;
    auto pair = [&](Series& se, auto&& oursFn, const std::string& line, CpuPerGiB* cpu = nullptr) {
      for (int k = 0; k < 2; ++k) {
        bool doOurs = (k == 0) == oursFirst;
        if (doOurs && runOurs) {
          auto run = [&] { return ours(oursFn); };
          se.ours.push_back(cpu ? cpu->Measure(cpu->ours, RUSAGE_SELF, bytes, run) : run());
        }
        if (!doOurs && runRef) {
          auto run = [&] { return opensshTransfer(line); };
          se.ref.push_back(cpu ? cpu->Measure(cpu->ref, RUSAGE_CHILDREN, bytes, run) : run());
        }
      }
    };
    if (wanted("download"))
      pair(down, [&](tq::sftpclient::Client& c) { return c.Download(src, dst, nullptr); }, "get " + src + " " + dst,
           &downCpu);
    if (wanted("upload"))
      pair(up, [&](tq::sftpclient::Client& c) { return c.Upload(src, dst, nullptr); }, "put " + src + " " + dst);
    std::printf("round %d:", r + 1);
    for (Series* se : {&down, &up}) {
      if (se->ours.empty() && se->ref.empty()) continue;
      double o = se->ours.empty() ? 0 : se->ours.back(), f = se->ref.empty() ? 0 : se->ref.back();
      std::printf("  %s %.0f / %.0f MB/s (%.2f)", se->name.c_str(), o, f, f > 0 ? o / f : 0);
    }
    if (!downCpu.ours.empty() || !downCpu.ref.empty())
      std::printf("  download CPU %.2f / %.2f s/GiB", downCpu.ours.empty() ? 0 : downCpu.ours.back(),
                  downCpu.ref.empty() ? 0 : downCpu.ref.back());
    std::printf("\n");
    std::fflush(stdout);
  }

  if (wanted("forward")) {
    // Local forwards: ours and ssh -L to the same sink.
    Sink sink;
    int sinkPort = sink.Port();
    auto fm = tq::sshclient::ForwardManager::NewForwardManager(client->ssh->SSHConn());
    int ourPort = ts::FreePort();
    fm->StartForward(tq::models::PortForward{"b", "local", "", ourPort, sinkHost, sinkPort, true, ""});
    int refPort = ts::FreePort();
    std::string fwdCmd = "exec ssh -N " + sshOpts + " -p " + std::to_string(target->port) + " -L " +
                         std::to_string(refPort) + ":" + sinkHost + ":" + std::to_string(sinkPort) + " " + dest;
    auto ref = ts::Child::Spawn({"/bin/sh", "-c", fwdCmd}, work / "ssh-L.log");
    ts::WaitForPort(refPort);
    for (int r = 0; r < reps; ++r) {
      bool oursFirst = r % 2 == 0;
      for (int k = 0; k < 2; ++k) {
        bool doOurs = (k == 0) == oursFirst;
        if (doOurs && runOurs) fwd.ours.push_back(MBps(bytes, PushThrough(ourPort, sink, bytes)));
        if (!doOurs && runRef) fwd.ref.push_back(MBps(bytes, PushThrough(refPort, sink, bytes)));
      }
      std::printf("round %d:  local forward %.0f / %.0f MB/s\n", r + 1, fwd.ours.empty() ? 0 : fwd.ours.back(),
                  fwd.ref.empty() ? 0 : fwd.ref.back());
      std::fflush(stdout);
    }
    ref.reset();
    fm->StopAll();
  }
  client.reset();

  std::vector<Series> conc;
  if (wanted("concurrent")) {
    const size_t cmib = std::getenv("BENCH_CONC_MIB") ? std::strtoul(std::getenv("BENCH_CONC_MIB"), nullptr, 10) : 4;
    const size_t cbytes = cmib << 20;
    std::vector<int> counts;
    for (auto& t : tq::Split(std::getenv("BENCH_CONC") ? std::getenv("BENCH_CONC") : "4,16", ","))
      if (int n = std::atoi(t.c_str()); n > 0) counts.push_back(n);
    // One file per size: what each of the n fetches, and all their bytes in
    // one for the transfer alone.
    const int most = counts.empty() ? 1 : *std::max_element(counts.begin(), counts.end());
    std::string csrc = dataDir + "/csrc", bigsrc = dataDir + "/csrc-all";
    for (auto [path, n] : {std::pair{csrc, cmib}, std::pair{bigsrc, cmib * size_t(most)}}) {
      std::ofstream f(path, std::ios::binary);
      auto block = tq::RandomBytes(1 << 20);
      for (size_t i = 0; i < n; ++i) f.write(reinterpret_cast<const char*>(block.data()), long(block.size()));
    }
    auto dstOf = [&](int i) { return dataDir + "/cdst" + std::to_string(i); };
    const bool cold = std::getenv("BENCH_CONC_COLD") && std::string(std::getenv("BENCH_CONC_COLD")) == "1";
    // Ours: n downloads at once, over one client or one connection each.
    // kind 0: one SFTP client; 1: one connection, an SFTP channel each;
    // 2: a connection each.
    auto oursConc = [&](int n, int kind, const std::string& from, size_t each) -> double {
      std::vector<std::unique_ptr<Session>> sessions;
      std::vector<std::shared_ptr<tq::sftpclient::Client>> clients;
      for (int i = 0; i < (kind == 0 ? 1 : n); ++i) {
        if (kind == 1 && i > 0) {
          auto c = tq::sftpclient::NewClient(sessions[0]->ssh->SSHConn());
          if (!c) return 0;
          clients.push_back(*c);
          continue;
        }
        sessions.push_back(connect());
        if (!sessions.back()) return 0;
        clients.push_back(sessions.back()->sftp);
      }
      if (kind == 0 && n > 1 && !cold) {
        // The client's extra channels are opened before the clock starts,
        // as OpenSSH's sftp open theirs over the master before the word to go
        // (BENCH_CONC_COLD=1: inside it, as a fresh session's first downloads).
        std::vector<std::shared_ptr<tq::sftpclient::RemoteReader>> warm;
        for (int i = 0; i < n; ++i)
          if (auto r = clients[0]->OpenReader(from)) warm.push_back(*r);
        for (auto& r : warm) r->Close();
      }
      auto t0 = Clock::now();
      std::vector<std::thread> ts;
      for (int i = 0; i < n; ++i)
        ts.emplace_back([&, i] {
          auto& c = *clients[kind == 0 ? 0 : size_t(i)];
          if (auto st = c.Download(from, dstOf(i), nullptr); !st)
            std::fprintf(stderr, "%s\n", st.error().Text().c_str());
        });
      for (auto& t : ts) t.join();
      double rate = MBps(size_t(n) * each, Clock::now() - t0);
      for (size_t i = 1; kind == 1 && i < clients.size(); ++i) clients[i]->Close();
      return rate;
    };
    // OpenSSH: n sftp at once, each noting the clock around its transfer;
    // the span from the first start to the last end is timed. One session:
    // every sftp over one ControlMaster connection made for the round.
    auto refConc = [&](int n, bool oneSession, const std::string& from, size_t each) -> double {
      std::string ctl = work / "ctl", mux;
      std::unique_ptr<ts::Child> master;
      if (oneSession) {
        std::remove(ctl.c_str());
        master = ts::Child::Spawn({"/bin/sh", "-c", "exec ssh -N -M -S " + ctl + " " + sshOpts + " -p " +
                                                        std::to_string(target->port) + " " + dest},
                                  work / "master.log");
        ts::WaitUntil([&] { return std::filesystem::exists(ctl); }, std::chrono::seconds(30));
        mux = " -o ControlMaster=no -o ControlPath=" + ctl;
      }
      // Every sftp logs in, says it is ready and waits for the word to go,
      // so logins (ours connect before the clock starts too) are not timed.
      std::string script, go = work / "go";
      std::remove(go.c_str());
      for (int i = 0; i < n; ++i) {
        std::string bf = work / ("cbatch" + std::to_string(i)), tf = work / ("ctimes" + std::to_string(i));
        std::string ready = work / ("cready" + std::to_string(i));
        std::remove(tf.c_str());
        std::remove(ready.c_str());
        std::ofstream(bf) << "!touch " << ready << "\n!while [ ! -e " << go << " ]; do sleep 0.002; done\n"
                          << "!date +%s%N >> " << tf << "\nget " << from << " " << dstOf(i) << "\n!date +%s%N >> "
                          << tf << "\n";
        script += "sftp -q " + sshOpts + mux + " -P " + std::to_string(target->port) + " -b " + bf + " " + dest +
                  " >/dev/null & ";
      }
      script += "wait";
      std::thread starter([&] {
        ts::WaitUntil(
            [&] {
              for (int i = 0; i < n; ++i)
                if (!std::filesystem::exists(work / ("cready" + std::to_string(i)))) return false;
              return true;
            },
            std::chrono::seconds(60));
        std::ofstream{go};
      });
      if (int rc = std::system(script.c_str()); rc != 0) std::fprintf(stderr, "sftp batch exited %d\n", rc);
      starter.join();
      master.reset();
      long long first = 0, last = 0;
      for (int i = 0; i < n; ++i) {
        std::ifstream in(work / ("ctimes" + std::to_string(i)));
        long long a = 0, b = 0;
        if (!(in >> a >> b) || b <= a) return 0;
        first = first == 0 ? a : std::min(first, a);
        last = std::max(last, b);
      }
      return double(size_t(n) * each) / 1e6 / (double(last - first) / 1e9);
    };
    // One transfer of all the bytes, for "never slower together than alone".
    conc.push_back(Series{"1 x " + std::to_string(cmib * size_t(most)) + " MiB alone", {}, {}});
    const char* kinds[] = {"one session (OpenSSH: over one ControlMaster)", "one connection, a channel each",
                           "a connection each"};
    // BENCH_CONC_WAYS=0,1,2 picks the ways (for profiling one alone).
    std::vector<int> ways;
    for (auto& t : tq::Split(std::getenv("BENCH_CONC_WAYS") ? std::getenv("BENCH_CONC_WAYS") : "0,1,2", ","))
      if (int w = std::atoi(t.c_str()); w >= 0 && w <= 2) ways.push_back(w);
    for (int n : counts)
      for (int kind : ways)
        conc.push_back(Series{std::to_string(n) + " x " + std::to_string(cmib) + " MiB, " + kinds[kind], {}, {}});
    for (int r = 0; r < reps; ++r) {
      bool oursFirst = r % 2 == 0;
      size_t k = 0;
      auto run = [&](Series& se, int n, int kind, const std::string& from, size_t each) {
        for (int j = 0; j < 2; ++j) {
          bool doOurs = (j == 0) == oursFirst;
          if (doOurs && runOurs) se.ours.push_back(oursConc(n, kind, from, each));
          if (!doOurs && runRef) se.ref.push_back(refConc(n, kind != 2, from, each));
        }
      };
      run(conc[k++], 1, 0, bigsrc, cbytes * size_t(most));
      for (int n : counts)
        for (int kind : ways) run(conc[k++], n, kind, csrc, cbytes);
      std::printf("round %d:", r + 1);
      for (auto& se : conc) {
        double o = se.ours.empty() ? 0 : se.ours.back(), f = se.ref.empty() ? 0 : se.ref.back();
        std::printf("  [%s] %.1f / %.1f MB/s (%.2f)", se.name.c_str(), o, f, f > 0 ? o / f : 0);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }

  std::printf("cipher %s, %zu MiB, %d rounds interleaved; MB/s per round, ours / OpenSSH per round "
              "(OpenSSH: the transfer line alone)\n",
              cipher.c_str(), mib, reps);
  std::printf("| transfer | ours (MB/s) | OpenSSH (MB/s) | ours / OpenSSH |\n|---|---|---|---|\n");
  down.Print();
  up.Print();
  fwd.Print();
  downCpu.Print(CipherSecondsPerGiB());
  for (auto& se : conc) se.Print();
  return 0;
}
