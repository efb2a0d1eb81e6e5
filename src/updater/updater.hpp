// Is a newer release out? One HTTP GET (libcurl, 10 s for the whole request,
// body at most 1 MiB) against the GitHub releases API or an update manifest.
// Nothing is downloaded or installed. Each check makes its own client, so
// checkers share nothing and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/json.hpp"

namespace tq::updater {

inline constexpr size_t kMaxBodyBytes = 1048576;
inline constexpr auto kRequestTimeout = std::chrono::seconds(10);
inline constexpr const char* kUserAgent = "TessivaneQuorl-UpdateChecker";

struct UpdateInfo {
  bool Available = false;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string ReleaseURL;
  std::string ReleaseName;
  std::string ReleaseNotes;
  std::string PublishedAt;
};
void to_json(tq::Json& j, const UpdateInfo& u);

struct Release {
  std::string TagName;
  std::string Name;
  std::string HTMLURL;
  std::string PublishedAt;
  std::string Body;
  bool Prerelease = false;
  bool Draft = false;
};

struct Manifest {
  std::string LatestVersion;
  std::string Version;
  std::string ReleaseURL;
  std::string ReleaseName;
  std::string ReleaseNotes;
  std::string PublishedAt;
};

class Checker {
 public:
  // apiBase: the REST API root, "https://api.github.com" for the public service.
  Checker(std::string owner, std::string repo, std::string currentVersion,
          std::string apiBase = "https://api.github.com");
  tq::Result<UpdateInfo> Check() const;

 private:
  std::string owner_, repo_, current_, apiBase_;
};

class URLChecker {
 public:
  URLChecker(std::string url, std::string currentVersion);
  tq::Result<UpdateInfo> Check() const;

 private:
  std::string url_, current_;
};

std::string normaliseVersion(std::string_view v);
bool isNewer(std::string_view latest, std::string_view current);
// The GitHub answer ("updater: failed to decode response: %w").
tq::Result<Release> decodeRelease(std::string_view body);
// The manifest answer: an object with a version, or a bare version text.
std::optional<UpdateInfo> parseManifest(std::string_view body, const std::string& current);

// One GET: the status and the body (at most kMaxBodyBytes). The error is the
// request's own failure; a body over the limit is reported in `bodyError`.
struct HttpAnswer {
  long status = 0;
  std::string body;
  std::optional<tq::Error> bodyError;
};
tq::Result<HttpAnswer> httpGet(const std::string& url, const std::string& accept);

}  // namespace tq::updater
