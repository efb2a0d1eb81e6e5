#pragma once
// Read-ahead under libssh: libssh reads its socket 4 KiB per recv, each after
// a poll, which on a fast link is two system calls per 4 KiB and a fifth of
// the I/O thread. A registered socket is read up to kReadAhead bytes per
// system call instead, and libssh's small reads and polls are served from
// what is held while it holds bytes.
//
// Done by defining recv, poll, send and close in the program. Each passes
// straight through for a descriptor that is not registered; close drops the
// held bytes and the registration, so a reused descriptor number starts clean.
// Threads: a registered socket is read and polled by one thread at a time
// (its libssh session's owner); close is async-signal-safe (no allocation).
// Bounds: kReadAhead per registered socket, descriptors below kReadAheadFds.
#include <cstddef>

namespace tq::sshclient::readahead {

constexpr size_t kReadAhead = 256 * 1024;
constexpr int kReadAheadFds = 4096;

// False where fd is out of range or no memory was had; the socket then stays
// unbuffered, which is slower but the same.
bool Register(int fd);
// Bytes held for fd and not yet read.
size_t Held(int fd);

}  // namespace tq::sshclient::readahead
