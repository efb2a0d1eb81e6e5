// GitHub sessions: the repositories a token can see, loaded once with
// progress and then refreshed on an interval until the session closes.
#include "sessions/github.hpp"

#include <condition_variable>

#include "core/format.hpp"
#include "core/strings.hpp"
#include "sessions/manager.hpp"

namespace tq::sessions {

// Judged by the wording of the error, ignoring case, so these phrases must keep matching what the
// client reports. Connect offers a new token only when this is true; a network failure without
// such a phrase does not prompt.
bool isGitHubAuthError(const Error* err) {
  if (err == nullptr) return false;
  const std::string text = ToLower(err->Text());
  for (const char* needle : {"token validation failed", "authentication failed", "http 401", "http 403"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

// Values under 60, zero and negatives included, give the default of 300 and are not raised to 60:
// 59 becomes 300, while 60 stays 60.
std::chrono::seconds githubRefreshInterval(int64_t secs) {
  return std::chrono::seconds(secs < 60 ? 300 : secs);
}

namespace {

std::string trimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A null login leaves the key out of the event altogether, as FetchGitHubRepos does because it has
// no login at hand.
Json reposEvent(const std::string& id, const std::vector<models::GitHubRepo>& repos, const std::string* login) {
  Json p = Json::object();
  p["sessionID"] = id;
  if (login) p["login"] = *login;
  p["repos"] = repos;
  return p;
}

// The callback owns its copy of the ID and holds the manager weakly, so a long fetch neither keeps
// the manager alive nor calls into a destroyed one.
githubclient::ProgressFunc progressTo(std::weak_ptr<Manager> wm, std::string id) {
  return [wm, id](int done, int total) {
    if (total <= 0) return;
    auto m = wm.lock();
    if (!m) return;
    Json p = Json::object();
    p["sessionID"] = id;
    p["status"] = Sprintf("Loading commit info (%d/%d)", done, total);
    m->emitEvent("session:github:status", std::move(p));
  };
}

// Runs on its own thread with its own copies of the client and login, so it needs nothing from the
// connect attempt that started it. It waits before the first fetch because Connect has just loaded
// the list.
void refreshLoop(std::weak_ptr<Manager> wm, std::string id, githubclient::Client client, std::string login,
                 std::chrono::seconds interval, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so wait_for returns false on a timeout and on a stop
      // alike; the second test tells them apart. The mutex is local and guards no data, it is
      // there because the wait requires a lock.
      if (cv.wait_for(lock, stop, interval, [] { return false; }) || stop.stop_requested()) return;
    }
    auto emit = [&](std::string_view name, Json p) {
      if (auto m = wm.lock()) m->emitEvent(name, std::move(p));
    };
    Json status = Json::object();
    status["sessionID"] = id;
    status["status"] = "Refreshing repositories...";
    emit("session:github:status", std::move(status));
    auto repos = client.FetchReposWithProgress(stop, progressTo(wm, id));
    if (!repos) {
      Json p = Json::object();
      p["sessionID"] = id;
      p["error"] = repos.error().Text();
      emit("session:github:error", std::move(p));
      // A failed refresh does not end the loop: the next try comes after another full interval.
      continue;
    }
    emit("session:github:repos", reposEvent(id, *repos, &login));
  }
}

class githubConnector : public Connector {
 public:
  Status Connect(ConnectContext& ctx) const override {
    const models::Profile* profile = ctx.Profile();
    if (profile == nullptr || !profile->GitHub)
      return Failf("GitHub configuration missing on profile %q", profile ? profile->ID : std::string());
    const models::GitHubConfig& block = *profile->GitHub;
    auto token = ctx.Secret("github-token", block.SecretMode)();
    if (!token) return Failf("obtaining GitHub token: %w", token.error());
    if (token->empty()) return Fail("GitHub token cannot be empty");
    const std::string base = trimTrailingSlashes(block.BaseURL);
    auto stop = ctx.StopToken();

    githubclient::Client client(base, *token);
    auto login = client.ValidateToken(stop);
    // One retry at most, and only where a prompt function exists. The new client replaces the old
    // one, so the later loads and the refresh thread use the token that worked.
    if (!login && isGitHubAuthError(&login.error()) && ctx.Prompt()) {
      auto again = ctx.PromptAndStoreSecret("github-token", block.SecretMode,
                                            "GitHub token did not work. Please enter a valid token:");
      // If the prompt fails or returns nothing, login still holds the first error, which is then
      // the one reported.
      if (again && !again->empty()) {
        client = githubclient::Client(base, *again);
        login = client.ValidateToken(stop);
      }
    }
    if (!login) return Failf("GitHub authentication failed: %w", login.error());

    auto adapter = std::make_shared<GitHubSessionClient>(client);
    // Attached before the slow load, so that the session already has its client while repositories
    // are being fetched. From here on a failure has to undo the attachment.
    if (auto st = ctx.Attach(Slot::GitHub, adapter); !st) return st;
    Json status = Json::object();
    status["status"] = "Loading repositories...";
    ctx.Emit("session:github:status", std::move(status));
    std::weak_ptr<Manager> wm = ctx.Owner().weak_from_this();
    // Stopped by a close of the session, so a close never waits for it.
    auto repos = client.FetchReposWithProgress(stop, progressTo(wm, ctx.SessionID()));
    if (!repos) {
      ctx.Detach(Slot::GitHub, adapter);
      return Failf("fetching repositories: %w", repos.error());
    }
    ctx.Owner().emitEvent("session:github:repos", reposEvent(ctx.SessionID(), *repos, &*login));
    // A close during the load may have emptied the slot, or another client may be in it. Comparing
    // with this very adapter catches both, and no refresh thread is started for a session that is
    // gone.
    if (ctx.Owner().clientOf(ctx.SessionID(), Slot::GitHub) != adapter)
      return Failf("session %q was closed while connecting", ctx.SessionID());
    // Everything is captured by value because the thread outlives ctx and the profile block. The
    // loop stops on the adapter's own token, whereas the first load used the attempt's token.
    ctx.Spawn([wm, id = ctx.SessionID(), client, login = *login, interval = githubRefreshInterval(block.RefreshIntervalSecs),
               refresh = adapter->Refresh()] { refreshLoop(wm, id, client, login, interval, refresh); });
    return Ok();
  }
};

}  // namespace

std::shared_ptr<const Connector> NewGitHubConnector() { return std::make_shared<githubConnector>(); }

// Fetches on the calling thread, independently of the refresh loop, and delivers the list twice:
// as an event for the page and as the return value. On failure no event is sent, only the error
// comes back.
Result<std::vector<models::GitHubRepo>> Manager::FetchGitHubRepos(const std::string& id) {
  if (!GetSessionInfo(id)) return Failf("sessions: session %q not found", id);
  auto c = clientOf(id, Slot::GitHub);
  if (!c) return Failf("sessions: session %q is not a GitHub connection", id);
  // The cast is unchecked and relies on the GitHub slot holding nothing but a GitHubSessionClient.
  // The shared pointer c keeps the adapter alive during the call even if the session closes.
  auto repos = std::static_pointer_cast<GitHubSessionClient>(c)->Client().FetchRepos({});
  if (!repos) return Failf("fetching repos: %w", repos.error());
  emitEvent("session:github:repos", reposEvent(id, *repos, nullptr));
  return repos;
}

Status Manager::DownloadGitHubArchive(const std::string& id, const std::string& fullName, const std::string& ref,
                                      const std::string& path) {
  if (!GetSessionInfo(id)) return Failf("sessions: session %q not found", id);
  auto c = clientOf(id, Slot::GitHub);
  if (!c) return Failf("sessions: session %q is not a GitHub connection", id);
  // An empty ref becomes "HEAD", which stands for the tip of the repository's default branch.
  auto st = std::static_pointer_cast<GitHubSessionClient>(c)->Client().DownloadRepoArchive(
      {}, fullName, ref.empty() ? "HEAD" : ref, path);
  if (!st) return Failf("downloading archive: %w", st.error());
  return Ok();
}

}  // namespace tq::sessions
