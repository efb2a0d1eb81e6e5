// Our SSH client against OpenSSH's ssh doing the same work in the same run,
// against the same sshd (one cipher for both; see bench/common/target.hpp for
// a remote sshd behind a delayed link):
// - connect until the shell's own output (a marker it prints), directly and
//   through one jump host, with the same key exchange on both sides;
// - throughput through the pty and through an exec channel;
// - keystroke echo time in an interactive shell.
// Rounds are interleaved (the order inside a round alternates); each round's
// figures are printed, then the ranges and the range of the per-round ratios.
//
//   bench_ssh [ROUNDS=7] [CIPHER=aes128-gcm@openssh.com] [MIB=256]
//   BENCH_ONLY=connect,jump,pty,exec,echo picks the measures.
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
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/target.hpp"
#include "sshclient/client.hpp"

// POSIX leaves this declaration to the program; Ssh::Start hands it to posix_spawnp so the child
// inherits our environment.
extern char** environ;

namespace ts = tq::testsupport;
using namespace tq::sshclient;
using Clock = std::chrono::steady_clock;

namespace {

// Both sides look for this text in the shell's output, so they stop their clocks on the same
// event.
const std::string kMarker = "QUORL-READY";
// Passed to OpenSSH through Tty() for the paired connect, jump, pty and echo runs. An empty name
// there leaves ssh its default list, which gives the separate connectDefault figures.
const std::string kKex = "curve25519-sha256";

// Host key store without memory: a lookup succeeds with an empty optional, meaning no known host,
// and a save reports success without keeping the key. No round can therefore be influenced by keys
// seen in an earlier one.
class AcceptAll : public HostKeyStore {
 public:
  tq::Result<std::optional<tq::models::KnownHost>> GetKnownHost(const std::string&, int64_t) override {
    return std::optional<tq::models::KnownHost>();
  }
  tq::Status SaveKnownHost(const tq::models::KnownHost&) override { return tq::Ok(); }
};

// Takes v by value because sorting reorders it. For an even count this is the upper of the two
// middle values: {1, 2, 3, 4} gives index 2, so 3. An empty list gives -1, the same mark the
// measures use for failure.
double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Formats lowest to highest through fmt, which must take exactly one double. Failed rounds (-1)
// are dropped first, so they cannot become the low end; if nothing is left the result is "-".
std::string Range(std::vector<double> v, const char* fmt) {
  std::erase_if(v, [](double x) { return x <= 0; });
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char lo[32], hi[32];
  std::snprintf(lo, sizeof lo, fmt, v.front());
  std::snprintf(hi, sizeof hi, fmt, v.back());
  // Compares the formatted text, not the numbers: 10.01 and 10.04 with "%.1f" both read 10.0 and
  // print as one figure.
  return std::string(lo) == hi ? std::string(lo) : std::string(lo) + "–" + hi;
}

// One measure over the rounds: ours and OpenSSH's figure of each round.
struct Series {
  // Index i is the same round in both lists, because main's pair() pushes one value to each per
  // round, failures included as -1.
  std::vector<double> ours, ref;
  // Divides round by round, so load that hits both sides of a round largely cancels out. Times of
  // 50 and 40 ms give 1.25 (ours slower); for MB/s a ratio above 1 means ours is faster. A round
  // where either side failed is left out.
  std::vector<double> Ratios() const {
    std::vector<double> r;
    for (size_t i = 0; i < std::min(ours.size(), ref.size()); ++i)
      if (ours[i] > 0 && ref[i] > 0) r.push_back(ours[i] / ref[i]);
    return r;
  }
};

// What the data callback has seen, for waits on a byte count or a marker.
struct Stream {
  // Guards got, text and first, which the data callback writes while the benchmark thread waits.
  // keepText and notifyAt are set before connecting and stay unchanged afterwards.
  std::mutex mu;
  std::condition_variable cv;
  size_t got = 0;
  std::string text;  // kept only while waiting for a marker
  bool keepText = false;
  // A waiter for a byte count is woken once, when the count is reached (as
  // OpenSSH's side of the benchmark reads its pipe and nothing else wakes).
  size_t notifyAt = 0;
  Clock::time_point first;
  // Runs as the client's data callback. It stamps the arrival of the first bytes, counts them, and
  // wakes a waiter when its condition may have changed.
  void Add(const std::vector<uint8_t>& b) {
    std::lock_guard lk(mu);
    if (got == 0) first = Clock::now();
    size_t before = got;
    got += b.size();
    if (keepText) text.append(b.begin(), b.end());
    // With notifyAt 100, a chunk taking got from 90 to 110 wakes the waiter, and the next one,
    // from 110 to 130, does not. A marker search needs a wake per chunk, since the marker may
    // complete in whichever chunk comes next; notifyAt 0 also wakes per chunk.
    if (keepText || notifyAt == 0 || (before < notifyAt && got >= notifyAt)) cv.notify_all();
  }
  // p is evaluated with mu held, so it may read got and text directly but must not lock mu itself.
  // Returns false if p is still false when the limit runs out.
  template <class Pred>
  bool Wait(Pred p, std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, p);
  }
};

// Builds a profile with public key login only. With viaJump, the jump host is the same machine on
// t.jumpPort with the same user and key, so both hops authenticate alike.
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

// One connection of our client together with the stream it feeds. The callback captures this, so
// an OurSession must stay at its address once Connect has run.
struct OurSession {
  std::shared_ptr<Client> client;
  Stream stream;
  Clock::time_point t0;
  bool Connect(const tq::bench::Target& t, const std::string& command, bool viaJump, bool keepText) {
    // Set before the client exists, because output can arrive while the connect call is still
    // running.
    stream.keepText = keepText;
    auto store = std::make_shared<AcceptAll>();
    HostKeyVerifier v(store, "insecure");
    // The clock starts before the client is constructed, so its setup counts, much as process
    // start counts on OpenSSH's side.
    t0 = Clock::now();
    client = Client::NewClient(OurProfile(t, command, viaJump));
    client->SetCallbacks([this](std::vector<uint8_t> b) { stream.Add(b); }, nullptr, nullptr);
    // Answers with an error instead of a string, so the login rests on the key file named in the
    // profile.
    auto none = [] { return tq::Result<std::string>(tq::Fail("none")); };
    auto r = client->ConnectWithHostKeyCallback(v.HostKeyCallback(), none, none);
    if (!r) std::fprintf(stderr, "connect: %s\n", r.error().Text().c_str());
    return r.has_value();
  }
  // Closing in the destructor body comes before the members are destroyed, while stream, which the
  // callback writes to, still exists.
  ~OurSession() {
    if (client) client->Close();
  }
};

// Ours: connect until the marker the shell prints.
double OursConnect(const tq::bench::Target& t, bool viaJump) {
  // The exec'd sleep holds the remote side open after the marker, so the end of the command does
  // not mix with the measured time. The elapsed time is computed before s is destroyed, which
  // keeps the teardown out of it.
  OurSession s;
  if (!s.Connect(t, "echo " + kMarker + "; exec sleep 60", viaJump, true)) return -1;
  if (!s.stream.Wait([&] { return s.stream.text.find(kMarker) != std::string::npos; })) return -1;
  return std::chrono::duration<double>(Clock::now() - s.t0).count();
}

// Ours: `want` bytes of a command's output through the pty, first byte to last.
double OursPty(const tq::bench::Target& t, const std::string& command, size_t want) {
  // notifyAt has to be in place before Connect: the command starts with the session, and a
  // threshold set later could already have been passed, leaving the waiter to its time limit.
  OurSession s;
  s.stream.notifyAt = want;
  if (!s.Connect(t, command, false, false)) return -1;
  if (!s.stream.Wait([&] { return s.stream.got >= want; })) return -1;
  // Counting from the first chunk keeps connection setup and the start of the command out of the
  // throughput. RefStream times its stream the same way.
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
    // An error or a zero-length read ends the loop early; the final check of got against want then
    // turns the short stream into -1.
    if (!n || *n == 0) break;
    // Stamped after the first read returns, so the wait for the command to start is not counted.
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
  // The terminal turns the newline into CR LF on output, hence the "\r\n" after the marker.
  if (!s.stream.Wait([&] { return s.stream.text.find(kMarker + "\r\n") != std::string::npos; })) return -1;
  std::vector<double> times;
  for (int i = 0; i < keys; ++i) {
    size_t before;
    {
      // The count is taken before the key is written. Taken afterwards, it could already include
      // the echo, and the wait for got > before would miss it.
      std::lock_guard lk(s.stream.mu);
      before = s.stream.got;
    }
    auto t0 = Clock::now();
    s.client->Write("a");
    if (!s.stream.Wait([&] { return s.stream.got > before; }, std::chrono::seconds(10))) return -1;
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  // A median keeps a few keys delayed by scheduling from shifting the result; for 200 keys it is
  // the sorted value at index 100.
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
    // O_CLOEXEC keeps our own pipe ends out of the child. The dup2 actions below create
    // descriptors 0 and 1 without that flag, so those two survive the exec.
    if (::pipe2(i, O_CLOEXEC) != 0 || ::pipe2(o, O_CLOEXEC) != 0) return false;
    // No user configuration, no host key checks and no prompts: a run cannot stall on a question
    // or vary with the account's ssh settings. The same list is reused for the jump command.
    std::vector<std::string> common = {"-F", "/dev/null", "-i", t.key, "-o", "StrictHostKeyChecking=no", "-o",
                                       "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                                       "LogLevel=ERROR"};
    std::vector<std::string> argv = {"ssh"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), common.begin(), common.end());
    if (viaJump) {
      std::string jump = "ssh";
      // Picks just the key exchange setting out of extra. From {"-tt", "-o", "KexAlgorithms=X"}
      // the jump ssh gets " -o KexAlgorithms=X" and no -tt, since that connection carries raw
      // bytes, not a terminal.
      for (const auto& e : extra)
        if (e.starts_with("KexAlgorithms=")) jump += " -o " + e;
      for (const auto& c : common) jump += " " + c;
      // ProxyCommand is a single string, so the words are joined with spaces. The outer ssh
      // replaces %h and %p with its own destination, and -W makes the jump ssh forward its stdin
      // and stdout there.
      jump += " -W %h:%p -p " + std::to_string(t.jumpPort) + " " + t.user + "@" + t.host;
      argv.insert(argv.end(), {"-o", "ProxyCommand=" + jump});
    }
    argv.insert(argv.end(), {"-p", std::to_string(t.port), t.user + "@" + t.host});
    // Without a command ssh opens a login shell, which RefEcho relies on.
    if (!command.empty()) argv.push_back(command);
    std::vector<char*> a;
    // These pointers refer to the strings inside argv, so argv must not be changed from here until
    // the spawn. exec needs the closing null pointer.
    for (auto& x : argv) a.push_back(x.data());
    a.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Taken right before the spawn, so starting the ssh program is part of its connect time.
    t0 = Clock::now();
    int rc = posix_spawnp(&pid, "ssh", &fa, nullptr, a.data(), environ);
    // The parent then drops the child's pipe ends. If it kept o[1] open, a read from out would
    // block instead of reporting end of file once ssh exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(i[0]);
    ::close(o[1]);
    in = i[1];
    out = o[0];
    // posix_spawnp returns the error number itself, 0 on success. in and out are already stored,
    // so the destructor closes them even when the spawn failed.
    return rc == 0;
  }
  ~Ssh() {
    // The guard matters: kill with -1 would signal every process we may signal. The child is
    // signalled before waitpid because it may be sitting in a 60 second sleep or an idle shell;
    // the wait then reaps it.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st;
      ::waitpid(pid, &st, 0);
    }
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
  }
};

// A doubled -t forces a terminal even though ssh's stdin is a pipe. An empty kex adds no option.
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
  // Searches the accumulated text, not the latest read, as the marker can be split across two
  // reads.
  while (text.find(kMarker) == std::string::npos) {
    ssize_t n = ::read(s.out, buf, sizeof buf);
    if (n <= 0) return -1;
    text.append(buf, size_t(n));
  }
  return std::chrono::duration<double>(Clock::now() - s.t0).count();
}

double RefStream(const tq::bench::Target& t, bool tty, const std::string& command, size_t want) {
  Ssh s;
  // -T asks for no terminal, which matches the exec channel measure; the pty case pins the key
  // exchange as well.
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
  // Stops after 200 ms without output or at end of file. A late piece of the prompt would
  // otherwise be taken for the echo of the first key.
  while (::poll(&p, 1, 200) > 0 && ::read(s.out, buf, sizeof buf) > 0) {
  }
  std::vector<double> times;
  for (int i = 0; i < keys; ++i) {
    auto t0 = Clock::now();
    if (::write(s.in, "a", 1) != 1) return -1;
    // One blocking read per key: the next key is sent after some output has come back, so writes
    // do not pile up.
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
  const std::string only = std::getenv("BENCH_ONLY") ? std::getenv("BENCH_ONLY") : "connect,jump,pty,exec,echo";
  // A plain substring test on the list, so separators do not matter and an unknown word selects
  // nothing.
  auto wanted = [&](const std::string& m) { return only.find(m) != std::string::npos; };
  auto t = tq::bench::MakeTarget(cipher, ts::TestLogin());
  if (!t) {
    std::fprintf(stderr, "sshd did not start\n");
    return 1;
  }
  // MiB to bytes: 256 << 20 is 268435456. The same number goes into the head command and into the
  // amount each side waits for.
  const size_t bytes = mib << 20;
  const std::string head = "head -c " + std::to_string(bytes) + " /dev/zero";
  // Decimal megabytes: 268435456 bytes in 0.5 s give about 536.9 MB/s. A failure stays -1 here and
  // in ms(), so Range and Ratios can recognise it.
  auto mbs = [&](double secs) { return secs > 0 ? double(bytes) / secs / 1e6 : -1; };
  auto ms = [](double secs) { return secs > 0 ? secs * 1000 : -1; };
  Series connect, jump, pty, exec, echo;
  std::vector<double> connectDefault;
  for (int i = 0; i < rounds; i++) {
    // Rounds 1, 3, 5 run ours first, the others OpenSSH first, so neither side gains steadily from
    // running second.
    bool oursFirst = i % 2 == 0;
    auto pair = [&](Series& se, auto&& oursFn, auto&& refFn) {
      if (oursFirst) {
        se.ours.push_back(oursFn());
        se.ref.push_back(refFn());
      } else {
        se.ref.push_back(refFn());
        se.ours.push_back(oursFn());
      }
    };
    if (wanted("connect")) {
      pair(connect, [&] { return ms(OursConnect(*t, false)); }, [&] { return ms(RefConnect(*t, kKex, false)); });
      // An extra OpenSSH run outside the pair: it has no counterpart on our side and is reported
      // beside the range, not in the ratios.
      connectDefault.push_back(ms(RefConnect(*t, "", false)));
    }
    if (wanted("jump") && t->jumpPort != 0)
      pair(jump, [&] { return ms(OursConnect(*t, true)); }, [&] { return ms(RefConnect(*t, kKex, true)); });
    if (wanted("pty"))
      pair(pty, [&] { return mbs(OursPty(*t, head, bytes)); }, [&] { return mbs(RefStream(*t, true, head, bytes)); });
    if (wanted("exec"))
      pair(exec, [&] { return mbs(OursExec(*t, head, bytes)); }, [&] { return mbs(RefStream(*t, false, head, bytes)); });
    // Echo runs in the first third of the rounds, at least one: 7 rounds give 2.
    if (wanted("echo") && i < std::max(1, rounds / 3))
      pair(echo, [&] { return ms(OursEcho(*t, 200)); }, [&] { return ms(RefEcho(*t, 200)); });
    std::printf("round %d:", i + 1);
    auto last = [](const Series& se, const char* name, const char* unit) {
      if (se.ours.empty()) return;
      std::printf("  %s %.1f / %.1f %s", name, se.ours.back(), se.ref.back(), unit);
    };
    // A measure that ran in this round has i + 1 entries. Echo stops early, so from then on its
    // size falls behind and an old figure is not printed again.
    if (connect.ours.size() == size_t(i + 1)) last(connect, "connect", "ms");
    if (jump.ours.size() == size_t(i + 1)) last(jump, "jump", "ms");
    if (pty.ours.size() == size_t(i + 1)) last(pty, "pty", "MB/s");
    if (exec.ours.size() == size_t(i + 1)) last(exec, "exec", "MB/s");
    if (echo.ours.size() == size_t(i + 1)) last(echo, "echo", "ms");
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("cipher %s, key exchange %s for the ratios, %d rounds interleaved, %zu MiB; ranges over the rounds, "
              "ratio ours / OpenSSH per round\n",
              cipher.c_str(), kKex.c_str(), rounds, mib);
  std::printf("| measure | ours | OpenSSH | ours / OpenSSH |\n|---|---|---|---|\n");
  // Prints one table row and skips measures that did not run. With no usable round, the ranges
  // read "-" and the median ratio reads -1.00.
  auto row = [](const char* name, const Series& se, const char* fmt, const char* unit, const std::string& extra) {
    if (se.ours.empty()) return;
    auto r = se.Ratios();
    std::printf("| %s | %s %s | %s %s%s | %s (median %.2f) |\n", name, Range(se.ours, fmt).c_str(), unit,
                Range(se.ref, fmt).c_str(), unit, extra.c_str(), Range(r, "%.2f").c_str(), Median(r));
  };
  row("connect to shell output (time)", connect, "%.1f", "ms",
      connectDefault.empty() ? "" : " (default kex " + Range(connectDefault, "%.1f") + " ms)");
  row("connect through one jump host (time)", jump, "%.1f", "ms", "");
  std::string pm = std::to_string(mib) + " MiB through the pty (MB/s)";
  std::string em = std::to_string(mib) + " MiB through an exec channel (MB/s)";
  row(pm.c_str(), pty, "%.0f", "", "");
  row(em.c_str(), exec, "%.0f", "", "");
  row("keystroke echo, median of 200 (time)", echo, "%.2f", "ms", "");
  return 0;
}
