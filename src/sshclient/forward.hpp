#pragma once
// The running port forwards of one SSH connection. A local forward listens
// here and carries each accepted connection through a "direct-tcpip" channel;
// a remote forward asks the server to listen and carries each channel it
// hands back to a destination this machine reaches. Carried bytes are relayed
// by the connection's I/O thread, with half-close passed on to TCP peers.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "models/models.hpp"
#include "sshclient/connection.hpp"

namespace tq::sshclient {

class ActiveForward;

// Bounds of a carried connection's dial on this machine and of the
// server's answer to a cancelled remote forward.
inline constexpr Duration kForwardDialTimeout{15000};
inline constexpr Duration kCancelForwardTimeout{5000};

// Bounds of a local forward's listener (any local process can connect):
// - an accepted connection waits for its channel among at most
//   kMaxWaitingForChannel (32); kChannelOpeners (4) threads per forward open
//   the channels, oldest first, each open bounded by kChannelDeadline
//   (10 s), and a connection that has waited longer than that is closed;
// - a connection is proved once it is handed to its channel; a forward
//   holds at most kMaxForwardConnections (256) connections in all, waiting
//   and carried;
// - the listener keeps accepting: with the waiting ones at their cap, the
//   oldest of them that never sent a byte (else the oldest) is closed to
//   make room; with all at the total cap, the oldest carried connection over
//   which nothing has passed either way is closed, else a waiting one, else
//   the new one; so a flood of idle sockets never keeps a real client out;
// - an accept that fails for want of descriptors closes a waiting
//   connection and tries again, or waits 100 ms; it never ends the forward.
inline constexpr size_t kMaxWaitingForChannel = 32;
inline constexpr size_t kChannelOpeners = 4;
inline constexpr Duration kChannelDeadline{10000};
inline constexpr size_t kMaxForwardConnections = 256;

class ForwardManager : public std::enable_shared_from_this<ForwardManager> {
 public:
  static std::shared_ptr<ForwardManager> NewForwardManager(std::shared_ptr<Connection> client);
  ~ForwardManager();

  Status StartForward(const models::PortForward& rule);
  Status StopForward(const std::string& id);
  void StopAll();
  // StopAll for the connection's close: afterwards no forward starts (a
  // start racing with it fails with "connection closed").
  void Shutdown();
  std::vector<models::PortForward> ActiveForwards() const;

 private:
  explicit ForwardManager(std::shared_ptr<Connection> client) : client_(std::move(client)) {}
  Status startLocalForward(const models::PortForward& rule);
  Status startRemoteForward(const models::PortForward& rule);
  void onForwardedChannel(std::unique_ptr<Channel> ch, ForwardedChannelInfo info);
  // A forward whose listener died by itself leaves the table.
  void listenerEnded(const std::shared_ptr<ActiveForward>& fwd);
  Status Register(const std::shared_ptr<ActiveForward>& fwd);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ActiveForward>> forwards_;
  std::vector<std::string> starting_;  // ids between the check and the registration
  std::shared_ptr<Connection> client_;
  bool handlerInstalled_ = false;
  bool stopped_ = false;  // Shutdown ran: the connection is closing
};

}  // namespace tq::sshclient
