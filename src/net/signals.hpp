#pragma once

namespace tq::net {

// Ignores SIGPIPE for the whole process, once: a write to a peer that went
// away is then an EPIPE error, never the end of the process. Every client
// calls it before its first socket; the program calls it at start-up.
// Children started with exec inherit the ignored disposition, so whoever
// forks a program resets SIGPIPE to SIG_DFL in the child.
void IgnoreSIGPIPE();

}  // namespace tq::net
