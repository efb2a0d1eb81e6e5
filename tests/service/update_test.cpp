// The update check against fixture servers for the GitHub releases API and a
// manifest feed, through the dispatcher and through the checkers directly.
#include <algorithm>
#include <mutex>

#include "githubclient/decode.hpp"
#include "service/harness.hpp"
#include "support/cputime.hpp"
#include "support/httpfixture/httpfixture.hpp"
#include "updater/updater.hpp"

namespace tq::servicetest {
namespace {

using tq::testsupport::HttpFixture;
using tq::testsupport::HttpRequest;
using tq::testsupport::HttpResponse;

TEST(Versions, NormaliseAndCompare) {
  // The surrounding spaces and one lowercase v go, while the build suffix after the dash stays.
  // The next line shows that a capital V is left alone.
  EXPECT_EQ(tq::updater::normaliseVersion("  v3.0.0-6740553 "), "3.0.0-6740553");
  EXPECT_EQ(tq::updater::normaliseVersion("V1"), "V1");
  struct Case {
    const char *latest, *current;
    bool newer;
  };
  const Case cases[] = {
      {"3.0.1", "3.0.0-6740553", true},  {"3.0.0", "3.0.0-6740553", false}, {"2.9.9", "3.0.0-6740553", false},
      {"3.0.0.1", "3.0.0-6740553", true}, {"3rc1.1", "3.0", true},          {"9.9", "dev", false},
      {"9.9", "", false},                 {"x.1", "0.0", true},             {"-1", "0", false},
      {"99999999999999999999999", "1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tq::updater::isNewer(c.latest, c.current), c.newer) << c.latest << " vs " << c.current;
}

TEST(Manifest, ObjectOrBareVersion) {
  // A feed may hold a JSON object or just the version as text. Both forms pass through the same
  // clean-up, so v3.1.0 comes out as 3.1.0 either way.
  auto a = tq::updater::parseManifest(R"({"version":"v3.1.0","releaseURL":"u","releaseNotes":"n"})", "3.0.0");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Available);
  EXPECT_EQ(a->LatestVersion, "3.1.0");
  EXPECT_EQ(a->ReleaseNotes, "n");
  auto b = tq::updater::parseManifest("v3.1.0\n", "3.0.0");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->LatestVersion, "3.1.0");
  EXPECT_TRUE(b->ReleaseURL.empty());
  // Text with nothing but white space is an error, not a manifest that offers no update.
  EXPECT_FALSE(tq::updater::parseManifest("  \n", "3.0.0"));
  auto c = tq::updater::parseManifest(R"({"latestVersion":"","version":"2.0"})", "3.0.0");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Available);
}

// Answers of servers and files the user imports are read in time linear in
// their width: a reader that searched an object's earlier keys on every insert
// took 33 s for 100,000 keys while the page's other calls waited.
class WideJSON : public Facade {};

TEST_F(WideJSON, ObjectsFromOutsideAreReadInLinearTime) {
  // The head must hold at least one member, because each added key starts with a comma. With two
  // keys and the manifest head the result is {"version":"3.1.0","k0":0,"k1":0}.
  auto wide = [](std::string head, int keys) {
    std::string s = "{" + head;
    for (int i = 0; i < keys; ++i) s += ",\"k" + std::to_string(i) + "\":0";
    return s + "}";
  };
  // Building the text and reading it are separate functions so that the timing below can cover the
  // read alone.
  struct Case {
    const char* name;
    std::function<std::string(int)> text;
    std::function<void(const std::string&)> read;
  };
  // The first three readers also check what was parsed, so a reader that gave up early on wide
  // input could not pass as fast. The import's result is dropped, as only its time matters here.
  const Case cases[] = {
      {"update manifest", [&](int n) { return wide(R"("version":"3.1.0")", n); },
       [](const std::string& t) { EXPECT_TRUE(tq::updater::parseManifest(t, "3.0.0")->Available); }},
      {"release answer", [&](int n) { return wide(R"("tag_name":"v3.1.0")", n); },
       [](const std::string& t) { EXPECT_EQ(tq::updater::decodeRelease(t)->TagName, "v3.1.0"); }},
      {"repository page", [&](int n) { return "[" + wide(R"("name":"r","full_name":"o/r")", n) + "]"; },
       [](const std::string& t) { EXPECT_TRUE(tq::githubclient::DecodeRepos(t)); }},
      {"profile import",
       [&](int n) { return "[" + wide(R"("displayName":"w","protocol":"ssh","host":"h","port":22)", n) + "]"; },
       [this](const std::string& t) { Call("ImportProfiles", {t, "duplicate"}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The least of two reads of each width: a read is only ever slowed by
    // what else the machine does.
    double cpu[2] = {1e9, 1e9};
    // The limit after the inner loop is three times the linear growth and well under the quadratic
    // one. If the small read took 0.01 s, the large one may take 0.29 s: linear needs about 0.08
    // s, searching earlier keys about 0.64 s. The constant 0.05 keeps noise from deciding when the
    // small read is close to zero.
    for (int k = 0; k < 2; ++k) {
      const std::string text = c.text(k == 0 ? 20000 : 160000);
      for (int rep = 0; rep < 2; ++rep) {
        const double t0 = tq::testsupport::ThreadCPUSeconds();
        c.read(text);
        cpu[k] = std::min(cpu[k], tq::testsupport::ThreadCPUSeconds() - t0);
      }
    }
    // Eight times the keys: linear gives 8 (9 with the n log n of settling
    // repeated keys); searching earlier keys gives 64.
    EXPECT_LT(cpu[1], 24 * cpu[0] + 0.05) << cpu[0] << " s, then " << cpu[1] << " s";
  }
}

// The fixture's handler and the test share next_ and last_: Serve sets the answer, a call through
// the service makes the request, and Last shows what was asked.
class Updates : public Facade {
 protected:
  // The answer stays in place for each later request until Serve is called again, so a test must
  // replace it before checking another case.
  void Serve(HttpResponse r) {
    std::lock_guard lock(mu_);
    next_ = std::move(r);
  }
  void SetUp() override {
    Facade::SetUp();
    // The request is recorded and the answer copied under one lock, so a handler running on
    // another thread never sees a half-replaced response.
    fixture_ = std::make_unique<HttpFixture>([this](const HttpRequest& req) {
      std::lock_guard lock(mu_);
      last_ = req;
      return next_;
    });
    ASSERT_TRUE(fixture_->Ok());
    // The checks go to the local fixture from here on. The current version carries both a leading
    // v and a build suffix, so the tests also see it normalised in the results.
    tq::service::UpdateSettings s;
    s.githubAPIBase = fixture_->URL();
    s.manifestURL = "";
    s.currentVersion = "v3.0.0-6740553";
    svc_->SetUpdateSettings(s);
  }
  // Returns a copy, so the test can inspect it after the lock is released.
  HttpRequest Last() {
    std::lock_guard lock(mu_);
    return last_;
  }

  std::mutex mu_;
  HttpResponse next_;
  HttpRequest last_;
  // Declared last and therefore destroyed first, while the mutex and the two messages its handler
  // uses still exist.
  std::unique_ptr<HttpFixture> fixture_;
};

// The tag is repeated in the name and the page address, so a result can be traced back to the
// release that was served.
std::string Release(const std::string& tag, bool pre = false, const std::string& body = "notes") {
  return tq::Json{{"tag_name", tag},
                  {"name", "Release " + tag},
                  {"html_url", "https://example.org/r/" + tag},
                  {"published_at", "2026-12-01T10:00:00Z"},
                  {"body", body},
                  {"prerelease", pre},
                  {"draft", false},
                  {"assets", tq::Json::array()}}
      .dump();
}

TEST_F(Updates, GitHubLatestRelease) {
  Serve(HttpResponse::Json(200, Release("v3.0.1")));
  tq::Json r = Must("CheckForUpdates");
  // The whole object is compared, so a missing, renamed or additional key fails as well as a wrong
  // value.
  EXPECT_EQ(r, (tq::Json{{"available", true},
                         {"currentVersion", "3.0.0-6740553"},
                         {"latestVersion", "3.0.1"},
                         {"releaseURL", "https://example.org/r/v3.0.1"},
                         {"releaseName", "Release v3.0.1"},
                         {"releaseNotes", "notes"},
                         {"publishedAt", "2026-12-01T10:00:00Z"}}));
  HttpRequest req = Last();
  EXPECT_EQ(req.path, "/repos/tessivane-quorl/tessivane-quorl/releases/latest");
  EXPECT_EQ(req.Header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.Header("User-Agent"), "TessivaneQuorl-UpdateChecker");

  // The same three numbers as the running version, without its build suffix, do not count as an
  // update.
  Serve(HttpResponse::Json(200, Release("v3.0.0")));
  EXPECT_EQ(Must("CheckForUpdates")["available"], false);
  // A prerelease is not offered even though 9.0.0 is far ahead, but its version is still reported.
  Serve(HttpResponse::Json(200, Release("v9.0.0", true)));
  r = Must("CheckForUpdates");
  EXPECT_EQ(r["available"], false);
  EXPECT_EQ(r["latestVersion"], "9.0.0");
  EXPECT_EQ(r["releaseURL"], "");
  EXPECT_EQ(r["releaseNotes"], "");

  // A 404 from the releases API is a normal answer, not a failure: no update, with the running
  // version given as the latest. Other statuses, such as the 500 below, are errors.
  Serve(HttpResponse::Json(404, R"({"message":"Not Found"})"));
  r = Must("CheckForUpdates");
  EXPECT_EQ(r["available"], false);
  EXPECT_EQ(r["latestVersion"], "3.0.0-6740553");

  Serve(HttpResponse::Json(500, "{}"));
  EXPECT_EQ(MustFail("CheckForUpdates"), "updater: GitHub API returned 500");
  Serve(HttpResponse::Json(200, "{not json"));
  // Comparing rfind from position 0 with 0 is a starts-with test, which leaves the JSON parser's
  // own wording after the prefix open.
  EXPECT_EQ(MustFail("CheckForUpdates").rfind("updater: failed to decode response: ", 0), 0u);
}

TEST_F(Updates, NotesAreCutAtFiveHundredBytes) {
  // Exactly 500 bytes pass unchanged. At 501 the first 500 are kept and an ellipsis follows, which
  // is three bytes in UTF-8, so the result is 503 bytes long.
  Serve(HttpResponse::Json(200, Release("v4", false, std::string(500, 'n'))));
  EXPECT_EQ(Must("CheckForUpdates")["releaseNotes"], std::string(500, 'n'));
  Serve(HttpResponse::Json(200, Release("v4", false, std::string(501, 'n'))));
  EXPECT_EQ(Must("CheckForUpdates")["releaseNotes"], std::string(500, 'n') + "\xE2\x80\xA6");
  // A cut inside a character shows the replacement character.
  std::string body = std::string(499, 'n') + "\xC3\xA9" + "tail";
  // The 499 letters and the byte C3 fill the 500, and A9 is cut off. The lone C3 is replaced by
  // the three bytes EF BF BD before the ellipsis is added.
  Serve(HttpResponse::Json(200, Release("v4", false, body)));
  EXPECT_EQ(Must("CheckForUpdates")["releaseNotes"], std::string(499, 'n') + "\xEF\xBF\xBD" + "\xE2\x80\xA6");
}

TEST_F(Updates, BodyLimitAndTransportErrors) {
  // The two braces bring the body to 1048577 bytes, one over the limit; the padding below brings
  // it to exactly 1048576, which must still be read.
  std::string pad(1048577 - 2, ' ');
  Serve(HttpResponse::Json(200, "{" + pad + "}"));
  EXPECT_EQ(MustFail("CheckForUpdates"), "updater: failed to read response: response exceeds 1048576 bytes");
  std::string fits(1048576 - 2, ' ');
  Serve(HttpResponse::Json(200, "{" + fits + "}"));
  EXPECT_TRUE(Call("CheckForUpdates"));

  // Stopping the fixture makes the next request fail in transport, so this has to be the last step
  // of the test.
  fixture_->Stop();
  EXPECT_EQ(MustFail("CheckForUpdates").rfind("updater: request failed: ", 0), 0u);
}

TEST_F(Updates, ManifestFeed) {
  // A fresh settings object replaces the one from SetUp, so the fixture's address has to be given
  // again, this time in the feed URL.
  tq::service::UpdateSettings s;
  s.manifestURL = fixture_->URL() + "/feed/{platform}/{os}-{arch}.json";
  s.currentVersion = "v3.0.0-6740553";
  svc_->SetUpdateSettings(s);
  Serve(HttpResponse::Json(200, R"({"latestVersion":"3.2.0","releaseURL":"https://e/r","releaseName":"R",)"
                                R"("releaseNotes":")" + std::string(600, 'x') + R"(","publishedAt":"p"})"));
  tq::Json r = Must("CheckForUpdates");
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["latestVersion"], "3.2.0");
  EXPECT_EQ(r["releaseNotes"].get<std::string>().size(), 600u);  // manifests are not cut
  HttpRequest req = Last();
  // Both {platform} and {os} are filled with the same operating system name, and {arch} with the
  // architecture.
  std::string os = tq::service::PlatformOS(), arch = tq::service::PlatformArch();
  EXPECT_EQ(req.path, "/feed/" + os + "/" + os + "-" + arch + ".json");
  EXPECT_EQ(req.Header("Accept"), "application/json, text/plain");

  HttpResponse plain;
  plain.headers = {{"Content-Type", "text/plain"}};
  plain.body = "v3.1.0\n";
  Serve(plain);
  r = Must("CheckForUpdates");
  EXPECT_EQ(r["latestVersion"], "3.1.0");
  EXPECT_EQ(r["releaseURL"], "");
  plain.body = "   ";
  Serve(plain);
  EXPECT_EQ(MustFail("CheckForUpdates"), "updater: update manifest is empty");
  // Unlike the releases API, a manifest feed that answers 404 is reported as an error.
  Serve(HttpResponse::Json(404, "{}"));
  EXPECT_EQ(MustFail("CheckForUpdates"), "updater: update server returned 404");

  EXPECT_EQ(tq::updater::URLChecker("", "1").Check().error().Text(), "updater: update manifest URL is empty");
  // A scheme other than HTTP is turned down while the request is being made up, so nothing needs
  // to listen at that address.
  EXPECT_EQ(tq::updater::URLChecker("ftp://x/y", "1").Check().error().Text().rfind("updater: failed to create request: ", 0),
            0u);
}

}  // namespace
}  // namespace tq::servicetest
