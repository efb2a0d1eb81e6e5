/*
 * Provides the process, file and key helpers for SSH tests, and starts the peers built on them:
 * sshd, ssh-agent, a SOCKS proxy made from ssh, and tinyproxy. Run executes a command to its end
 * and collects its output, while Child keeps a long-lived process and stops it when destroyed.
 * Peers that need a TCP port write a configuration or command line for a fresh port, spawn the
 * program, and wait for its own log to confirm the listener before trusting a connection. If that
 * fails, they stop the child and try the next port. Each peer keeps its files in a temporary
 * folder of its own.
 */
#include "support/sshd/sshd.hpp"

#include "support/deadline.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <cstdio>
#include <sys/un.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tq::testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tq-ssh-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  // An empty path records that no folder was made; the destructor then removes nothing, and
  // Sshd::Start checks for it.
  path_ = p != nullptr ? std::string(p) : std::string();
  if (!path_.empty()) ::chmod(path_.c_str(), 0755);  // the test user's shell may need to read it
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout.
// Pauses double from 5 ms: 5, 10, 20, 40, then 80 for the rest, as 40 is still below the limit of
// 50. The wait can therefore overrun the timeout by about one pause.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto step = std::chrono::milliseconds(5);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
    if (step < std::chrono::milliseconds(50)) step *= 2;
  }
  return true;
}

int CountOpenFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  // With 0, 1 and 2 open, the listing shows four entries including the one opendir holds, and the
  // result is 3.
  return n - 1;  // the directory's own descriptor
}

// Includes the calling thread, so a single-threaded process gives 1. Reading the folder adds no
// thread, hence no correction as in CountOpenFds.
int CountThreads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') n++;
  }
  ::closedir(d);
  return n;
}

// The mode given to open is reduced by the umask and ignored for an existing file, so fchmod sets
// it exactly at the end. Short writes are continued from where they stopped.
bool WriteFile(const std::string& path, const std::string& data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w <= 0) {
      ::close(fd);
      return false;
    }
    off += static_cast<size_t>(w);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  return ::close(fd) == 0;
}

// A file that cannot be opened reads as empty text, so callers cannot tell it from an empty file.
std::string ReadFileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// Merges by name, so a value in extra replaces the inherited one instead of appearing twice. Only
// the first "=" splits: "A=b=c" becomes name "A" and value "b=c".
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The result points into v, so v must outlive it and must not be changed while it is in use.
std::vector<char*> Ptrs(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              const std::string& input) {
  RunResult r;
  int out[2], in[2];
  // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the write
  // end of its own input, it would never see that input end.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  std::vector<std::string> args = argv;
  auto envs = BuildEnv(env);
  auto a = Ptrs(args);
  auto e = Ptrs(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicates on 0, 1 and 2 stay open across the exec. Stdout and stderr share one pipe, so
  // r.output holds both in the order written.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(in[1]);
    return r;
  }
  // Feeding input from a second thread avoids a deadlock: a child that fills its output pipe
  // before reading all its input would otherwise wait for us while we wait for it. Closing the
  // descriptor tells the child the input is complete.
  std::thread writer([fd = in[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t w = ::write(fd, input.data() + off, input.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(fd);
  });
  char buf[4096];
  // Ends when the last holder of the write end closes it, so a background process left behind by
  // the command keeps this loop waiting.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    r.output.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A death by signal follows the shell's convention: SIGKILL is 9, so the status is 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

std::unique_ptr<Child> Child::Spawn(const std::vector<std::string>& argv, const std::string& logPath,
                                    const std::map<std::string, std::string>& env) {
  // Everything that allocates is done before the fork, since the child of a threaded process may
  // not safely use the heap.
  std::vector<std::string> args = argv;
  auto envs = BuildEnv(env);
  auto a = Ptrs(args);
  auto e = Ptrs(envs);
  // Append mode keeps the text of earlier attempts when the same log is used again, as Sshd::Start
  // does.
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return nullptr;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here. The peer dies with the test
    // process, even when that is killed by a time-out.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test process died before prctl took effect, no signal would come; a changed parent id
    // reveals that case. Linux ties the signal to the thread that forked, so Spawn belongs on a
    // thread that outlives the peer.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  if (pid < 0) return nullptr;
  auto c = std::unique_ptr<Child>(new Child());
  c->pid_ = pid;
  return c;
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    // waitpid has now reaped the child and its id may be reused, so it is forgotten here and Stop
    // will not signal a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

void Child::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The condition itself reaps the child, so no further waitpid is needed when it succeeds within
  // three seconds. Otherwise SIGKILL follows, with a blocking wait.
  bool gone = WaitUntil(
      [this] {
        int st;
        return ::waitpid(pid_, &st, WNOHANG) == pid_;
      },
      std::chrono::seconds(3));
  if (!gone) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  // Makes a second Stop do nothing, which matters because the destructor calls it as well.
  pid_ = -1;
}

Child::~Child() { Stop(); }

// ssh-keygen writes the private key to dir/name and the public one beside it with ".pub". It asks
// before overwriting, so the name should be new in dir. Formats other than "pem" leave
// ssh-keygen's default in place.
std::optional<KeyPair> GenerateKey(const std::string& dir, const std::string& name, const std::string& type,
                                   const std::string& passphrase, const std::string& format) {
  KeyPair k;
  k.privatePath = dir + "/" + name;
  k.publicPath = k.privatePath + ".pub";
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", k.privatePath};
  if (type == "rsa") {
    argv.insert(argv.end(), {"-b", "2048"});
  }
  if (format == "pem") argv.insert(argv.end(), {"-m", "PEM"});
  auto r = Run(argv);
  if (r.status != 0) return std::nullopt;
  k.publicLine = ReadFileText(k.publicPath);
  return k;
}

bool EnsureUser(const std::string& name, const std::string& password) {
  if (::getpwnam(name.c_str()) == nullptr) {
    auto r = Run({"useradd", "-m", "-s", "/bin/sh", name});
    // useradd also fails when another process created the account after the first lookup, so a
    // second lookup decides.
    if (r.status != 0 && ::getpwnam(name.c_str()) == nullptr) return false;
  }
  // The password is set on each call, also for an existing account. chpasswd reads "name:password"
  // lines from its input, which keeps the password out of the process list.
  return Run({"chpasswd"}, {}, name + ":" + password + "\n").status == 0;
}

std::string TestLogin() {
  // The static runs once per process, even with several threads calling, so the choice of account
  // stays the same for the whole run. Where the account cannot be set up, the current user takes
  // its place.
  static const std::string name = [] {
    const std::string n = "tqsshkey";
    return EnsureUser(n, "Tq-key-login-1") ? n : CurrentUser();
  }();
  return name;
}

std::string CurrentUser() {
  passwd* pw = ::getpwuid(::geteuid());
  return pw != nullptr ? std::string(pw->pw_name) : std::string("root");
}

// ---- sshd

std::unique_ptr<KeyedSshd> KeyedSshd::Start(SshdOptions options) {
  auto out = std::make_unique<KeyedSshd>();
  auto k = GenerateKey(out->keys.Path(), "id_login");
  if (!k) return nullptr;
  out->key = *k;
  // options was passed by value, so adding the key leaves the caller's copy alone; keys already
  // listed there remain accepted.
  options.authorizedKeys.push_back(out->key.publicLine);
  out->sshd = Sshd::Start(options);
  if (!out->sshd) return nullptr;
  return out;
}

std::unique_ptr<Sshd> Sshd::Start(const SshdOptions& o) {
  auto s = std::unique_ptr<Sshd>(new Sshd());
  const std::string& d = s->dir_.Path();
  if (d.empty()) return nullptr;
  ::mkdir("/run/sshd", 0755);
  // Host keys are made once, ahead of the port attempts, so a retry changes only the port and the
  // configuration.
  for (const char* t : {"ed25519", "ecdsa", "rsa"}) {
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", t, "-N", "", "-f", d + "/host_" + t};
    if (std::string(t) == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    if (Run(argv).status != 0) return nullptr;
  }
  std::string keys;
  // Each key needs its own line; a missing newline would join two keys into one unusable entry.
  for (auto& k : o.authorizedKeys) keys += k + (k.ends_with("\n") ? "" : "\n");
  if (!WriteFile(d + "/authorized_keys", keys, 0644)) return nullptr;
  for (int attempt = 0; attempt < kPortAttempts; attempt++) {
    s->port_ = FreePort();
    // The sessions get a home of their own: no start-up file of the account
    // runs (one may wait on a lock), and nothing lands in the account's home.
    std::error_code homeErr;
    fs::create_directories(d + "/home", homeErr);
    // sshd keeps the first value it reads for most keywords. extraConfig comes last, so it can add
    // settings or Match blocks but generally not replace the ones written above it.
    std::ostringstream c;
    c << "ListenAddress 127.0.0.1\n"
      << "Port " << s->port_ << "\n"
      << "SetEnv HOME=" << d << "/home\n"
      << "HostKey " << d << "/host_ed25519\n"
      << "HostKey " << d << "/host_ecdsa\n"
      << "HostKey " << d << "/host_rsa\n"
      << "PidFile " << d << "/sshd.pid\n"
      << "AuthorizedKeysFile " << d << "/authorized_keys\n"
      << "StrictModes no\n"
      << "Subsystem sftp internal-sftp\n"
      << "AllowTcpForwarding " << (o.allowTcpForwarding ? "yes" : "no") << "\n"
      << "AllowAgentForwarding " << (o.allowAgentForwarding ? "yes" : "no") << "\n"
      << "AcceptEnv LANG LC_* TQ_*\n"
      << "PermitRootLogin prohibit-password\n"
      << "PasswordAuthentication " << (o.passwordAuth ? "yes" : "no") << "\n"
      << "KbdInteractiveAuthentication " << (o.pam ? "yes" : "no") << "\n"
      << "UsePAM " << (o.pam ? "yes" : "no") << "\n"
      << "PrintMotd no\n"
      << "UseDNS no\n"
      << "LogLevel " << o.logLevel << "\n"
      << o.extraConfig << "\n";
    if (!WriteFile(d + "/sshd_config", c.str(), 0644)) return nullptr;
    // sshd wants an absolute path to itself. -D keeps it in the foreground, so the child's id is
    // the listener's, and -e sends its messages to stderr and thus into sshd.log.
    s->child_ = Child::Spawn({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}, d + "/sshd.log");
    if (!s->child_) return nullptr;
    Child& child = *s->child_;
    // The log is shared by all attempts, so the port in the text ties the line to this one. With
    // port 2200 it must say "port 2200.", where the full stop rules out 22001.
    if (WaitForOwnListener(d + "/sshd.log", "Server listening on 127.0.0.1 port " + std::to_string(s->port_) + ".",
                           [&] { return child.Running(); }) &&
        WaitForPort(s->port_))
      return s;
    s->child_->Stop();
  }
  return nullptr;
}

Sshd::~Sshd() { Stop(); }
void Sshd::Stop() {
  if (child_) child_->Stop();
  // Dropping the child makes later calls harmless: another Stop does nothing and KillConnections
  // returns 0.
  child_.reset();
}

std::string Sshd::HostKeyPub(const std::string& type) const { return ReadFileText(Dir() + "/host_" + type + ".pub"); }

std::string Sshd::HostKeyFingerprint(const std::string& type) const {
  // ssh-keygen prints the key size, the fingerprint, a comment and the type. From "256 SHA256:abc
  // me (ED25519)" the second word, "SHA256:abc", is returned with its prefix.
  auto r = Run({"ssh-keygen", "-l", "-E", "sha256", "-f", Dir() + "/host_" + type + ".pub"});
  std::istringstream in(r.output);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// Finds direct children only, by reading the parent id of each process in /proc. The result is a
// snapshot: processes may start or end during the scan.
std::vector<int> ChildPids(int pid) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    int p = std::atoi(e->d_name);
    // Entries such as "self" or "meminfo" are not numbers, so atoi gives 0 and they are passed
    // over.
    if (p <= 0) continue;
    std::string stat = ReadFileText("/proc/" + std::string(e->d_name) + "/stat");
    // The command name in parentheses may itself hold spaces or brackets, so fields are counted
    // from the last one. "42 (a) b) S 7" leaves "S 7": state S, parent 7. A process that has just
    // ended gives no text and is skipped.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream in(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    in >> state >> ppid;
    if (ppid == pid) out.push_back(p);
  }
  ::closedir(d);
  return out;
}

int Sshd::KillConnections() {
  if (!child_) return 0;
  // Each connection is a small tree (monitor, session child, shell): take
  // the whole tree, leaves last seen first.
  std::vector<int> all, todo = ChildPids(child_->Pid());
  // The walk finishes before any kill, because a dead parent's children get a new parent and could
  // no longer be found. The listener itself is not in the list, so new connections still work.
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    all.push_back(p);
    for (int k : ChildPids(p)) todo.push_back(k);
  }
  for (int p : all) ::kill(p, SIGKILL);
  // Counts processes found, not connections; one connection usually adds several.
  return static_cast<int>(all.size());
}

std::string Sshd::Log() const { return ReadFileText(Dir() + "/sshd.log"); }

// ---- agent

std::unique_ptr<Agent> Agent::Start() {
  auto a = std::unique_ptr<Agent>(new Agent());
  a->socket_ = a->dir_ / "agent.sock";
  a->child_ = Child::Spawn({"ssh-agent", "-D", "-a", a->socket_}, a->dir_ / "agent.log");
  if (!a->child_) return nullptr;
  // The socket file exists from its bind on; the agent answers only once it
  // listens, so wait for a connect that succeeds.
  auto answers = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf cuts a path that is too long for sun_path and still ends it with a null.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", a->socket_.c_str());
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  };
  // On a time-out the Agent is destroyed on return, which also stops the child.
  if (!WaitUntil(answers, kDeadline)) return nullptr;
  return a;
}

Agent::~Agent() {
  if (child_) child_->Stop();
}

bool Agent::Add(const std::string& privateKeyPath) {
  // ssh-add finds the agent through this variable; BuildEnv lets it override an agent inherited
  // from the user's session.
  return Run({"ssh-add", privateKeyPath}, {{"SSH_AUTH_SOCK", socket_}}).status == 0;
}

// ---- proxies

std::unique_ptr<SocksProxy> SocksProxy::Start(const Sshd& via, const KeyPair& key) {
  auto p = std::unique_ptr<SocksProxy>(new SocksProxy());
  for (int attempt = 0; attempt < kPortAttempts; attempt++) {
    p->port_ = FreePort();
    // A log per attempt keeps an earlier listening message from being taken for this one.
    std::string log = p->dir_ / ("ssh" + std::to_string(attempt) + ".log");
    // -v makes ssh log its listener, which the wait below looks for. ExitOnForwardFailure turns a
    // lost port into an exit, so the wait ends early and the next port is tried. BatchMode
    // prevents prompts, and -F /dev/null keeps the user's own settings out. The key must be
    // accepted by via for the current user.
    p->child_ = Child::Spawn({"ssh", "-v", "-N", "-D", "127.0.0.1:" + std::to_string(p->port_), "-p",
                              std::to_string(via.Port()), "-i", key.privatePath, "-o", "StrictHostKeyChecking=no",
                              "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                              "ExitOnForwardFailure=yes", "-F", "/dev/null", CurrentUser() + "@127.0.0.1"},
                             log);
    if (!p->child_) return nullptr;
    Child& child = *p->child_;
    if (WaitForOwnListener(log, "listening on 127.0.0.1 port " + std::to_string(p->port_) + ".",
                           [&] { return child.Running(); }) &&
        WaitForPort(p->port_))
      return p;
    p->child_->Stop();
  }
  return nullptr;
}

std::unique_ptr<HttpProxy> HttpProxy::Start(const std::vector<int>& connectPorts, const std::string& user,
                                            const std::string& password) {
  auto p = std::unique_ptr<HttpProxy>(new HttpProxy());
  for (int attempt = 0; attempt < kPortAttempts; attempt++) {
  p->port_ = FreePort();
  std::ostringstream c;
  c << "User nobody\nGroup nogroup\nListen 127.0.0.1\nPort " << p->port_ << "\nAllow 127.0.0.1\n"
    << "Timeout 60\nMaxClients 50\n";
  // With no ConnectPort line tinyproxy allows CONNECT to any port, so an empty list means no
  // restriction.
  for (int port : connectPorts) c << "ConnectPort " << port << "\n";
  if (!user.empty()) c << "BasicAuth " << user << " " << password << "\n";
  std::string log = p->dir_ / ("tinyproxy" + std::to_string(attempt) + ".log");
  // Created in advance and writable by everyone, because tinyproxy logs as nobody once it has
  // dropped its rights. The chmod is repeated outside WriteFile on the same path.
  WriteFile(log, "", 0666);
  ::chmod(log.c_str(), 0666);
  c << "LogFile \"" << log << "\"\n";
  std::string conf = p->dir_ / "tinyproxy.conf";
  WriteFile(conf, c.str(), 0644);
  p->child_ = Child::Spawn({"tinyproxy", "-d", "-c", conf}, p->dir_ / "stdout.log");
  if (!p->child_) return nullptr;
  Child& child = *p->child_;
  // This message names no port, so the separate log per attempt is what ties it to the current
  // process. The connection test then confirms the chosen port answers.
  if (WaitForOwnListener(log, "listening on fd [", [&] { return child.Running(); }) && WaitForPort(p->port_))
    return p;
  p->child_->Stop();
  }
  return nullptr;
}

}  // namespace tq::testsupport
