// Running ssh-keygen on a pseudo-terminal (shared with the tests).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tq::service {

struct KeygenOutcome {
  bool timedOut = false;
  bool exitedOK = false;
  std::string startError;  // the child could not be made
  std::string stderrText;  // what the program wrote to its standard error
};

// Runs program with args on a new pseudo-terminal, answering each of its
// (at most two) passphrase prompts with `passphrase` and a newline; its
// standard error goes to a pipe and is collected. Stopped with SIGKILL and
// reaped when `limit` passes. `started`, when set, sees the child's pid.
KeygenOutcome RunKeygenOnPty(const std::string& program, const std::vector<std::string>& args,
                             const std::string& passphrase, std::chrono::milliseconds limit,
                             const std::function<void(pid_t)>& started);

}  // namespace tq::service
