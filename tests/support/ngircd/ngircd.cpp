/*
 * Runs real servers as child processes on loopback, an ngircd or an openssl s_server, with
 * short-lived certificates made by the openssl command. Each start picks a port, forks the program
 * with its output tied to a pipe, and succeeds once that output says the server is listening.
 * Process id, pipe and folder go into the object as they are created, so the destructor cleans up
 * after a failed start too. For ngircd a thread keeps reading the pipe into a log guarded by a
 * mutex, and that log decides whether another port must be tried.
 */
#include "support/ngircd/ngircd.hpp"

#include "support/deadline.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/format.hpp"

namespace tq::testsupport {

// Binding to port 0 makes the kernel choose a free port, and getsockname reads back which one. The
// socket is closed before returning, so nothing reserves the port. A result of 0 means no port was
// found.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

Status RunProgram(const std::vector<std::string>& argv, const std::string& log) {
  // The pointers borrow from the strings in argv, which outlive the exec; the null entry ends the
  // list for execvp.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return Failf("open %s failed", log);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    return Fail("fork failed");
  }
  // The dup2 copies do not carry close-on-exec, so the log stays open as stdout and stderr in the
  // new program. If the exec fails, _exit ends the child without running the test process's exit
  // handlers.
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program that could not be executed (127), one that returned non-zero and one killed by a
  // signal are all reported the same way.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Failf("%s failed; see %s", argv[0], log);
  return Ok();
}

namespace {

Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  // Closing flushes the buffer, so the check below also catches a write that fails only at the
  // end.
  f.close();
  if (!f) return Failf("writing %s failed", path);
  return Ok();
}

// Self-signed root whose common name is also its file name. -nodes leaves the key unencrypted, so
// openssl never stops to ask for a passphrase.
Status MakeCA(const std::string& dir, const std::string& name, const std::string& log) {
  return RunProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".crt", "-days", "2", "-subj",
                     "/CN=" + name},
                    log);
}

// Works in three steps that depend on each other: a key with a signing request, an extension file,
// then the signature by the CA named in ca, whose files must already be in dir.
Status MakeServerCert(const std::string& dir, const std::string& ca, const std::string& name, const std::string& log) {
  const std::string base = dir + "/" + name;
  if (auto st = RunProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                            "-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=localhost"},
                           log);
      !st) {
    return st;
  }
  // The names clients check are supplied at signing time, because the request itself carries only
  // the common name.
  if (auto st = WriteText(dir + "/ext.cnf",
                          "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                          "extendedKeyUsage=serverAuth\n");
      !st) {
    return st;
  }
  if (auto st = RunProgram({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + ca + ".crt", "-CAkey",
                            dir + "/" + ca + ".key", "-CAcreateserial", "-out", base + ".crt", "-days", "2",
                            "-extfile", dir + "/ext.cnf"},
                           log);
      !st) {
    return st;
  }
  // ngircd reads its key after dropping to nobody.
  ::chmod((base + ".key").c_str(), 0644);
  return Ok();
}

// Reads a child's output until `marker` shows up (true) or the deadline or
// the end of the output comes first.
bool WaitOutput(int fd, const std::string& marker, std::string& seen, std::chrono::milliseconds timeout) {
  // The end time is fixed once, so a child that keeps printing without the marker cannot stretch
  // the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The search covers all text so far, so a marker split over two reads, such as "ACC" then "EPT",
  // is still found.
  while (seen.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status MakeTestPKI(const std::string& dir) {
  const std::string log = dir + "/openssl.log";
  // Both roots come first, since each server certificate below is signed with one of their keys.
  if (auto st = MakeCA(dir, "ca", log); !st) return st;
  if (auto st = MakeCA(dir, "otherca", log); !st) return st;
  if (auto st = MakeServerCert(dir, "ca", "server", log); !st) return st;
  return MakeServerCert(dir, "otherca", "otherserver", log);
}

Result<std::unique_ptr<TLSServer>> TLSServer::Start(const TLSServerOptions& opts) {
  std::unique_ptr<TLSServer> s(new TLSServer());
  s->port_ = FreeLoopbackPort();
  std::vector<std::string> argv = {"openssl", "s_server", "-accept", Sprintf("127.0.0.1:%d", s->port_), "-www",
                                   "-cert", opts.CertFile, "-key", opts.KeyFile};
  if (opts.OnlyTLS11) {
    // OpenSSL's stricter security levels rule out TLS 1.1, so the level is lowered along with
    // choosing the protocol.
    for (const char* a : {"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"}) argv.push_back(a);
  }
  if (!opts.SNIName.empty()) {
    for (const std::string& a : {std::string("-servername"), opts.SNIName, std::string("-cert2"), opts.SNICertFile,
                                 std::string("-key2"), opts.SNIKeyFile}) {
      argv.push_back(a);
    }
  }
  // Taken only after the last push_back: growing argv may move its strings and leave these
  // pointers dangling.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // Stored before the wait, so if the marker never comes the destructor still stops the child and
  // closes the pipe.
  s->pid_ = pid;
  s->outFd_ = pipeFds[0];
  std::string seen;
  if (!WaitOutput(s->outFd_, "ACCEPT", seen, kDeadline)) return Failf("openssl s_server did not start: %s", seen);
  return s;
}

TLSServer::~TLSServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
}

std::string Ngircd::Log() const {
  // The drain thread may be appending, so callers get a copy made under the lock.
  std::lock_guard lock(mu_);
  return log_;
}

namespace {
// Serves as both the start of the error text and the sign that a retry makes sense; StartOnce must
// keep it at the front of its message.
constexpr const char* kNotOurPort = "ngircd did not listen on its port";
}  // namespace

Result<std::unique_ptr<Ngircd>> Ngircd::Start(const NgircdOptions& opts) {
  // The port comes from FreeLoopbackPort and may be taken before ngircd binds
  // it; ngircd then runs without it, so its own log decides.
  for (int attempt = 0;; attempt++) {
    auto s = StartOnce(opts);
    // Only a lost port is retried. With kPortAttempts at 8, attempt 7 returns its result whatever
    // it is.
    if (s || attempt + 1 >= kPortAttempts || !s.error().Text().starts_with(kNotOurPort)) return s;
  }
}

Result<std::unique_ptr<Ngircd>> Ngircd::StartOnce(const NgircdOptions& opts) {
  std::unique_ptr<Ngircd> s(new Ngircd());
  // mkdtemp replaces the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/tq-ngircd-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail("mkdtemp failed");
  s->dir_ = tmpl;
  // ngircd drops to nobody; it must still reach its folder.
  ::chmod(s->dir_.c_str(), 0755);
  std::filesystem::create_directories(s->dir_ + "/conf.d");
  s->port_ = FreeLoopbackPort();

  std::string conf = Sprintf(
      "[Global]\nName = irc.test.local\nInfo = test server\nAdminInfo1 = tests\nAdminInfo2 = tests\n"
      "AdminEMail = tests@localhost\nListen = 127.0.0.1\nPorts = %d\nServerUID = nobody\nServerGID = nogroup\n",
      s->port_);
  // Has to be added before the [Limits] header, while [Global] is still the open section.
  if (!opts.Password.empty()) conf += "Password = " + opts.Password + "\n";
  conf += "[Limits]\nMaxConnectionsIP = 0\nMaxNickLength = 30\nPingTimeout = 120\n";
  conf += "[Options]\nPAM = no\nDNS = no\nIdent = no\nIncludeDir = " + s->dir_ + "/conf.d\n";
  if (opts.TLS) {
    if (auto st = MakeTestPKI(s->dir_); !st) return Fail(st.error());
    s->caFile_ = s->dir_ + "/ca.crt";
    s->otherCA_ = s->dir_ + "/otherca.crt";
    s->tlsPort_ = FreeLoopbackPort();
    conf += Sprintf("[SSL]\nCertFile = %s/server.crt\nKeyFile = %s/server.key\nPorts = %d\n", s->dir_, s->dir_,
                    s->tlsPort_);
  }
  const std::string confPath = s->dir_ + "/ngircd.conf";
  if (auto st = WriteText(confPath, conf); !st) return Fail(st.error());

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::execlp("ngircd", "ngircd", "-n", "-f", confPath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  s->pid_ = pid;
  s->outFd_ = pipeFds[0];
  Ngircd* raw = s.get();
  // Runs until the pipe ends, long after start-up, so ngircd cannot block on a full pipe. The
  // blocking read happens outside the lock, which keeps Log() usable meanwhile.
  s->drain_ = std::thread([raw] {
    char buf[4096];
    while (true) {
      ssize_t n = ::read(raw->outFd_, buf, sizeof buf);
      std::lock_guard lock(raw->mu_);
      if (n <= 0) {
        raw->eof_ = true;
        raw->cv_.notify_all();
        return;
      }
      raw->log_.append(buf, static_cast<size_t>(n));
      raw->cv_.notify_all();
    }
  });
  std::unique_lock lock(s->mu_);
  // End of output also wakes the wait, so a crash is reported at once. With TLS the ready line is
  // not enough: the TLS port must be logged too.
  bool ready = s->cv_.wait_for(lock, kDeadline, [&] {
    if (s->eof_) return true;
    if (s->log_.find(") ready.") == std::string::npos) return false;
    return !opts.TLS || s->log_.find(Sprintf("]:%d ", s->tlsPort_)) != std::string::npos;
  });
  if (!ready || s->eof_) {
    // Copied while the lock is held. The destructor then joins the drain thread, which needs the
    // same mutex to finish.
    std::string log = s->log_;
    lock.unlock();
    return Failf("ngircd did not start: %s", log);
  }
  // The bracket, colon and trailing space pin the whole number: port 4000 gives "]:4000 ", which
  // does not match "]:40001 ".
  bool ours = s->log_.find(Sprintf("]:%d ", s->port_)) != std::string::npos;
  if (!ours) {
    std::string log = s->log_;
    lock.unlock();
    return Failf("%s: %s", kNotOurPort, log);  // the destructor stops it
  }
  return s;
}

// The order matters: ending the process closes the pipe's write end, which lets the drain thread
// see the end and be joined. Only then is the descriptor it reads closed, and the folder goes
// last.
Ngircd::~Ngircd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (drain_.joinable()) drain_.join();
  if (outFd_ >= 0) ::close(outFd_);
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

}  // namespace tq::testsupport
