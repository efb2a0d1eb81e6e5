#pragma once
// A shell of the user's own machine in a pseudo-terminal.
//
// Life of a client: NewClient (nothing runs) -> Start (the shell runs) ->
// ended (the shell exited by itself: onClose once) or closed (Close: no
// onClose). A client is never started twice; a restart makes a new client.
//
// Threads: Start runs two threads per client, the reader (every block of
// output goes to onData on that thread, as a view of one reused 32 KiB
// buffer that the callback must copy before it returns; an abnormal end of
// output goes to onError) and the exit watcher (reaps the shell by its pid,
// then calls onClose). The exit watcher lets the reader drain what the shell
// wrote before it exited, so onClose comes after the last onData of that
// shell. Both threads hold the client alive until they end.
//
// Locks: the client's mutex guards its fields only; it is never held while a
// callback runs or while bytes go to or come from the terminal, so callbacks
// may call back into the client. The client never calls its owner while
// holding its lock, and its owner may call WorkingDirectory under a lock of
// its own.
//
// Processes: argv and envp are built before fork, the child makes only
// async-signal-safe calls (setsid, the controlling terminal, dup2, chdir,
// signal reset, execve), every descriptor is opened O_CLOEXEC, the child
// becomes the leader of its own session and process group, and Close ends
// that process group (and the terminal's foreground group) with SIGKILL, so a
// shell that ignores SIGHUP still ends.
//
// Size: the view's size is the terminal's. bash reads the terminal's size and
// writes it back at each prompt; a resize that lands between the two would be
// undone. So after a resize the reader checks the size with each block of
// output: exactly the size from before that resize is a write-back, and the
// view's size is set again; the first other size (not the view's) is the
// user's own and ends the watch. The watch also ends when the next command
// boundary is written (what runs then is the user's command). So a size the
// user sets is never changed back.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"

namespace tq::localshell {

using DataFunc = std::function<void(std::span<const uint8_t>)>;
using ErrorFunc = std::function<void(const Error&)>;
using CloseFunc = std::function<void()>;

inline constexpr size_t kReadBufferSize = 32768;

// $SHELL when set and not empty, else the password database's shell, else
// /bin/sh.
std::string DefaultShell();
// $HOME when set and not empty, else the password database's home; empty when
// neither gives one.
std::string HomeDir();

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the shell; "shell already closed", "shell already running", or
  // "failed to start shell %q: %w".
  Status Start();
  // Keystrokes. A carriage return, line feed or Ctrl-D first records the
  // shell's working folder. "shell not running" when no shell runs.
  Status Write(std::span<const uint8_t> data);
  // 0 leaves that dimension as it is; before Start only the size is stored.
  Status Resize(uint16_t cols, uint16_t rows);
  // Ends the shell; harmless when repeated. Does not wait.
  void Close();
  // The remembered working folder: where the shell started, updated at each
  // command boundary of Write.
  std::string WorkingDirectory() const;

  // The shell's wait status once it has been reaped.
  std::optional<int> ExitStatus() const;
  // True once both threads of a started client have ended (or it never started).
  bool WaitEnded(std::chrono::milliseconds within) const;
  const std::string& Shell() const { return shell_; }
  std::pair<uint16_t, uint16_t> Size() const;

 private:
  friend std::shared_ptr<Client> NewClient(std::string, uint16_t, uint16_t, std::string, DataFunc, ErrorFunc,
                                           CloseFunc);
  struct Running;
  Client() = default;
  void captureWorkingDirectory();
  void readLoop(std::shared_ptr<Running> run);
  void exitWatcher(std::shared_ptr<Running> run);
  void keepSize(const Running& run);

  mutable std::mutex mu_;
  std::string shell_;
  std::string startDir_;
  DataFunc onData_;
  ErrorFunc onError_;
  CloseFunc onClose_;
  std::shared_ptr<Running> run_;  // the running shell; the ptmx of the design
  pid_t pid_ = -1;                // kept after the end for the exit status
  std::optional<int> exitStatus_;
  bool started_ = false;
  bool closed_ = false;
  bool reaped_ = false;  // no signal may go to pid_ once it is reaped
  int threadsRunning_ = 0;
  mutable std::condition_variable ended_;
  uint16_t cols_ = 80, rows_ = 24;
  // The size before the last resize of a running shell, while the reader
  // watches for write-backs of it (cleared by the user's own size or command).
  std::optional<std::pair<uint16_t, uint16_t>> undoneSize_;
};

// An empty shell becomes DefaultShell(), an empty folder the home folder
// (left empty when there is none: the program's current folder), 0 columns
// 80 and 0 rows 24. Nothing is started.
std::shared_ptr<Client> NewClient(std::string shell, uint16_t cols, uint16_t rows, std::string startDir,
                                  DataFunc onData, ErrorFunc onError, CloseFunc onClose);

// True for the ends of output that a pty reports when its shell has gone:
// end of file, EIO, EBADF.
bool isNormalPTYClosure(int err);
bool bytesContainCommandBoundary(std::span<const uint8_t> data);

}  // namespace tq::localshell
