#pragma once
// A real telnet server for tests: inetutils telnetd launched per connection by
// socat on a free loopback port, running an interactive /bin/sh from a
// temporary folder.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "support/deadline.hpp"
#include "support/streampeer/child.hpp"
#include "support/streampeer/script_server.hpp"

namespace tq::testsupport {

class TelnetServer {
 public:
  static constexpr const char* kTelnetd = "/usr/sbin/telnetd";
  static constexpr const char* kSocat = "/usr/bin/socat";

  // Empty when both programs are there; else why the server cannot run.
  static std::string Missing() {
    if (::access(kTelnetd, X_OK) != 0) return std::string(kTelnetd) + " not installed (inetutils-telnetd)";
    if (::access(kSocat, X_OK) != 0) return std::string(kSocat) + " not installed (socat)";
    return {};
  }

  bool Start() {
    char tmpl[] = "/tmp/tq-telnetd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    std::string shell = dir_ + "/shell.sh";
    {
      std::ofstream f(shell);
      f << "#!/bin/sh\nHOME=" << dir_ << "\nPS1='tq$ '\nexport HOME PS1\nexec /bin/sh -i\n";
    }
    ::chmod(shell.c_str(), 0700);
    std::string exec = "EXEC:" + std::string(kTelnetd) + " -h -E " + shell + ",nofork";
    // socat says which port it listens on; another's listener there is not ours.
    for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
      port_ = FreePort();
      std::string listen = "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork";
      std::string log = dir_ + "/socat" + std::to_string(attempt) + ".log";
      if (!child_.Start({kSocat, "-d", "-d", listen, exec}, log)) return false;
      if (WaitForOwnListener(log, "listening on AF=2 127.0.0.1:" + std::to_string(port_) + "\n",
                             [&] { return child_.Running(); }) &&
          WaitForPort(port_, kDeadline))
        return true;
      child_.Stop();
    }
    return false;
  }

  int Port() const { return port_; }
  const std::string& Dir() const { return dir_; }

  ~TelnetServer() {
    child_.Stop();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

 private:
  PeerProcess child_;
  std::string dir_;
  int port_ = 0;
};

}  // namespace tq::testsupport
