#pragma once
// Real SSH peers for tests: an OpenSSH sshd on a free loopback port with its
// own host keys, config and authorized_keys in a temporary folder, an
// ssh-agent, a SOCKS5 proxy (`ssh -N -D`), tinyproxy for HTTP CONNECT, and
// small helpers (temporary folders, free ports, key generation, child
// processes stopped by pid, open-descriptor counts).
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/net.hpp"
#include "support/deadline.hpp"

namespace tq::testsupport {

// A temporary folder removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Number of descriptors this process has open.
int CountOpenFds();
// Number of threads of this process.
int CountThreads();
// Polls `cond` until it holds or the deadline passes.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Writes a file (mode 0600) and returns false on failure.
bool WriteFile(const std::string& path, const std::string& data, int mode = 0600);
std::string ReadFileText(const std::string& path);

// Runs a program to its end; returns its exit status (-1 when it could not
// start) and what it printed on stdout and stderr.
struct RunResult {
  int status = -1;
  std::string output;
};
RunResult Run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              const std::string& input = "");

// A child process started in the background and killed (SIGTERM, then
// SIGKILL) and reaped by its pid when destroyed.
class Child {
 public:
  static std::unique_ptr<Child> Spawn(const std::vector<std::string>& argv, const std::string& logPath,
                                      const std::map<std::string, std::string>& env = {});
  ~Child();
  int Pid() const { return pid_; }
  void Stop();
  bool Running();

 private:
  int pid_ = -1;
};

// An ssh-keygen key pair.
struct KeyPair {
  std::string privatePath;
  std::string publicPath;
  std::string publicLine;  // the .pub file's text
};
// type: "ed25519", "ecdsa", "rsa"; format "openssh" or "pem".
std::optional<KeyPair> GenerateKey(const std::string& dir, const std::string& name, const std::string& type = "ed25519",
                                   const std::string& passphrase = "", const std::string& format = "openssh");

// Makes (once) a local account with a password for password logins.
bool EnsureUser(const std::string& name, const std::string& password);

struct SshdOptions {
  // Lines appended to authorized_keys.
  std::vector<std::string> authorizedKeys;
  bool passwordAuth = false;   // PasswordAuthentication yes (UsePAM no)
  bool pam = false;            // UsePAM yes, keyboard-interactive through the system's PAM stack
  bool allowAgentForwarding = true;
  bool allowTcpForwarding = true;
  std::string extraConfig;     // appended to sshd_config
  std::string logLevel = "VERBOSE";  // DEBUG1 logs each global request (keepalives)
};

class Sshd {
 public:
  static std::unique_ptr<Sshd> Start(const SshdOptions& options = {});
  ~Sshd();
  int Port() const { return port_; }
  const std::string& Dir() const { return dir_.Path(); }
  // The host public key line of a type ("ed25519", "ecdsa", "rsa").
  std::string HostKeyPub(const std::string& type) const;
  // The host key's "SHA256:..." fingerprint as ssh-keygen prints it.
  std::string HostKeyFingerprint(const std::string& type) const;
  std::string Log() const;
  // Kills (by pid) the per-connection processes of this sshd, dropping every
  // open connection the way a crashed server would.
  int KillConnections();
  void Stop();

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// An sshd that lets in one fresh ed25519 key, for suites that log in with it.
struct KeyedSshd {
  TempDir keys;
  KeyPair key;
  std::unique_ptr<Sshd> sshd;
  // Null when the key or the server could not be made. The key's line is
  // added to options.authorizedKeys.
  static std::unique_ptr<KeyedSshd> Start(SshdOptions options = {});
};

// ssh-agent on a socket in a temporary folder.
class Agent {
 public:
  static std::unique_ptr<Agent> Start();
  ~Agent();
  const std::string& Socket() const { return socket_; }
  bool Add(const std::string& privateKeyPath);

 private:
  TempDir dir_;
  std::string socket_;
  std::unique_ptr<Child> child_;
};

// `ssh -N -D` through an sshd: a SOCKS5 proxy without authentication.
class SocksProxy {
 public:
  // Logs into `via` as root with `key`.
  static std::unique_ptr<SocksProxy> Start(const Sshd& via, const KeyPair& key);
  int Port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// tinyproxy allowing CONNECT to the given ports; Basic auth when user is set.
class HttpProxy {
 public:
  static std::unique_ptr<HttpProxy> Start(const std::vector<int>& connectPorts, const std::string& user = "",
                                          const std::string& password = "");
  int Port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// Pids of the direct children of a process.
std::vector<int> ChildPids(int pid);

// The user the tests run as.
std::string CurrentUser();
// A local account (made once, with /bin/sh and no profile of its own) that
// the tests log into, so the machine's own login scripts for root never
// slow a session down.
std::string TestLogin();

}  // namespace tq::testsupport
