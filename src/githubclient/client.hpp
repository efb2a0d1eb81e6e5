#pragma once
// Client of the GitHub REST API for one access token: checks the token,
// lists every repository it can see with the latest commit of each default
// branch, and downloads repository archives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "models/models.hpp"

namespace tq::githubclient {

inline constexpr std::chrono::milliseconds kRequestTimeout{30000};
inline constexpr uint64_t kMaxJSONBody = 4194304;
inline constexpr uint64_t kMaxErrorBody = 65536;
inline constexpr uint64_t kMaxArchiveBytes = 2147483648ULL;
inline constexpr int kPerPage = 100;
inline constexpr int kMaxPages = 50;
inline constexpr size_t kMaxRepos = 5000;
inline constexpr int kCommitWorkers = 5;

// Cancellation: a request in flight stops when its token is asked to stop.
// A default-constructed token never stops.
using Context = std::stop_token;
// (done, total); may be called from several threads at once.
using ProgressFunc = std::function<void(int done, int total)>;

struct Options {
  // Whole-request limit, redirects and body included.
  std::chrono::milliseconds timeout = kRequestTimeout;
  uint64_t archiveLimit = kMaxArchiveBytes;
  // PEM file of the certificate authorities to trust for HTTPS; empty means
  // the system's store (a self-hosted installation may have its own).
  std::string caFile;
};

struct LatestCommit {
  std::string committer;
  std::string at;  // RFC 3339
};

class Client {
 public:
  Client(std::string baseURL, std::string token, Options options = {});

  const std::string& BaseURL() const { return state_->baseURL; }

  Result<std::string> ValidateToken(Context ctx) const;
  Result<std::vector<models::GitHubRepo>> FetchRepos(Context ctx) const;
  Result<std::vector<models::GitHubRepo>> FetchReposWithProgress(Context ctx, ProgressFunc progress) const;
  Result<LatestCommit> FetchLatestCommit(Context ctx, std::string_view fullName, std::string_view ref) const;
  Status DownloadRepoArchive(Context ctx, std::string_view fullName, std::string_view ref,
                             const std::string& path) const;

  // The base URL with its path extended by the escaped segments.
  Result<std::string> EndpointURL(const std::vector<std::string>& segments) const;

 private:
  struct State {
    std::string baseURL;
    std::string token;
    Options options;
    ~State();
  };
  std::shared_ptr<const State> state_;

  Result<std::vector<models::GitHubRepo>> fetchRepos(Context ctx, const ProgressFunc* progress) const;
};

// base URL with trailing "/" removed, token.
Client New(std::string baseURL, std::string token);

// "owner/repo" → (owner, repo), both trimmed and non-empty.
Result<std::pair<std::string, std::string>> SplitRepoFullName(std::string_view name);

}  // namespace tq::githubclient
