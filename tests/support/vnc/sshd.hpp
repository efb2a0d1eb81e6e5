#pragma once
// A real OpenSSH sshd on a free loopback port with its own host key and one
// authorised client key, for carrying the VNC relay's tunnel in tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/streampeer/child.hpp"
#include "support/streampeer/script_server.hpp"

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
    char tmpl[] = "/tmp/tq-tunnel-sshd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    ::mkdir("/run/sshd", 0755);  // sshd insists on it
    if (!Keygen(dir_ + "/host_key") || !Keygen(ClientKey())) return false;
    if (std::system(("cp '" + ClientKey() + ".pub' '" + dir_ + "/authorized_keys'").c_str()) != 0) return false;
    port_ = FreePort();
    {
      std::ofstream f(dir_ + "/sshd_config");
      f << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey " << dir_ << "/host_key\nPidFile " << dir_
        << "/sshd.pid\nAuthorizedKeysFile " << dir_
        << "/authorized_keys\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n";
    }
    if (!child_.Start({kSSHD, "-D", "-e", "-f", dir_ + "/sshd_config"}, dir_ + "/sshd.log")) return false;
    return WaitForPort(port_, std::chrono::seconds(10));
  }

  int Port() const { return port_; }
  std::string ClientKey() const { return dir_ + "/client_key"; }
  const std::string& Dir() const { return dir_; }

  ~TunnelSSHServer() {
    child_.Stop();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

 private:
  static bool Keygen(const std::string& path) {
    std::string cmd = std::string(kKeygen) + " -q -t ed25519 -N '' -f '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  Child child_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace tq::testsupport
