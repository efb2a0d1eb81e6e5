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

namespace tq::testsupport {

struct NgircdOptions {
  std::string Password;  // empty: no server password
  bool TLS = false;
};

class Ngircd {
 public:
  static Result<std::unique_ptr<Ngircd>> Start(const NgircdOptions& opts);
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

// Runs a program to completion; its output goes to `log`.
Status RunProgram(const std::vector<std::string>& argv, const std::string& log);

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace tq::testsupport
