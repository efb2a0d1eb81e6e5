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
