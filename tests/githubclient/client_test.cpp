/*
 * Runs the GitHub client against local HTTP servers whose handlers script the answers, then checks
 * both the client's results and the requests the servers recorded. Error texts are compared
 * closely, because their prefix tells which step failed. The main subjects are paging with
 * parallel commit lookups, where the token may travel, size limits, and requests that hang.
 * Handlers and progress callbacks can run on other threads, so the data they collect is guarded by
 * a mutex or is atomic.
 */
#include "githubclient/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/format.hpp"
#include "support/httpfixture/httpfixture.hpp"

namespace tq::githubclient {
namespace {

using testsupport::HttpConn;
using testsupport::HttpFixture;
using testsupport::HttpRequest;
using testsupport::HttpResponse;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kToken = "ghp_testtoken123";

// The number i drives the name, the star count and the private flag, which is true for even i.
// Description and archived are null, so each listing also checks that nulls are accepted.
std::string RepoJSON(int i, const std::string& pushed, const std::string& branch = "main") {
  return Sprintf(
      R"({"full_name":"octo/repo-%d","name":"repo-%d","owner":{"login":"octo"},"description":null,)"
      R"("html_url":"https://example.test/octo/repo-%d","default_branch":"%s","private":%v,"fork":false,)"
      R"("archived":null,"language":"C++","stargazers_count":%d,"pushed_at":"%s","updated_at":"2024-01-02T03:04:05Z"})",
      i, i, i, branch, i % 2 == 0, i, pushed);
}

// Builds a JSON array of repositories numbered first to first + count - 1. A count of 0 gives
// "[]", which is the empty page some tests need.
std::string Page(int first, int count) {
  std::string s = "[";
  for (int i = 0; i < count; ++i) {
    if (i) s += ",";
    // Later repositories were pushed later, so sorting reverses the order.
    int n = first + i;
    s += RepoJSON(n, Time::FromUnix(1577836800 + n).RFC3339());
  }
  return s + "]";
}

// Committer and author carry different dates, 2024 and 2023, so the date in a result shows which
// of the two the client used.
std::string CommitJSON(const std::string& committer, const std::string& author = "Ann Author") {
  return Sprintf(R"({"sha":"abc","commit":{"committer":{"name":"%s","date":"2024-05-06T07:08:09+02:00"},)"
                 R"("author":{"name":"%s","date":"2023-01-01T00:00:00Z"}}})",
                 committer, author);
}

// The leading ampersand keeps per_page from matching, and the 6 skips the length of "&page=". For
// "per_page=100&page=7&sort=pushed" the result is 7, since atoi stops at the next ampersand;
// without a page parameter it is 0.
int QueryPage(const HttpRequest& r) {
  auto pos = r.query.find("&page=");
  return pos == std::string::npos ? 0 : std::atoi(r.query.c_str() + pos + 6);
}

// Lets a test change one option inside the expression that builds the client. The callback must
// take its argument by reference, or the change is lost.
template <class F>
Options With(F f) {
  Options o;
  f(o);
  return o;
}

// A scratch folder per test.
class GitHubClientTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into its argument, so the template has to be a writable array
  // and not a pointer to a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/githubclient-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs after a failed assertion too, so scratch folders do not pile up.
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  static bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
  // A missing file reads as an empty string, just like an empty one. Use Exists where the
  // difference matters.
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string dir_;
};

// The handler picks its answer by the token, so one server covers a good login, a reply without a
// login, broken JSON and a refusal.
TEST_F(GitHubClientTest, TokenCheckSendsTheHeadersAndReadsTheLogin) {
  HttpFixture api([](const HttpRequest& r) {
    if (r.Header("Authorization") == "Bearer ghp_good") return HttpResponse::Json(200, R"({"login":"octocat"})");
    if (r.Header("Authorization") == "Bearer ghp_nologin") return HttpResponse::Json(200, R"({"id":1})");
    if (r.Header("Authorization") == "Bearer ghp_badjson") return HttpResponse::Json(200, R"({"login":)");
    return HttpResponse::Json(401, R"({"message":"Bad credentials"})");
  });
  ASSERT_TRUE(api.Ok());

  // The base has a path and three trailing slashes; the slashes must go and the path must stay,
  // giving /api/v3/user.
  auto login = Client(api.URL() + "/api/v3///", "ghp_good").ValidateToken({});
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(*login, "octocat");
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].target, "/api/v3/user");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "TessivaneQuorl/1.0");

  // Valid JSON without a login counts as success with an empty name. The fallback "x" would show
  // if the call had returned an error.
  EXPECT_EQ(Client(api.URL(), "ghp_nologin").ValidateToken({}).value_or("x"), "");
  auto bad = Client(api.URL(), "ghp_badjson").ValidateToken({});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), StartsWith("decoding user: "));
  auto refused = Client(api.URL(), "ghp_wrong").ValidateToken({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "token validation failed (HTTP 401)");

  // Nothing listening.
  const std::string gone = api.URL();
  api.Stop();
  auto down = Client(gone, "ghp_good").ValidateToken({});
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), StartsWith("contacting GitHub API: "));
}

// Covers how request addresses are put together, which bases may carry a token, and a token that
// is itself unfit to send.
TEST_F(GitHubClientTest, BaseURLRules) {
  // The segment "feature/x y" must stay a single one, so its slash becomes %2F and its space %20,
  // while @ and : are left alone. A query or fragment on the base ends up behind the added path.
  // In failing cases want is a prefix, since the parser's own words may follow.
  struct Case {
    const char* base;
    std::vector<std::string> segs;
    const char* want;  // or the error text
    bool ok;
  } cases[] = {
      {"https://api.example.test", {"repos", "o", "r", "commits", "HEAD"},
       "https://api.example.test/repos/o/r/commits/HEAD", true},
      {"https://api.example.test///", {"repos", "o", "r"}, "https://api.example.test/repos/o/r", true},
      {"https://ghe.example.test:8443/api/v3/", {"repos", "o", "r", "commits", "feature/x y"},
       "https://ghe.example.test:8443/api/v3/repos/o/r/commits/feature%2Fx%20y", true},
      {"https://h.test/base?x=1#frag", {"repos", "a@b", "c:d"}, "https://h.test/base/repos/a@b/c:d?x=1#frag", true},
      {"https://h.test", {"repos", ""}, "empty GitHub API path segment", false},
      {"http://[::1", {"repos"}, "invalid GitHub base URL: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto u = Client(c.base, kToken).EndpointURL(c.segs);
    if (c.ok) {
      ASSERT_TRUE(u) << u.error().Text();
      EXPECT_EQ(*u, c.want);
    } else {
      ASSERT_FALSE(u);
      EXPECT_THAT(u.error().Text(), StartsWith(c.want));
    }
  }
  EXPECT_EQ(New("https://x.test//", kToken).BaseURL(), "https://x.test");

  // The token travels in clear over plain HTTP, so only loopback may use it.
  for (const char* base : {"http://api.example.test", "ftp://127.0.0.1", "http://127.0.0.1.example.test"}) {
    SCOPED_TRACE(base);
    // The three bases fail for different reasons: plain HTTP to a remote host, a scheme other than
    // HTTP on loopback, and a host name that merely begins with the loopback address. Each of the
    // three calls must refuse them while building the request.
    Client c(base, kToken);
    auto v = c.ValidateToken({});
    ASSERT_FALSE(v);
    EXPECT_THAT(v.error().Text(), StartsWith("building request: "));
    auto repos = c.FetchRepos({});
    ASSERT_FALSE(repos);
    EXPECT_THAT(repos.error().Text(), StartsWith("building request: "));
    auto commit = c.FetchLatestCommit({}, "o/r", "");
    ASSERT_FALSE(commit);
    EXPECT_THAT(commit.error().Text(), StartsWith("building request: "));
  }
  auto plain = Client("http://api.example.test", kToken).ValidateToken({});
  EXPECT_EQ(plain.error().Text(), "building request: API base URL must use HTTPS unless it points to loopback");

  // A token that would break the header block is refused before sending.
  HttpFixture api([](const HttpRequest&) { return HttpResponse::Json(200, R"({"login":"x"})"); });
  // The line break would end the Authorization header and start a second one chosen by the token.
  auto injected = Client(api.URL(), "tok\r\nX-Injected: 1").ValidateToken({});
  ASSERT_FALSE(injected);
  EXPECT_THAT(injected.error().Text(), StartsWith("building request: "));
  // The error text alone would not prove that nothing went out; the server's count does.
  EXPECT_EQ(api.RequestCount(), 0u);
}

// The server hands out full pages without end, so the client's own limit of 50 pages of 100 has to
// stop the listing, at 5000 repositories.
TEST_F(GitHubClientTest, PagingStopsAtFiftyFullPages) {
  std::mutex mu;
  // Each open connection has its own client port, so the number of distinct ports tells how many
  // connections the lookups used.
  std::set<uint16_t> commitConns;
  HttpFixture api([&](const HttpRequest& r) {
    if (r.path == "/user/repos") {
      int page = QueryPage(r);
      // Page 1 holds repositories 0 to 99 and page 50 holds 4900 to 4999, so numbers never repeat
      // across pages.
      return HttpResponse::Json(200, Page((page - 1) * 100, 100));
    }
    {
      std::lock_guard lock(mu);
      commitConns.insert(r.peerPort);
    }
    return HttpResponse::Json(200, CommitJSON("Cee Committer"));
  });
  ASSERT_TRUE(api.Ok());

  std::mutex pmu;
  std::vector<std::pair<int, int>> calls;
  // Progress may be reported from several workers at once, hence the lock around the list.
  auto repos = Client(api.URL(), kToken).FetchReposWithProgress({}, [&](int done, int total) {
    std::lock_guard lock(pmu);
    calls.emplace_back(done, total);
  });
  ASSERT_TRUE(repos) << repos.error().Text();
  ASSERT_EQ(repos->size(), 5000u);

  std::vector<int> pages;
  for (const auto& r : api.Requests()) {
    if (r.path != "/user/repos") continue;
    pages.push_back(QueryPage(r));
    EXPECT_EQ(r.query, Sprintf("per_page=100&page=%d&sort=pushed&direction=desc", pages.back()));
  }
  ASSERT_EQ(pages.size(), 50u);
  EXPECT_EQ(pages.back(), 50);

  // Latest push first.
  EXPECT_EQ((*repos)[0].FullName, "octo/repo-4999");
  EXPECT_EQ((*repos)[4999].FullName, "octo/repo-0");
  for (const auto& r : *repos) {
    EXPECT_EQ(r.LatestCommitter, "Cee Committer");
    EXPECT_EQ(r.LatestCommitAt, "2024-05-06T07:08:09+02:00");
  }
  // A fixed pool: never more connections than workers.
  EXPECT_LE(commitConns.size(), size_t(kCommitWorkers));

  // One call announces the total before any lookup is done, then one follows per repository: 1 +
  // 5000.
  ASSERT_EQ(calls.size(), 5001u);
  EXPECT_EQ(calls[0], std::make_pair(0, 5000));
  // Workers may report out of order, so the values go into a set instead of being compared in
  // sequence. 5000 distinct values running from 1 to 5000 mean that each count was reported
  // exactly once.
  std::set<int> dones;
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].second, 5000);
    dones.insert(calls[i].first);
  }
  EXPECT_EQ(dones.size(), 5000u);
  EXPECT_EQ(*dones.begin(), 1);
  EXPECT_EQ(*dones.rbegin(), 5000);
}

// A page with fewer than 100 entries is the last one. After exactly 100 the client cannot know, so
// sizes {100, 0} cost two requests, {37} costs one, and {100, 100, 5} costs three for 205
// repositories.
TEST_F(GitHubClientTest, PagingEndsOnShortOrEmptyPage) {
  struct Case {
    std::vector<int> sizes;  // page sizes the server hands out
    size_t wantRepos;
    size_t wantPages;
  } cases[] = {{{100, 0}, 100, 2}, {{37}, 37, 1}, {{100, 100, 5}, 205, 3}, {{0}, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sizes.size());
    HttpFixture api([&](const HttpRequest& r) {
      if (r.path == "/user/repos") {
        size_t page = size_t(QueryPage(r));
        // Pages beyond the scripted sizes are empty, so asking for one too many shows up in the
        // page count and not as a crash.
        int n = page <= c.sizes.size() ? c.sizes[page - 1] : 0;
        // Numbering from page times 1000 keeps repositories of different pages apart, as a page
        // holds at most 100.
        return HttpResponse::Json(200, Page(int(page) * 1000, n));
      }
      return HttpResponse::Json(200, CommitJSON("c"));
    });
    std::vector<std::pair<int, int>> calls;
    std::mutex mu;
    auto repos = Client(api.URL(), kToken).FetchReposWithProgress({}, [&](int d, int t) {
      std::lock_guard lock(mu);
      calls.emplace_back(d, t);
    });
    ASSERT_TRUE(repos) << repos.error().Text();
    EXPECT_EQ(repos->size(), c.wantRepos);
    size_t pages = 0;
    for (const auto& r : api.Requests()) pages += r.path == "/user/repos";
    EXPECT_EQ(pages, c.wantPages);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], std::make_pair(0, int(c.wantRepos)));
    // The opening call comes even when there are no repositories, so the empty case still reports
    // (0, 0) once.
    EXPECT_EQ(calls.size(), c.wantRepos + 1);
  }
}

// The first entry fills nearly every field and adds an unknown one; the second leaves most out or
// null. Commit lookups get a 404 here, which must not disturb the mapping.
TEST_F(GitHubClientTest, RepositoryFieldsAreMapped) {
  HttpFixture api([](const HttpRequest& r) {
    if (r.path == "/user/repos")
      return HttpResponse::Json(
          200, R"([{"full_name":"a/x","name":"x","owner":{"login":"a"},"description":"desc","html_url":"h",)"
               R"("default_branch":"","private":true,"fork":true,"archived":true,"language":null,)"
               R"("stargazers_count":7,"pushed_at":"2024-03-01T10:00:00.5+01:00","extra":[1,2]},)"
               R"({"full_name":"a/y","owner":null,"pushed_at":null}])");
    return HttpResponse::Json(404, R"({"message":"Not Found"})");
  });
  auto repos = Client(api.URL(), kToken).FetchRepos({});
  ASSERT_TRUE(repos) << repos.error().Text();
  ASSERT_EQ(repos->size(), 2u);
  const auto& x = (*repos)[0];
  EXPECT_EQ(x.FullName, "a/x");
  EXPECT_EQ(x.Owner, "a");
  EXPECT_EQ(x.Description, "desc");
  EXPECT_EQ(x.HTMLURL, "h");
  EXPECT_TRUE(x.Private && x.Fork && x.Archived);
  EXPECT_EQ(x.Language, "");
  EXPECT_EQ(x.Stars, 7);
  // The half second is dropped while the original offset is kept; the time is not converted to
  // UTC.
  EXPECT_EQ(x.PushedAt, "2024-03-01T10:00:00+01:00");
  // A missing or null time becomes this zero time and not an empty string. It is also why the
  // second repository sorts last.
  EXPECT_EQ(x.UpdatedAt, "0001-01-01T00:00:00Z");
  EXPECT_EQ(x.LatestCommitter, "");  // its lookup failed
  const auto& y = (*repos)[1];
  EXPECT_EQ(y.Owner, "");
  EXPECT_EQ(y.PushedAt, "0001-01-01T00:00:00Z");
  // An empty default branch is looked up as HEAD.
  bool sawHead = false;
  for (const auto& r : api.Requests()) sawHead |= r.path == "/repos/a/x/commits/HEAD";
  EXPECT_TRUE(sawHead);
}

// Each case serves one fixed answer to the listing, so the error must come from the first page.
TEST_F(GitHubClientTest, ListErrors) {
  // One byte over the cap of 4194304.
  const std::string big(kMaxJSONBody + 1, ' ');
  // Two brackets and kMaxJSONBody - 2 spaces make a valid empty array of exactly the permitted
  // size.
  std::string exact = "[" + std::string(kMaxJSONBody - 2, ' ') + "]";
  // Size is judged before status, so an oversize 502 reports its size and not its code. The 500
  // body is quoted with its blanks, unlike in the commit and archive errors further down. The
  // nested arrays take 2 x 2^20 = 2097152 bytes, which is under the cap, so the depth limit is
  // what stops them.
  struct Case {
    const char* name;
    HttpResponse resp;
    std::string want;  // exact text, or prefix when it ends in ": "
  } cases[] = {
      {"401", HttpResponse::Json(401, "{}"), "authentication failed (HTTP 401) — check your access token"},
      {"403", HttpResponse::Json(403, "{}"), "authentication failed (HTTP 403) — check your access token"},
      {"500 body quoted whole", HttpResponse::Json(500, "  boom \n"), "GitHub API returned HTTP 500:   boom \n"},
      {"oversize body", HttpResponse::Json(200, big),
       "reading response body: response body exceeds 4194304 bytes"},
      {"oversize error body is read first", HttpResponse::Json(502, big),
       "reading response body: response body exceeds 4194304 bytes"},
      {"not JSON", HttpResponse::Json(200, "<html>"), "decoding repos: "},
      {"not an array", HttpResponse::Json(200, R"({"message":"x"})"), "decoding repos: "},
      {"mistyped field", HttpResponse::Json(200, R"([{"stargazers_count":"many"}])"), "decoding repos: "},
      {"bad time", HttpResponse::Json(200, R"([{"pushed_at":"yesterday"}])"), "decoding repos: "},
      {"deep nesting", HttpResponse::Json(200, std::string(1 << 20, '[') + std::string(1 << 20, ']')),
       "decoding repos: JSON nested deeper than 64 levels"},
      {"exactly at the cap", HttpResponse::Json(200, exact), ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpFixture api([&](const HttpRequest&) { return c.resp; });
    auto r = Client(api.URL(), kToken).FetchRepos({});
    // An empty want marks the one case that must succeed.
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->empty());
      continue;
    }
    ASSERT_FALSE(r);
    if (c.want.ends_with(": "))
      EXPECT_THAT(r.error().Text(), StartsWith(c.want));
    else
      EXPECT_EQ(r.error().Text(), c.want);
  }
  HttpFixture dead([](const HttpRequest&) { return HttpResponse::Json(200, "[]"); });
  // The address is read while the server still runs; after Stop nothing accepts connections there.
  const std::string url = dead.URL();
  dead.Stop();
  auto down = Client(url, kToken).FetchRepos({});
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), StartsWith("fetching repos page 1: "));
}

// Asks for one commit at a time, which exposes the errors that a repository listing swallows.
TEST_F(GitHubClientTest, CommitLookups) {
  // One byte over the cap for error bodies, which is 65536 and far smaller than the one for JSON
  // answers.
  const std::string hugeError(kMaxErrorBody + 1, 'e');
  HttpFixture api([&](const HttpRequest& r) {
    // Paths are matched in their encoded form, so the branch with a slash is found only if the
    // client sent %2F.
    std::map<std::string, HttpResponse> answers = {
        {"/repos/o/plain/commits/HEAD", HttpResponse::Json(200, CommitJSON("Cee"))},
        {"/repos/o/authoronly/commits/main", HttpResponse::Json(200, CommitJSON(""))},
        {"/repos/o/nodate/commits/HEAD",
         HttpResponse::Json(200, R"({"commit":{"committer":{"name":"Cee"},"author":{"name":"A","date":null}}})")},
        {"/repos/o/nobody/commits/HEAD", HttpResponse::Json(200, R"({"commit":{}})")},
        {"/repos/o/denied/commits/HEAD", HttpResponse::Json(401, "{}")},
        {"/repos/o/gone/commits/HEAD", HttpResponse::Json(404, "\n  {\"message\":\"Not Found\"}  \n")},
        {"/repos/o/huge/commits/HEAD", HttpResponse::Json(500, hugeError)},
        {"/repos/o/bad/commits/HEAD", HttpResponse::Json(200, "{")},
        {"/repos/o/r/commits/feature%2Fwide", HttpResponse::Json(200, CommitJSON("Slash"))},
    };
    auto it = answers.find(r.path);
    // An unplanned path answers with its own target, so a wrongly built address is named in the
    // failing test's output.
    if (it == answers.end()) return HttpResponse::Json(599, "unexpected " + r.target);
    return it->second;
  });
  Client c(api.URL(), kToken);
  // An empty ref is looked up as HEAD, and blanks around owner and name are trimmed. With an empty
  // committer name the author's name and date are used together. In the nodate case the committer
  // has a name but no date and the author's date is null, so neither is complete and the lookup
  // fails.
  struct Case {
    const char* name;
    const char* ref;
    std::string want;  // "ok:<committer>@<date>" or the error text
  } cases[] = {
      {"o/plain", "", "ok:Cee@2024-05-06T07:08:09+02:00"},
      {"o/authoronly", "main", "ok:Ann Author@2023-01-01T00:00:00Z"},
      {"o/r", "feature/wide", "ok:Slash@2024-05-06T07:08:09+02:00"},
      {" o / plain ", "", "ok:Cee@2024-05-06T07:08:09+02:00"},
      {"o/nodate", "", "commit metadata missing"},
      {"o/nobody", "", "commit metadata missing"},
      {"o/denied", "", "authentication failed (HTTP 401)"},
      {"o/gone", "", "GitHub API returned HTTP 404: {\"message\":\"Not Found\"}"},
      {"o/huge", "", "GitHub API returned HTTP 500: <response body unavailable: response body exceeds 65536 bytes>"},
      {"o/bad", "", "decoding commit: "},
  };
  // The form of want selects the check: an "ok:" text is compared with the result, one ending in
  // ": " is a prefix, and anything else is the exact error.
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.FetchLatestCommit({}, cs.name, cs.ref);
    if (cs.want.starts_with("ok:")) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ("ok:" + r->committer + "@" + r->at, cs.want);
    } else if (cs.want.ends_with(": ")) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), StartsWith(cs.want));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), cs.want);
    }
  }

  // Malformed names must be refused before any request, for lookups and downloads alike. The
  // unchanged request count proves it, and the missing file shows that the download did not create
  // its target first.
  const size_t before = api.RequestCount();
  for (const char* name : {"noslash", "a/b/c", "/repo", "owner/", " / ", "", "a//b"}) {
    SCOPED_TRACE(name);
    auto r = c.FetchLatestCommit({}, name, "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "repository name must be in owner/repo format");
    auto d = c.DownloadRepoArchive({}, name, "", dir_ + "/never.zip");
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Text(), "repository name must be in owner/repo format");
  }
  EXPECT_EQ(api.RequestCount(), before);
  EXPECT_FALSE(Exists(dir_ + "/never.zip"));
}

// Repository 2 has the later push, so it is listed first, and its lookup on branch dev is denied.
// Even a 401 on a single lookup must leave the listing successful and the other repository filled
// in.
TEST_F(GitHubClientTest, FailedLookupLeavesOnlyThatRepositoryEmpty) {
  HttpFixture api([](const HttpRequest& r) {
    if (r.path == "/user/repos")
      return HttpResponse::Json(200, "[" + RepoJSON(1, "2024-01-01T00:00:01Z") + "," +
                                         RepoJSON(2, "2024-01-01T00:00:02Z", "dev") + "]");
    if (r.path == "/repos/octo/repo-2/commits/dev") return HttpResponse::Json(401, "{}");
    return HttpResponse::Json(200, CommitJSON("Cee"));
  });
  auto repos = Client(api.URL(), kToken).FetchRepos({});
  ASSERT_TRUE(repos) << repos.error().Text();
  ASSERT_EQ(repos->size(), 2u);
  EXPECT_EQ((*repos)[0].FullName, "octo/repo-2");
  EXPECT_EQ((*repos)[0].LatestCommitter, "");
  EXPECT_EQ((*repos)[0].LatestCommitAt, "");
  EXPECT_EQ((*repos)[1].LatestCommitter, "Cee");
}

// Measures on the server how many lookups overlap. Forty repositories fit on one short page, so a
// single listing request precedes them.
TEST_F(GitHubClientTest, AtMostFiveLookupsAtOnce) {
  std::atomic<int> inFlight{0}, peak{0};
  std::mutex mu;
  std::set<uint16_t> conns;
  HttpFixture api([&](const HttpRequest& r) {
    if (r.path == "/user/repos") return HttpResponse::Json(200, Page(0, 40));
    int now = ++inFlight;
    int p = peak.load();
    // Raises the peak without a lock. A failed exchange reloads p, so the loop ends once this
    // count is stored or another thread has stored one at least as high.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    {
      std::lock_guard lock(mu);
      conns.insert(r.peerPort);
    }
    // Holding each answer for a moment makes the lookups overlap; with instant replies the peak
    // might never rise above 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    --inFlight;
    return HttpResponse::Json(200, CommitJSON("Cee"));
  });
  auto repos = Client(api.URL(), kToken).FetchRepos({});
  ASSERT_TRUE(repos) << repos.error().Text();
  EXPECT_EQ(repos->size(), 40u);
  EXPECT_LE(peak.load(), kCommitWorkers);
  // The upper bound alone would also pass if lookups ran one after another, so this asks for real
  // overlap.
  EXPECT_GE(peak.load(), 2);
  EXPECT_LE(conns.size(), size_t(kCommitWorkers));
}

// Follows redirects within the same origin, to another host, to another port and in a loop. The
// token may go along only in the first case, where scheme, host and port stay the same.
TEST_F(GitHubClientTest, RedirectsDropTheTokenOffOrigin) {
  HttpFixture other(
      [](const HttpRequest& r) {
        if (r.path == "/user") return HttpResponse::Json(200, R"({"login":"elsewhere"})");
        if (r.path == "/nothing") return HttpResponse::Json(404, R"({"message":"Not Found"})");
        HttpResponse z;
        z.headers.emplace_back("Content-Type", "application/zip");
        // The letter after \x04 must not be a hex digit, or the compiler would read it as part of
        // the escape.
        z.body = "PK\x03\x04zip-from-" + r.path;
        return z;
      },
      "127.0.0.2");
  ASSERT_TRUE(other.Ok());
  // Same address as the main server but a different port, which already makes it another origin.
  HttpFixture samePortless([](const HttpRequest&) { return HttpResponse::Json(200, R"({"login":"port"})"); });
  HttpFixture api([&](const HttpRequest& r) {
    if (r.path == "/user") return HttpResponse::Redirect(302, "/moved/user");
    // Second hop of the chain: /user leads to /moved/user on the same server, and that leads to
    // the other host. The main server therefore sees two requests, and both should carry the
    // token.
    if (r.path == "/moved/user") return HttpResponse::Redirect(307, other.URL() + "/user");
    if (r.path == "/port/user") return HttpResponse::Redirect(301, samePortless.URL() + "/user");
    if (r.path == "/loop/user") return HttpResponse::Redirect(302, "/loop/user");
    if (r.path == "/repos/o/r/zipball/main") return HttpResponse::Redirect(302, other.URL() + "/codeload/r.zip");
    if (r.path == "/repos/o/r/zipball/missing") return HttpResponse::Redirect(302, other.URL() + "/nothing");
    return HttpResponse::Json(404, "{}");
  });

  auto login = Client(api.URL(), kToken).ValidateToken({});
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(*login, "elsewhere");
  auto apiReqs = api.Requests();
  ASSERT_EQ(apiReqs.size(), 2u);
  // Same origin: the token follows.
  EXPECT_EQ(apiReqs[1].path, "/moved/user");
  EXPECT_EQ(apiReqs[1].Header("Authorization"), std::string("Bearer ") + kToken);

  // Another host, and the same host on another port.
  auto port = Client(api.URL() + "/port", kToken).ValidateToken({});
  ASSERT_TRUE(port) << port.error().Text();
  EXPECT_EQ(*port, "port");

  auto dl = Client(api.URL(), kToken).DownloadRepoArchive({}, "o/r", "main", dir_ + "/r.zip");
  ASSERT_TRUE(dl) << dl.error().Text();
  EXPECT_EQ(Slurp(dir_ + "/r.zip"), "PK\x03\x04zip-from-/codeload/r.zip");

  // By now this server has received both the redirected login and the archive request, so both
  // paths are checked. Headers other than the token still travel.
  for (const auto& r : other.Requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_FALSE(r.HasHeader("Authorization"));
    EXPECT_EQ(r.Header("User-Agent"), "TessivaneQuorl/1.0");
  }
  ASSERT_EQ(samePortless.RequestCount(), 1u);
  EXPECT_FALSE(samePortless.Requests()[0].HasHeader("Authorization"));

  // The file appears only once the final answer says so.
  auto miss = Client(api.URL(), kToken).DownloadRepoArchive({}, "o/r", "missing", dir_ + "/missing.zip");
  ASSERT_FALSE(miss);
  EXPECT_THAT(miss.error().Text(), StartsWith("GitHub API returned HTTP 404: "));
  EXPECT_FALSE(Exists(dir_ + "/missing.zip"));

  // The server redirects the path to itself, so only the client's limit on hops can end the
  // request.
  auto loop = Client(api.URL() + "/loop", kToken).ValidateToken({});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Text(), "contacting GitHub API: stopped after 10 redirects");
}

// Goes through the outcomes of a download in turn and checks the file on disk after each, since
// the state of the target matters as much as the error text.
TEST_F(GitHubClientTest, ArchiveDownload) {
  const std::string zip = std::string("PK\x03\x04", 4) + std::string(100000, 'z');
  HttpFixture api([&](const HttpRequest& r) {
    if (r.path == "/repos/o/r/zipball") {
      HttpResponse z;
      z.body = zip;
      // Chunked framing declares no total length, so the client has to find the end from the
      // stream itself.
      z.framing = HttpResponse::Framing::Chunked;
      return z;
    }
    if (r.path == "/repos/o/r/zipball/empty") return HttpResponse::Json(200, "");
    if (r.path == "/repos/o/r/zipball/denied") return HttpResponse::Json(403, "{}");
    if (r.path == "/repos/o/r/zipball/broken") return HttpResponse::Json(500, "  server broke  ");
    // The declared length is one byte over the cap of 2147483648. The long pause means that a
    // client waiting for the body would hang, so the refusal has to come from the headers.
    if (r.path == "/repos/o/r/zipball/huge") {
      HttpResponse h;
      h.raw = [](HttpConn& c) {
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2147483649\r\n\r\nPK");
        c.Pause(std::chrono::seconds(300));
      };
      return h;
    }
    // Declares exactly the cap, sends no body and ends after the pause, which the client must
    // notice as an incomplete download.
    if (r.path == "/repos/o/r/zipball/limit") {
      HttpResponse h;
      h.raw = [](HttpConn& c) {
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n");
        c.Pause(std::chrono::milliseconds(300));
      };
      return h;
    }
    return HttpResponse::Json(404, "{}");
  });
  Client c(api.URL(), kToken);

  const std::string path = dir_ + "/repo.zip";
  // The mode of a new file depends on the process-wide umask. It is fixed for this one call, so
  // that 0644 can be expected, and put back at once.
  mode_t old = ::umask(022);
  // An empty ref asks for /repos/o/r/zipball with no segment behind it.
  auto ok = c.DownloadRepoArchive({}, "o/r", "", path);
  ::umask(old);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(Slurp(path), zip);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  ASSERT_TRUE(c.DownloadRepoArchive({}, "o/r", "empty", path));
  // The same path held the full archive a moment ago, so an empty read shows that the old content
  // was truncated.
  EXPECT_EQ(Slurp(path), "");

  // Over the cap by declaration: an existing file stays as it was.
  std::ofstream(path) << "previous";
  auto huge = c.DownloadRepoArchive({}, "o/r", "huge", path);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Text(), "archive is too large: 2147483649 bytes exceeds 2147483648 bytes");
  EXPECT_EQ(Slurp(path), "previous");
  // With no earlier file at the path, the same refusal must not create one.
  auto hugeNew = c.DownloadRepoArchive({}, "o/r", "huge", dir_ + "/new.zip");
  ASSERT_FALSE(hugeNew);
  EXPECT_FALSE(Exists(dir_ + "/new.zip"));

  // Exactly at the cap is allowed to start (the body then breaks off).
  auto atCap = c.DownloadRepoArchive({}, "o/r", "limit", dir_ + "/cap.zip");
  ASSERT_FALSE(atCap);
  EXPECT_THAT(atCap.error().Text(), StartsWith("writing archive: "));
  // The file is created when the headers are accepted and is not removed when the body fails, so a
  // caller may find a partial archive after an error.
  EXPECT_TRUE(Exists(dir_ + "/cap.zip"));

  auto denied = c.DownloadRepoArchive({}, "o/r", "denied", dir_ + "/d.zip");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Text(), "authentication failed (HTTP 403) — check your access token");
  auto broken = c.DownloadRepoArchive({}, "o/r", "broken", dir_ + "/b.zip");
  ASSERT_FALSE(broken);
  // The blanks around the body are trimmed here, while the repository listing quotes them.
  EXPECT_EQ(broken.error().Text(), "GitHub API returned HTTP 500: server broke");
  EXPECT_FALSE(Exists(dir_ + "/d.zip") || Exists(dir_ + "/b.zip"));

  // The server's answer is good in this case, so the missing folder is the sole cause of the
  // failure.
  auto noDir = c.DownloadRepoArchive({}, "o/r", "", dir_ + "/no/such/dir.zip");
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().Text(), "creating file: no such file or directory");
}

// Without a declared length the cap has to be enforced while writing. The limit is lowered to 256
// KiB through the options to keep the test small.
TEST_F(GitHubClientTest, ArchiveWithoutLengthStopsPastTheCap) {
  constexpr uint64_t kCap = 256 * 1024;
  HttpFixture api([&](const HttpRequest& r) {
    HttpResponse h;
    const bool over = r.path.ends_with("/over");
    // Both values are captured by copy, because the function may run after the handler that built
    // it has returned and its locals are gone.
    h.raw = [over, kCap](HttpConn& c) {
      // No length: the body runs until the connection closes.
      if (!c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
      std::string block(4096, 'a');
      uint64_t sent = 0;
      // The fitting case sends 262144 bytes, which is 64 blocks of 4096 and exactly the cap. The
      // other offers four times as much, and its loop ends early when a write fails because the
      // client has hung up.
      const uint64_t total = over ? kCap * 4 : kCap;
      while (sent < total && c.Write(block)) sent += block.size();
    };
    return h;
  });
  Client c(api.URL(), kToken, With([&](Options& o) { o.archiveLimit = kCap; }));
  auto fits = c.DownloadRepoArchive({}, "o/r", "fits", dir_ + "/fits.zip");
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(Slurp(dir_ + "/fits.zip").size(), kCap);

  auto over = c.DownloadRepoArchive({}, "o/r", "over", dir_ + "/over.zip");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), Sprintf("writing archive: archive exceeds %d bytes", kCap));
  // What was written stays.
  EXPECT_EQ(Slurp(dir_ + "/over.zip").size(), kCap);
}

// The limit covers a request from start to finish. One path never answers and the other keeps
// sending, so a timeout that restarted with each byte received would pass the first and hang on
// the second.
TEST_F(GitHubClientTest, WholeRequestTimeout) {
  HttpFixture api([](const HttpRequest& r) {
    HttpResponse h;
    if (r.path == "/user/repos") {
      // Headers never come.
      h.raw = [](HttpConn& c) { c.Pause(std::chrono::seconds(300)); };
    } else {
      // A body that trickles forever: each byte in time, the whole too slow.
      h.raw = [](HttpConn& c) {
        if (!c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"login\":\"")) return;
        // At 20 ms a byte the declared 100000 bytes would need over half an hour. The loop stops
        // when the client closes the connection.
        while (c.Write("x") && c.Pause(std::chrono::milliseconds(20))) {
        }
      };
    }
    return h;
  });
  Client c(api.URL(), kToken, With([](Options& o) { o.timeout = std::chrono::milliseconds(400); }));
  auto t0 = std::chrono::steady_clock::now();
  auto repos = c.FetchRepos({});
  ASSERT_FALSE(repos);
  EXPECT_EQ(repos.error().Text(), "fetching repos page 1: request timed out after 400ms");
  auto user = c.ValidateToken({});
  ASSERT_FALSE(user);
  // The prefix differs from the listing's because the headers did arrive here, so time ran out
  // while reading the body.
  EXPECT_EQ(user.error().Text(), "reading user response: request timed out after 400ms");
  // Without the timeout the server would hold each request 300 s or more.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
}

// Cancels once from another thread while the request is waiting, then again with a token that is
// already stopped.
TEST_F(GitHubClientTest, CancellationAbortsTheRequestInFlight) {
  HttpFixture api([](const HttpRequest&) {
    HttpResponse h;
    h.raw = [](HttpConn& c) { c.Pause(std::chrono::seconds(300)); };
    return h;
  });
  Client c(api.URL(), kToken);
  std::stop_source stop;
  // The delay gives the request time to reach the server. The thread is declared after the stop
  // source and joins on destruction, so the source outlives it.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.ValidateToken(stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "contacting GitHub API: request cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));  // the server holds it 300 s

  // Already cancelled: nothing is waited for.
  auto again = c.FetchRepos(stop.get_token());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "fetching repos page 1: request cancelled");
}

// Uses a certificate authority made for this test to check trust, host name and a redirect out of
// HTTPS. Request counts on the servers show whether anything was sent after a failed handshake.
TEST_F(GitHubClientTest, HTTPSVerifiesTheServer) {
  if (!testsupport::MakeTestCertificates(dir_)) GTEST_SKIP() << "openssl could not make test certificates";
  const testsupport::TlsFiles tls{dir_ + "/server.crt", dir_ + "/server.key"};
  HttpFixture plain([](const HttpRequest&) { return HttpResponse::Json(200, R"({"login":"plain"})"); });
  // Shared by the two TLS servers, so they differ in their address and not in their answers.
  auto handler = [&](const HttpRequest& r) {
    if (r.path == "/down/user") return HttpResponse::Redirect(302, plain.URL() + "/user");
    return HttpResponse::Json(200, R"({"login":"secure"})");
  };
  HttpFixture api(handler, "127.0.0.1", tls);
  ASSERT_TRUE(api.Ok());
  ASSERT_THAT(api.URL(), StartsWith("https://"));

  // caFile makes the client trust the test authority, without which the same server is rejected
  // below.
  auto ok = Client(api.URL(), kToken, With([&](Options& o) { o.caFile = dir_ + "/ca.crt"; })).ValidateToken({});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "secure");
  ASSERT_EQ(api.RequestCount(), 1u);
  EXPECT_EQ(api.Requests()[0].Header("Authorization"), std::string("Bearer ") + kToken);

  // An untrusted certificate: the request never gets as far as the token.
  auto untrusted = Client(api.URL(), kToken).ValidateToken({});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().Text(), StartsWith("contacting GitHub API: "));
  // Still the one request from the successful call, so the rejected attempt never reached the
  // handler.
  EXPECT_EQ(api.RequestCount(), 1u);

  // A trusted certificate for another name.
  HttpFixture misnamed(handler, "127.0.0.2", tls);
  ASSERT_TRUE(misnamed.Ok());
  auto wrongName = Client(misnamed.URL(), kToken, With([&](Options& o) { o.caFile = dir_ + "/ca.crt"; })).ValidateToken({});
  ASSERT_FALSE(wrongName);
  EXPECT_THAT(wrongName.error().Text(), StartsWith("contacting GitHub API: "));
  EXPECT_EQ(misnamed.RequestCount(), 0u);

  // A downgrade to plain HTTP leaves the token behind.
  auto down = Client(api.URL() + "/down", kToken, With([&](Options& o) { o.caFile = dir_ + "/ca.crt"; })).ValidateToken({});
  ASSERT_TRUE(down) << down.error().Text();
  // The redirect itself is followed and its answer used; what changes is that the request goes out
  // without credentials.
  EXPECT_EQ(*down, "plain");
  ASSERT_EQ(plain.RequestCount(), 1u);
  EXPECT_FALSE(plain.Requests()[0].HasHeader("Authorization"));
}

}  // namespace
}  // namespace tq::githubclient
