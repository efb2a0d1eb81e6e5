#pragma once
// The sshd that carries the VNC relay's tunnel in tests: the shared sshd
// peer with one authorised client key.
#include <unistd.h>

#include <memory>
#include <string>

#include "support/sshd/sshd.hpp"

namespace tq::testsupport {

class TunnelSSHServer {
 public:
  static constexpr const char* kSSHD = "/usr/sbin/sshd";
  static constexpr const char* kSSH = "/usr/bin/ssh";
  static constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

  static std::string Missing() {
    for (const char* p : {kSSHD, kSSH, kKeygen})
      if (::access(p, X_OK) != 0) return std::string(p) + " not installed (openssh-server, openssh-client)";
    return {};
  }

  bool Start() {
    auto key = GenerateKey(keys_.Path(), "client_key");
    if (!key) return false;
    key_ = key->privatePath;
    SshdOptions o;
    o.authorizedKeys = {key->publicLine};
    sshd_ = Sshd::Start(o);
    return sshd_ != nullptr;
  }

  int Port() const { return sshd_->Port(); }
  std::string ClientKey() const { return key_; }
  const std::string& Dir() const { return sshd_->Dir(); }

 private:
  TempDir keys_;
  std::string key_;
  std::unique_ptr<Sshd> sshd_;
};

}  // namespace tq::testsupport
