/*
 * Runs GitHub sessions against a small HTTP server on loopback, from the token prompt to the
 * archive download. The fixture's handler decides each reply from the Authorization header and
 * then the path, so the token a test's prompt callback returns decides whether the connection
 * succeeds. Tests wait for a session state first and only then read the page's recorded events or
 * the session's error. The two helper rules for refresh interval and error recognition are checked
 * without a server.
 */
#include "connfixture.hpp"
#include "core/format.hpp"
#include "sessions/github.hpp"
#include "support/httpfixture/httpfixture.hpp"

namespace tq::sessions {
namespace {

using namespace std::chrono_literals;
using testsupport::HttpFixture;
using testsupport::HttpRequest;
using testsupport::HttpResponse;

TEST(GitHubRules, RefreshIntervalAndAuthErrors) {
  // Anything under 60 becomes the default of 300 rather than being raised to 60: 59 gives 300,
  // while 60 stays 60.
  for (auto [in, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 300}, {-5, 300}, {30, 300}, {59, 300},
                                                                  {60, 60}, {600, 600}})
    EXPECT_EQ(githubRefreshInterval(in).count(), want) << in;
  EXPECT_FALSE(isGitHubAuthError(nullptr));
  Error upper("request refused: HTTP 403 Forbidden");
  // The status is recognised inside the error's text, here 403; a failure to reach the server must
  // not count as a refused token.
  EXPECT_TRUE(isGitHubAuthError(&upper));
  Error other("contacting GitHub API: connection refused");
  EXPECT_FALSE(isGitHubAuthError(&other));
}

// A GitHub API on loopback that knows one good token.
class GitHubSessionTest : public ConnectorTest {
 protected:
  // The token is checked before the path, so a bad one gets 401 everywhere, even on unknown paths.
  // The server is a member of the derived fixture and goes before the base's members, but TearDown
  // has already shut the manager down by then.
  HttpFixture api{[this](const HttpRequest& r) {
    const bool good = r.Header("Authorization").find("good-token") != std::string::npos;
    if (!good) return HttpResponse::Json(401, R"({"message":"Bad credentials"})");
    if (r.path == "/user") return HttpResponse::Json(200, R"({"login":"octo"})");
    if (r.path == "/user/repos") {
      // An empty array tells the client that there are no further pages.
      if (r.query.find("page=1") == std::string::npos) return HttpResponse::Json(200, "[]");
      return HttpResponse::Json(
          200, R"([{"full_name":"octo/one","name":"one","owner":{"login":"octo"},"default_branch":"main",)"
               R"("pushed_at":"2024-01-02T03:04:05Z"}])");
    }
    if (r.path == "/repos/octo/one/commits/main")
      return HttpResponse::Json(200, R"({"sha":"abc","commit":{"committer":{"name":"C","date":"2024-05-06T07:08:09Z"}}})");
    if (r.path == "/repos/octo/one/zipball/HEAD") {
      HttpResponse z;
      z.headers = {{"Content-Type", "application/zip"}};
      // The smallest valid zip: an end-of-central-directory record of 22 bytes, 4 of signature and
      // 18 zeros, with no entries.
      z.body = std::string("PK\x05\x06", 4) + std::string(18, '\0');
      return z;
    }
    return HttpResponse::Json(404, R"({"message":"Not Found"})");
  }};

  models::Profile Profile(const std::string& mode = models::kSecretAskEveryTime) {
    models::Profile p;
    p.ID = "prof-gh";
    p.DisplayName = "gh";
    p.Protocol = "github";
    models::GitHubConfig g;
    // The extra slashes must be trimmed before paths are appended; the first session test checks
    // that no requested path contains a double slash.
    g.BaseURL = api.URL() + "///";
    g.SecretMode = mode;
    p.GitHub = g;
    return p;
  }
};

TEST_F(GitHubSessionTest, ARefusedTokenIsAskedOnceThenReposLoadAndArchivesDownload) {
  std::vector<std::string> asked;
  auto id = m->Connect(Profile(), [&](const std::string& message) -> Result<std::string> {
    asked.push_back(message);
    // The count includes the current prompt, so the first ask gets the refused token and any later
    // one the good token.
    return std::string(asked.size() == 1 ? "bad-token" : "good-token");
  });
  ASSERT_TRUE(id);
  ASSERT_TRUE(ui->WaitForState(*id, "connected")) << m->GetSession(*id)->Error;
  EXPECT_EQ(asked, (std::vector<std::string>{"Enter github-token:",
                                             "GitHub token did not work. Please enter a valid token:"}));
  auto repos = ui->Named("session:github:repos", *id);
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0].payload.value("login", ""), "octo");
  ASSERT_EQ(repos[0].payload["repos"].size(), 1u);
  auto statuses = ui->Named("session:github:status", *id);
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses[0].payload.value("status", ""), "Loading repositories...");
  // The repositories must reach the page before the session reports itself connected, which is why
  // the event can be read right after the wait above.
  EXPECT_EQ(Sequence(*id, {"session:state", "session:github:repos"}),
            (std::vector<std::string>{"state:connecting", "session:github:repos", "state:connected"}));
  for (auto& r : api.Requests()) EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;

  auto again = m->FetchGitHubRepos(*id);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->size(), 1u);
  auto all = ui->Named("session:github:repos", *id);
  ASSERT_EQ(all.size(), 2u);
  // A later fetch sends the list again but without the login, which only the first event carries.
  EXPECT_FALSE(all[1].payload.contains("login"));
  // With an empty ref the request must go to zipball/HEAD, the only archive path the server knows;
  // anything else would get a 404.
  ASSERT_TRUE(m->DownloadGitHubArchive(*id, "octo/one", "", dir / "one.zip"));
  EXPECT_EQ(ts::ReadFileText(dir / "one.zip").substr(0, 2), "PK");
  EXPECT_EQ(m->FetchGitHubRepos("nope").error().Text(), "sessions: session \"nope\" not found");

  // Counted while the session is live, so a lower number after the disconnect shows that a thread
  // has ended. The check polls because that may take a moment.
  const int threads = ts::CountThreads();
  ASSERT_TRUE(m->Disconnect(*id));  // stops the refresh task
  EXPECT_TRUE(ts::WaitUntil([&] { return ts::CountThreads() < threads; }, ts::kDeadline)) << ts::CountThreads();
}

TEST_F(GitHubSessionTest, FailuresAreNamed) {
  struct Case {
    std::optional<std::string> answer;  // none: the prompt fails
    bool withBlock;
    std::string want;
  } cases[] = {
      {std::nullopt, true, "obtaining GitHub token: prompt cancelled"},
      {std::string(""), true, "GitHub token cannot be empty"},
      {std::string("bad-token"), true, "GitHub authentication failed: token validation failed (HTTP 401)"},
      {std::string("x"), false, "GitHub configuration missing on profile \"prof-gh\""},
  };
  // Each case opens its own session on the same manager. For bad-token the server replies 401, the
  // second prompt returns an empty string, and the reported error is still the 401 rather than the
  // empty-token message.
  for (const auto& c : cases) {
    auto p = Profile();
    if (!c.withBlock) p.GitHub.reset();
    auto id = m->Connect(p, [&](const std::string& message) -> Result<std::string> {
      if (!c.answer) return Fail("prompt cancelled");
      // The second ask (a refused token) is answered empty: the first error stands.
      if (message != "Enter github-token:") return std::string();
      return *c.answer;
    });
    ASSERT_TRUE(id);
    ASSERT_TRUE(ui->WaitForState(*id, "error"));
    EXPECT_EQ(m->GetSession(*id)->Error, c.want);
    // A failed session is still known to the manager, so the fetch is refused for not being a
    // GitHub connection, unlike an unknown id, which gives "not found".
    EXPECT_EQ(m->FetchGitHubRepos(*id).error().Text(),
              Sprintf("sessions: session %q is not a GitHub connection", *id));
  }
}

}  // namespace
}  // namespace tq::sessions
