#pragma once
// The IRC client of one chat session: connects directly, over TLS or through
// an SSH tunnel, turns what the server says into Event records for the page,
// remembers the rooms the user is in, and interprets typed input.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ircclient/conn.hpp"

namespace tq::ircclient {

struct RoomInfo {
  std::string Name;
  std::string Topic;
  int64_t Users = 0;
  bool operator==(const RoomInfo&) const = default;
};

struct Event {
  std::string Type;
  std::string Target;
  std::string From;
  std::string Text;
  std::string Command;
  int64_t Timestamp = 0;  // Unix milliseconds
  std::vector<RoomInfo> Rooms;
  std::vector<std::string> Users;
  std::string Topic;
};

void to_json(Json& j, const RoomInfo& r);
void to_json(Json& j, const Event& e);

// What the SSH tunnel needs to reach its server; the session layer's opener
// turns it into an SSH connection with the host-key check bound in.
struct TunnelRequest {
  std::string Host;
  int Port = 22;
  std::string Username;
  std::string AuthMethod;  // carried along, not read
  std::string Password;
  std::string PrivateKey;  // key file contents
  std::string Passphrase;
  bool AgentAuth = false;
  int AgentFD = -1;  // connection to the SSH agent, or -1; owned by the client
  std::chrono::milliseconds Timeout{30'000};
  // Asked to stop when the client closes during the connect.
  std::stop_token Stop;
};

// An open SSH connection that carries TCP channels to the IRC server.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // A socket whose other end is a channel to host:port, resolved by the SSH server.
  virtual Result<UniqueFd> Dial(const std::string& host, int port, std::chrono::milliseconds timeout) = 0;
  virtual void Close() = 0;
};

using TunnelOpener = std::function<Result<std::unique_ptr<Tunnel>>(const TunnelRequest&)>;

// Why a registered connection ended, for the close handler.
struct CloseInfo {
  // The user typed /quit: the end was asked for, so it must not be treated
  // as a dropped connection (no automatic reconnection).
  bool UserQuit = false;
};

struct Config {
  std::string Server;
  int Port = 6667;
  std::string Nick;
  std::string User;
  std::string RealName;
  bool UseTLS = false;
  std::string TLSCAFile;  // trusted roots for the server's certificate; empty for the system's
  std::string ServerPass;
  std::vector<std::string> AutoJoinRooms;
  bool NickServIdentify = false;
  std::string NickServAccount;
  std::string NickServPassword;

  bool SSHTunnel = false;
  std::string SSHHost;
  int SSHPort = 22;
  std::string SSHUsername;
  std::string SSHAuthMethod;
  std::string SSHPassword;
  std::string SSHPrivateKey;
  std::string SSHPassphrase;
  bool SSHAgentAuth = false;
  int SSHAgentFD = -1;  // taken over by the client, which closes it
  // Opens the SSH connection with the tunnel's host-key check; required for a tunnel.
  TunnelOpener SSHTunnelOpener;

  std::chrono::milliseconds ConnectTimeout{0};  // 30 seconds when zero or negative

  std::function<void(const Event&)> OnEvent;
  std::function<void(const Error&)> OnError;
  std::function<void(const CloseInfo&)> OnClose;
  std::function<void(const std::vector<std::string>&)> OnRoomsChanged;
  // Called on the connection's own thread after each message from the server
  // has been handled (its events sent); it may wait, bounded, to hold the
  // server back while the page catches up. Events of the page's own calls
  // (echoes, "/help") never pass through it.
  std::function<void()> Pace;

  // Protocol timings, shortened by tests.
  std::chrono::milliseconds PingInterval{60'000};
  std::chrono::milliseconds ConnectedDelay{2'000};
};

inline constexpr size_t kMaxListedRooms = 2000;
// Rooms remembered at once; more joins than this are not remembered.
inline constexpr size_t kMaxRememberedRooms = 1000;
inline constexpr const char* kQuitMessage = "Tessivane Quorl disconnected";

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> New(Config cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and waits for registration, an error or the time-out.
  Status Connect();
  // Sends QUIT and ends everything silently; only the first call after a
  // connect acts. It ends a Connect in progress at once (dial, tunnel,
  // TLS, registration); Connect may be called again afterwards.
  void Close();
  // Registered and not closed.
  bool IsConnected() const;

  Status HandleInput(const std::string& target, const std::string& text);
  Status Join(const std::string& room);
  Status Part(const std::string& room);
  Status ListRooms();
  std::vector<RoomInfo> Rooms() const;
  std::vector<std::string> Users(const std::string& room) const;

  const Config& Settings() const { return cfg_; }
  std::string CurrentNick() const;

 private:
  explicit Client(Config cfg);
  void HandleMessage(const Message& m);
  void HandleConnected(const Message& welcome);
  void RunTask(uint64_t generation);
  void RunTaskBody(uint64_t generation);
  std::shared_ptr<Connection> MakeConnection();
  Status OpenTunnel();
  void IdentifyNickServ();
  void RememberRoom(const std::string& room, bool joined);
  void Emit(Event e) const;
  void EmitLocal(const std::string& type, const std::string& target, const std::string& text) const;
  void EmitUsers(const std::string& room) const;
  void EmitUsersOfJoinedRooms() const;
  void EmitRooms() const;
  bool IsMe(std::string_view nick) const;
  std::shared_ptr<Connection> Conn() const;
  void CloseTunnel();

  Config cfg_;

  mutable std::mutex mu_;  // guards the fields below
  bool connected_ = false;
  bool closing_ = false;
  bool started_ = false;
  bool userQuit_ = false;
  std::vector<RoomInfo> listRooms_;
  std::vector<std::string> roomNames_;
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<Tunnel> tunnel_;  // shared so a dial in progress outlives a concurrent Close
  int agentFD_ = -1;
  std::thread task_;
  uint64_t generation_ = 0;  // of the current connect
  std::stop_source stop_;    // of the current connect

  // Connect's wait: registered, or the first error.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool registeredSignal_ = false;
  std::optional<Error> firstError_;
};

// The first whitespace-separated word of already trimmed text, and the rest
// after it trimmed; ok is false (and both empty) when there is no word.
struct FirstArg {
  std::string First;
  std::string Rest;
  bool Ok = false;
};
FirstArg SplitFirstArg(std::string_view text);

}  // namespace tq::ircclient
