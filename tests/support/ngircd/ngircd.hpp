#pragma once
// Starts a real ngircd on loopback in a temporary folder for one test, with
// an optional server password and an optional TLS port whose certificate is
// issued by a test CA made at start-up. Stopped by its pid when destroyed.
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "support/net.hpp"

namespace tq::testsupport {

struct NgircdOptions {
  std::string Password;  // empty: no server password
  bool TLS = false;
};

class Ngircd {
 public:
  static Result<std::unique_ptr<Ngircd>> Start(const NgircdOptions& opts);
  static Result<std::unique_ptr<Ngircd>> StartOnce(const NgircdOptions& opts);
  ~Ngircd();

  int Port() const { return port_; }
  int TLSPort() const { return tlsPort_; }
  const std::string& CAFile() const { return caFile_; }       // trusted root of the TLS port
  const std::string& OtherCAFile() const { return otherCA_; }  // a CA that did not issue it
  const std::string& Dir() const { return dir_; }
  std::string Log() const;

 private:
  Ngircd() = default;
  std::string dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  std::string caFile_;
  std::string otherCA_;
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::thread drain_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string log_;
  bool eof_ = false;
};

// Test certificates in dir: ca.crt and otherca.crt (two unrelated roots),
// server.crt/.key issued by ca and otherserver.crt/.key issued by otherca,
// both for DNS:localhost and IP:127.0.0.1.
Status MakeTestPKI(const std::string& dir);

// `openssl s_server` on loopback for TLS cases ngircd cannot be set up for
// (an old protocol version only, a certificate chosen by SNI).
struct TLSServerOptions {
  std::string CertFile, KeyFile;
  bool OnlyTLS11 = false;
  std::string SNIName;  // when set, this name gets SNICertFile/SNIKeyFile
  std::string SNICertFile, SNIKeyFile;
};

class TLSServer {
 public:
  static Result<std::unique_ptr<TLSServer>> Start(const TLSServerOptions& opts);
  ~TLSServer();
  int Port() const { return port_; }

 private:
  TLSServer() = default;
  int port_ = 0;
  pid_t pid_ = -1;
  int outFd_ = -1;
};

// Runs a program to completion; its output goes to `log`.
Status RunProgram(const std::vector<std::string>& argv, const std::string& log);

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace tq::testsupport
