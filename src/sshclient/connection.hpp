#pragma once
// The owner of one SSH connection.
//
// libssh sessions are not thread-safe, so every libssh call on a session and
// its channels runs on one I/O thread that the Connection starts. Other
// threads talk to it through this API: each call queues a step for the I/O
// thread and, when it has a result, waits for it with a deadline. Nothing
// here blocks the I/O thread, so a slow reader of one channel never stalls
// the others.
//
// Memory per channel is bounded:
//   - receiving: while its reader keeps up, an open channel grants the server
//     a window of kReceiveWindow bytes (widened again each time kWindowStep
//     bytes were consumed), so a long round trip stays full; libssh holds at
//     most that window unread (plus its own top-up of 1,280,000 bytes when
//     the window runs low). Ours buffers kChannelBufferCap per stream (a
//     bridge 256 KiB) and may exceed it by one read of what libssh holds;
//     when the buffer is full reading stops and the window is left to close.
//     The buffer is a ring libssh copies into directly; it starts at 64 KiB
//     and doubles only while the reader lags.
//   - sending: Write queues at most kWriteQueueCap bytes ahead of libssh and
//     waits while that much is queued; libssh then holds at most the
//     server's window.
//   - the socket: read ahead of libssh up to readahead::kReadAhead bytes per
//     connection (readahead.hpp), so libssh's 4 KiB reads cost no system call.
//
// Life of a connection: the handshake and authentication run on the caller's
// thread over a blocking session (see handshake.hpp); `Connection::Start`
// then takes the session over and switches it to non-blocking mode. From
// then on only the I/O thread touches it. `Close` (or the peer going away)
// ends every channel, disconnects and joins the thread.
//
// Rules for users of `Run`, `Post` and `AddPoller` (the libssh escape hatch,
// e.g. for libssh's own SFTP API):
//   - the function runs on the I/O thread with the session in non-blocking
//     mode; it must not wait (use the SSH_AGAIN style and come back from a
//     poller on a later turn), and must not call the synchronous methods of
//     this Connection or of a Channel (they fail with "called from the
//     connection thread" instead of deadlocking);
//   - channels it creates itself are its own to read and free; the
//     Connection only services channels that it opened (Channel objects).
//
// Typical uses:
//   - local forward: accept a socket, OpenDirectTCPIP(dest), Bridge(socket);
//   - remote forward: SetForwardedChannelHandler, ListenForward; in the
//     handler dial the local target and Bridge the channel to it;
//   - SFTP with many requests in flight: OpenSession, RequestSubsystem
//     ("sftp"), then write requests and read replies on the Channel from
//     threads of your own (the connection keeps the shell flowing meanwhile);
//     or libssh's sftp_* calls in non-blocking style through AddPoller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <libssh/libssh.h>

#include "core/error.hpp"

namespace tq::sshclient {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// Default bound for a round trip to the server (channel open, requests,
// keepalive reply) when the caller gives none.
inline constexpr Duration kDefaultReplyTimeout{30000};
// Bytes buffered per channel stream before the reader must catch up.
inline constexpr size_t kChannelBufferCap = 1 << 20;
// Receive window granted per open channel, and the bytes consumed before it
// is widened back to the full size. libssh's own window (1,280,000 bytes,
// topped up only at half) carries about 550 KB per round trip.
inline constexpr uint32_t kReceiveWindow = 4u << 20;
inline constexpr uint32_t kWindowStep = 2u << 20;
// The widest window a channel may ask for (Channel::SetReceiveWindow); such
// a channel is widened again each time kWindowStep bytes were consumed.
inline constexpr uint32_t kMaxReceiveWindow = 32u << 20;
// Bytes a writer may queue ahead of the I/O thread before Write waits.
inline constexpr size_t kWriteQueueCap = 1 << 20;

enum class Stream { Stdout = 0, Stderr = 1 };

class Connection;
struct ChannelState;

// A channel opened through a Connection. Every method may be called from any
// thread except the connection's I/O thread. Reads and writes of different
// threads may run at once; two concurrent writes are written one after the
// other, each whole.
class Channel {
 public:
  ~Channel();  // closes the channel
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Session-channel requests; each waits for the server's answer (bounded by
  // `timeout`). A refusal reads "<what> request refused".
  Status RequestEnv(const std::string& name, const std::string& value, Duration timeout = kDefaultReplyTimeout);
  Status RequestPTY(const std::string& term, int cols, int rows, Duration timeout = kDefaultReplyTimeout);
  Status RequestShell(Duration timeout = kDefaultReplyTimeout);
  Status RequestExec(const std::string& command, Duration timeout = kDefaultReplyTimeout);
  Status RequestSubsystem(const std::string& name, Duration timeout = kDefaultReplyTimeout);
  Status RequestAgentForwarding(Duration timeout = kDefaultReplyTimeout);
  // "window-change"; no reply is asked for.
  Status WindowChange(int cols, int rows);
  // The receive window granted from now on, clamped to kReceiveWindow ..
  // kMaxReceiveWindow (0: the default), for a reader that keeps that much
  // asked for (SFTP with many transfers). A wider one is granted with the
  // next widening, which a channel still being opened never gets; a narrower
  // one lets the window close down to it. Does not wait.
  void SetReceiveWindow(size_t bytes);

  // Reads what the stream has, waiting until there is something, the stream
  // ends (0) or the deadline passes (error "read timed out"). No deadline
  // means wait until data or the end. With `batch` > 1 the reader is woken
  // once that many bytes wait, or as soon as the stream pauses (the I/O
  // thread made a pass that brought it nothing; while other channels keep
  // the connection busy, at most 1 ms after its last bytes), so a flowing
  // stream costs fewer wake-ups and a quiet one little delay beyond its burst.
  Result<size_t> Read(std::span<uint8_t> out, Stream stream = Stream::Stdout,
                      std::optional<Duration> timeout = std::nullopt, size_t batch = 1);
  // The same, into a buffer of its own sized to what was there (at most
  // `max`, empty at the end): the bytes are copied once, to where they stay.
  Result<std::vector<uint8_t>> ReadChunk(size_t max, Stream stream = Stream::Stdout,
                                         std::optional<Duration> timeout = std::nullopt, size_t batch = 1);
  // Queues every byte for the I/O thread, waiting only while
  // kWriteQueueCap bytes are queued (so also while the peer's window is
  // closed). A channel that fails after the bytes were queued reports it on
  // the next Write; SendEOF and Close come after what was queued.
  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Sends EOF after everything written so far.
  Status SendEOF();
  // Closes the channel; readers see the end. Harmless when repeated.
  void Close();

  // Hands the channel to the I/O thread to relay with `fd` (a socket or a
  // pipe end the channel now owns and closes): bytes from the channel go to
  // the fd and bytes from the fd into the channel, until either side ends.
  // Read and Write must not be used afterwards. `onDone` (may be empty) runs
  // once, on the connection's callback thread, when the relay has ended.
  Status Bridge(int fd, std::function<void()> onDone = {});

  // True once the peer sent EOF or close on the channel and every buffered
  // byte of both streams was read.
  bool AtEnd() const;
  // The exit status the peer reported, if any.
  std::optional<int> ExitStatus() const;
  // Waits until the peer closed the channel (or the connection ended).
  bool WaitClosed(Duration timeout) const;
  // Waits for the exit status until the peer closed the channel (or the
  // connection ended) or the deadline passed.
  std::optional<int> WaitExitStatus(Duration timeout) const;

  Connection& Owner() const { return *conn_; }

 private:
  friend class Connection;
  Channel(std::shared_ptr<Connection> conn, std::shared_ptr<ChannelState> st);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<ChannelState> st_;
};

// Where a server-opened "forwarded-tcpip" channel was aimed.
struct ForwardedChannelInfo {
  int destPort = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over an authenticated, connected session (which it frees at the
  // end) and starts the I/O thread. A descriptor given to the session with
  // SSH_OPTIONS_FD is passed as `transportFd`; it is closed after the session
  // is freed (also when Start fails) unless libssh closed it already
  // (handed_socket.hpp).
  static Result<std::shared_ptr<Connection>> Start(ssh_session session, int transportFd = -1);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- channels
  // A "session" channel.
  Result<std::unique_ptr<Channel>> OpenSession(Duration timeout = kDefaultReplyTimeout);
  // A "direct-tcpip" channel to host:port (the server dials).
  Result<std::unique_ptr<Channel>> OpenDirectTCPIP(const std::string& host, int port,
                                                   const std::string& originHost = "127.0.0.1",
                                                   int originPort = 0, Duration timeout = kDefaultReplyTimeout);

  // ---- remote forwards ("tcpip-forward"); the server opens a
  // "forwarded-tcpip" channel per connection it accepts, handed to the
  // handler set here (on the callback thread). Without a handler such
  // channels are refused.
  Result<int> ListenForward(const std::string& address, int port, Duration timeout = kDefaultReplyTimeout);
  Status CancelForward(const std::string& address, int port, Duration timeout = kDefaultReplyTimeout);
  void SetForwardedChannelHandler(std::function<void(std::unique_ptr<Channel>, ForwardedChannelInfo)> handler);
  // Server-opened "auth-agent@openssh.com" channels go to this handler (on
  // the callback thread); without one they are refused.
  void SetAgentChannelHandler(std::function<void(std::unique_ptr<Channel>)> handler);

  // One "keepalive@openssh.com" global request with want-reply. Either
  // answer counts; no answer within `timeout` fails with
  // "no keepalive reply within %v". Returns the round trip.
  Result<Duration> Keepalive(Duration timeout = kDefaultReplyTimeout);

  // ---- state
  bool IsAlive() const;
  // Called once (on the callback thread) when the connection ends, by Close
  // or because the transport failed; `reason` is empty for Close.
  void SetClosedHandler(std::function<void(const std::string& reason)> handler);
  // Ends every channel, disconnects and joins the I/O thread. Harmless when
  // repeated. Must not be called from the I/O thread or a callback of this
  // connection run on the callback thread (use CloseAsync there).
  void Close();
  void CloseAsync();

  // ---- escape hatch: run libssh work on the I/O thread (see the header
  // comment for the rules).
  Status Run(std::function<Status(ssh_session)> fn, Duration timeout = kDefaultReplyTimeout);
  void Post(std::function<void(ssh_session)> fn);
  // `poll` runs on every turn of the I/O loop until it returns false; call
  // Wake from another thread when it has new work.
  void AddPoller(std::function<bool(ssh_session)> poll);
  void Wake();
  // Runs `fn` on the connection's callback thread (never the I/O thread).
  void Defer(std::function<void()> fn);
  bool OnIOThread() const;

  struct Impl;

 private:
  Connection();
  friend class Channel;
  // Opens a new channel with `open` (a libssh open call that may answer
  // SSH_AGAIN) on the I/O thread; a timed-out open is dropped.
  Result<std::unique_ptr<Channel>> OpenChannel(std::function<int(ssh_channel)> open, Duration timeout);
  // Shared with the two threads, so a connection released from one of its
  // own callbacks stays valid until the threads are gone.
  std::shared_ptr<Impl> impl_;
};

}  // namespace tq::sshclient
