/*
 * Asks a server for the latest version and compares it with the running one. Both checkers fetch
 * through httpGet, which caps time and size, and then read the answer their own way: Checker
 * decodes a GitHub release, URLChecker a manifest that is either a JSON object or a bare version.
 * Versions pass through normaliseVersion before isNewer compares them, so a leading "v" on either
 * side makes no difference. Callers of httpGet look at the status before bodyError, because an
 * answer can carry both.
 */
#include "updater/updater.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/format.hpp"
#include "core/strings.hpp"

namespace tq::updater {

// The notes go through ToValidUTF8 because Checker::Check cuts them at a byte count, which can
// split a character.
void to_json(tq::Json& j, const UpdateInfo& u) {
  j = tq::Json{{"available", u.Available},        {"currentVersion", u.CurrentVersion},
               {"latestVersion", u.LatestVersion}, {"releaseURL", u.ReleaseURL},
               {"releaseName", u.ReleaseName},     {"releaseNotes", tq::ToValidUTF8(u.ReleaseNotes)},
               {"publishedAt", u.PublishedAt}};
}

// Trims first, so that a 'v' behind white space is found: " v1.2.3\n" becomes "1.2.3". Only one
// lower-case 'v' is removed.
std::string normaliseVersion(std::string_view v) {
  std::string_view t = tq::TrimSpace(v);
  if (!t.empty() && t.front() == 'v') t.remove_prefix(1);
  return std::string(t);
}

namespace {

// The leading decimal number of a version part: an optional sign, then
// digits up to the first other character; none counts 0.
int64_t LeadingNumber(std::string_view part) {
  size_t i = 0;
  bool neg = false;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) {
    neg = part[i] == '-';
    ++i;
  }
  int64_t n = 0;
  bool any = false;
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i) {
    any = true;
    int64_t next;
    if (__builtin_mul_overflow(n, 10, &next) || __builtin_add_overflow(next, part[i] - '0', &next)) {
      n = INT64_MAX;  // saturate: an absurd part is simply large
      // Goes on through the remaining digits; each overflows again, so the value stays at the
      // maximum.
      continue;
    }
    n = next;
  }
  if (!any) return 0;
  return neg ? -n : n;
}

}  // namespace

// Compares part by part as numbers, with missing parts counting 0: "1.10.0" is newer than "1.9.3"
// because 10 > 9, while "1.2" and "1.2.0" are equal. Text after the digits is ignored, so
// "1.2.0-rc1" equals "1.2.0". An empty or "dev" current version is never offered an update.
bool isNewer(std::string_view latest, std::string_view current) {
  if (current.empty() || current == "dev") return false;
  auto a = tq::Split(latest, ".");
  auto b = tq::Split(current, ".");
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < a.size() ? LeadingNumber(a[i]) : 0;
    int64_t y = i < b.size() ? LeadingNumber(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

// Tries a JSON object first, with "latestVersion" preferred to "version", then takes the body as a
// bare version. A body of 1.5 does parse as JSON, but as a number, so it too ends up as bare text.
// Gives nullopt when nothing is left after normalising.
std::optional<UpdateInfo> parseManifest(std::string_view body, const std::string& current) {
  try {
    auto parsed = tq::ParseJSON(body);
    if (!parsed) throw std::runtime_error(parsed.error().Text());
    const tq::Json& j = *parsed;
    if (j.is_object()) {
      std::string latest = normaliseVersion(tq::JsonString(j, "latestVersion"));
      if (latest.empty()) latest = normaliseVersion(tq::JsonString(j, "version"));
      if (!latest.empty()) {
        UpdateInfo u;
        u.Available = isNewer(latest, current);
        u.CurrentVersion = current;
        u.LatestVersion = latest;
        u.ReleaseURL = tq::JsonString(j, "releaseURL");
        u.ReleaseName = tq::JsonString(j, "releaseName");
        u.ReleaseNotes = tq::JsonString(j, "releaseNotes");
        u.PublishedAt = tq::JsonString(j, "publishedAt");
        return u;
      }
    }
  } catch (const std::exception&) {
    // not JSON: a bare version below
  }
  std::string bare = normaliseVersion(body);
  if (bare.empty()) return std::nullopt;
  UpdateInfo u;
  u.Available = isNewer(bare, current);
  u.CurrentVersion = current;
  u.LatestVersion = bare;
  return u;
}

namespace {

void GlobalInit() {
  static std::once_flag once;
  // Requests may start on several threads at once; call_once makes the later ones wait until
  // curl's global set-up is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct BodySink {
  std::string body;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * nmemb;
  // A body of exactly kMaxBodyBytes still passes. The chunk that would go over is dropped whole,
  // and the flag lets httpGet tell this abort from a network failure.
  if (sink->body.size() + n > kMaxBodyBytes) {
    sink->tooLarge = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

// Fails only when the request could not be built or ended without any HTTP status. Once a status
// has arrived, a broken or oversized transfer still gives an answer, with the status, the bytes
// received so far and bodyError set.
tq::Result<HttpAnswer> httpGet(const std::string& url, const std::string& accept) {
  GlobalInit();
  bool secure = false;
  {
    std::unique_ptr<CURLU, CurlFree> parsed(curl_url());
    if (!parsed) return tq::Fail("updater: failed to create request: out of memory");
    CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
    // curl reads the URL as a C string and would stop at an embedded NUL, so that case is looked
    // for separately.
    if (uc != CURLUE_OK || url.find('\0') != std::string::npos) {
      return tq::Failf("updater: failed to create request: %w", tq::Errorf("parse %q: %s", url, curl_url_strerror(uc)));
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      std::string s = tq::ToLower(scheme);
      // curl allocated the scheme text; the lower-cased copy is made before it is freed.
      curl_free(scheme);
      if (s != "http" && s != "https") {
        return tq::Failf("updater: failed to create request: %w", tq::Errorf("unsupported protocol scheme %q", s));
      }
      secure = s == "https";
    }
  }
  std::unique_ptr<CURL, CurlFree> easy(curl_easy_init());
  if (!easy) return tq::Fail("updater: failed to create request: out of memory");
  // curl keeps a pointer to this list rather than a copy, so it must live until the transfer ends.
  std::unique_ptr<curl_slist, CurlFree> headers(curl_slist_append(nullptr, ("Accept: " + accept).c_str()));
  BodySink sink;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kRequestTimeout).count()));
  // Keeps curl from using signals for timeouts, which is not thread-safe.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A feed asked over TLS never continues in the clear.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  HttpAnswer ans;
  ans.status = status;
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (sink.tooLarge) {
      ans.bodyError = tq::Errorf("response exceeds %d bytes", kMaxBodyBytes);
    } else if (status == 0) {
      return tq::Failf("updater: request failed: %w", tq::Errorf("Get %q: %s", url, why));
    } else {
      ans.bodyError = tq::Error(why);
    }
  }
  ans.body = std::move(sink.body);
  return ans;
}

tq::Result<Release> decodeRelease(std::string_view body) {
  Release rel;
  try {
    auto parsed = tq::ParseJSON(body);
    // Thrown so that a parse failure leaves through the same catch, with the same message prefix,
    // as a body that is not an object.
    if (!parsed) throw std::runtime_error(parsed.error().Text());
    const tq::Json& j = *parsed;
    if (!j.is_object()) throw std::runtime_error("expected a release object");
    tq::ReadField(j, "tag_name", rel.TagName);
    tq::ReadField(j, "name", rel.Name);
    tq::ReadField(j, "html_url", rel.HTMLURL);
    tq::ReadField(j, "published_at", rel.PublishedAt);
    tq::ReadField(j, "body", rel.Body);
    tq::ReadField(j, "prerelease", rel.Prerelease);
    tq::ReadField(j, "draft", rel.Draft);
  } catch (const std::exception& e) {
    return tq::Failf("updater: failed to decode response: %w", tq::Error(e.what()));
  }
  return rel;
}

// Trailing slashes are stripped from apiBase because Check appends a path that begins with one.
Checker::Checker(std::string owner, std::string repo, std::string currentVersion, std::string apiBase)
    : owner_(std::move(owner)),
      repo_(std::move(repo)),
      current_(normaliseVersion(currentVersion)),
      apiBase_(std::move(apiBase)) {
  while (!apiBase_.empty() && apiBase_.back() == '/') apiBase_.pop_back();
}

tq::Result<UpdateInfo> Checker::Check() const {
  const std::string url = apiBase_ + tq::Sprintf("/repos/%s/%s/releases/latest", owner_, repo_);
  auto ans = httpGet(url, "application/vnd.github+json");
  if (!ans) return tq::Fail(ans.error());
  UpdateInfo u;
  u.CurrentVersion = current_;
  // GitHub answers 404 when a repository has no published release, so this counts as up to date
  // and not as an error.
  if (ans->status == 404) {
    u.LatestVersion = current_;
    return u;
  }
  if (ans->status != 200) return tq::Failf("updater: GitHub API returned %d", ans->status);
  if (ans->bodyError) return tq::Failf("updater: failed to read response: %w", *ans->bodyError);
  auto rel = decodeRelease(ans->body);
  if (!rel) return tq::Fail(rel.error());
  u.LatestVersion = normaliseVersion(rel->TagName);
  // A draft or prerelease still reports its version, but is not marked available and carries no
  // notes or link.
  if (rel->Draft || rel->Prerelease) return u;
  u.Available = isNewer(u.LatestVersion, current_);
  // Counts bytes: 500 pass unchanged, while 501 become the first 500 plus an ellipsis.
  u.ReleaseNotes = rel->Body.size() > 500 ? rel->Body.substr(0, 500) + "\xE2\x80\xA6" : rel->Body;
  u.ReleaseURL = rel->HTMLURL;
  u.ReleaseName = rel->Name;
  u.PublishedAt = rel->PublishedAt;
  return u;
}

URLChecker::URLChecker(std::string url, std::string currentVersion)
    : url_(std::move(url)), current_(normaliseVersion(currentVersion)) {}

// Unlike Checker::Check, a 404 is an error here, as is every status but 200.
tq::Result<UpdateInfo> URLChecker::Check() const {
  if (url_.empty()) return tq::Fail("updater: update manifest URL is empty");
  auto ans = httpGet(url_, "application/json, text/plain");
  if (!ans) return tq::Fail(ans.error());
  if (ans->status != 200) return tq::Failf("updater: update server returned %d", ans->status);
  if (ans->bodyError) return tq::Failf("updater: failed to read response: %w", *ans->bodyError);
  auto info = parseManifest(ans->body, current_);
  if (!info) return tq::Fail("updater: update manifest is empty");
  return *info;
}

}  // namespace tq::updater
