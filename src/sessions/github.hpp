#pragma once
// The GitHub session's client in the registry: the repository browser's
// client and its refresh task, which Close stops.
#include <memory>
#include <stop_token>

#include "githubclient/client.hpp"
#include "sessions/connector.hpp"

namespace tq::sessions {

class GitHubSessionClient : public SessionClient {
 public:
  explicit GitHubSessionClient(githubclient::Client c) : c_(std::move(c)) {}
  void Close() override { refresh_.request_stop(); }
  const githubclient::Client& Client() const { return c_; }
  std::stop_token Refresh() const { return refresh_.get_token(); }

 private:
  githubclient::Client c_;
  std::stop_source refresh_;
};

std::shared_ptr<const Connector> NewGitHubConnector();

// "token validation failed", "authentication failed", "http 401" or
// "http 403" in the error's text, in any case.
bool isGitHubAuthError(const Error* err);
// Below 60 s (0 and negative included): 300 s.
std::chrono::seconds githubRefreshInterval(int64_t secs);

}  // namespace tq::sessions
