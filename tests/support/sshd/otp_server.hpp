#pragma once
// A small SSH server (libssh) that asks exactly the keyboard-interactive
// prompts a test gives, so one-time-code answers can be checked. After a
// login it serves session channels: env, pty-req and shell/exec requests
// are accepted, an exec request answers "otp-ok\n" and exit status 0.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/sshd/sshd.hpp"

namespace tq::testsupport {

class OtpServer {
 public:
  using Check = std::function<bool(const std::vector<std::string>& answers)>;
  static std::unique_ptr<OtpServer> Start(std::vector<std::string> prompts, Check check);
  ~OtpServer();
  int Port() const { return port_; }
  // Every answer list received, in order.
  std::vector<std::vector<std::string>> Answers();

 private:
  void Serve();
  void Handle(void* session);
  TempDir dir_;
  int port_ = 0;
  std::vector<std::string> prompts_;
  Check check_;
  void* bind_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> answers_;
};

}  // namespace tq::testsupport
