/*
 * Sends requests to the GitHub REST API and turns the answers into models, an archive on disk or
 * error texts. A call builds its URL, passes it through CheckRequest and hands the transport a
 * sink, which decides by status whether the body is skipped, buffered or written to the file. The
 * outcome is then examined, transport failure first. Listing repositories reads the pages in
 * sequence and afterwards looks up the latest commits on parallel workers, which read the client's
 * immutable state without locking.
 */
#include "githubclient/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <thread>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/random.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "core/url.hpp"
#include "githubclient/decode.hpp"
#include "githubclient/http.hpp"

namespace tq::githubclient {
namespace {

using models::GitHubRepo;

// ---- bodies ----------------------------------------------------------------

// Buffers a body up to a limit chosen by status; nullopt skips the body.
class BufferSink : public http::Sink {
 public:
  using Policy = std::function<std::optional<uint64_t>(long status)>;
  explicit BufferSink(Policy policy) : policy_(std::move(policy)) {}

  Result<bool> Begin(long status, std::optional<uint64_t>) override {
    auto limit = policy_(status);
    if (!limit) return false;
    limit_ = *limit;
    return true;
  }
  Status Write(std::string_view chunk) override {
    // The subtraction cannot wrap, because a chunk that does not fit is refused whole. With a
    // limit of 65536 and 65000 bytes held, 536 more are accepted and 537 fail.
    if (chunk.size() > limit_ - body_.size()) return Failf("response body exceeds %d bytes", limit_);
    body_.append(chunk);
    return Ok();
  }
  const std::string& Body() const { return body_; }

 private:
  Policy policy_;
  uint64_t limit_ = 0;
  std::string body_;
};

// The quoted form of an error body: trimmed text, or why it is missing.
std::string ErrorBodyText(const http::Outcome& out, const BufferSink& sink) {
  if (out.bodyError) return "<response body unavailable: " + out.bodyError->Text() + ">";
  return std::string(TrimSpace(sink.Body()));
}

bool IsAuthStatus(long s) { return s == 401 || s == 403; }

// ---- URLs ------------------------------------------------------------------

std::string PathEscape(std::string_view seg) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : seg) {
    // "/" and "%" are outside the kept set, so a branch such as feature/x stays one path segment,
    // feature%2Fx. Non-ASCII text is escaped byte by byte: é in UTF-8 becomes %C3%A9.
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' ||
                c == '@';
    if (keep) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Status CheckRequest(const std::string& url, const std::string& token) {
  // A line break in the token could end an HTTP header early and start another, so control
  // characters are refused before a request is made. The error does not repeat the token.
  for (unsigned char c : token)
    if (c < 0x20 || c == 0x7F) return Fail(Errorf("building request: %w", Error("access token contains control characters")));
  if (auto st = http::CheckRequestURL(url); !st) return Fail(Errorf("building request: %w", st.error()));
  return Ok();
}

// ---- archive ---------------------------------------------------------------

class ArchiveSink : public http::Sink {
 public:
  ArchiveSink(std::string path, uint64_t limit) : path_(std::move(path)), limit_(limit) {}
  ~ArchiveSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // A 200 answer opens the file; other statuses leave it alone, so a failed request does not empty
  // a file already at that path. Error bodies, except for 401 and 403, go to errorBody_ for the
  // message.
  Result<bool> Begin(long status, std::optional<uint64_t> declared) override {
    status_ = status;
    if (IsAuthStatus(status)) return false;
    if (status != 200) {
      errorBody_.emplace([](long) { return std::optional<uint64_t>(kMaxErrorBody); });
      return errorBody_->Begin(status, declared);
    }
    // Only now, with the final answer in hand, may the file be touched.
    if (declared && *declared > limit_) {
      // Kept besides being returned, so DownloadRepoArchive can report it without the prefix it
      // gives to write errors. When no length is declared, Write enforces the limit.
      beginErr_ = Errorf("archive is too large: %d bytes exceeds %d bytes", *declared, limit_);
      return Fail(*beginErr_);
    }
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      beginErr_ = Errorf("creating file: %w", Error(ErrnoText(errno)));
      return Fail(*beginErr_);
    }
    return true;
  }

  Status Write(std::string_view chunk) override {
    if (errorBody_) return errorBody_->Write(chunk);
    // The part that fits is still written before the error: with a limit of 100 and 90 written, a
    // chunk of 20 stores 10 bytes and then fails, while a chunk of 10 passes.
    bool over = chunk.size() > limit_ - written_;
    if (over) chunk = chunk.substr(0, size_t(limit_ - written_));
    while (!chunk.empty()) {
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoText(errno));
      }
      written_ += uint64_t(n);
      chunk.remove_prefix(size_t(n));
    }
    if (over) return Failf("archive exceeds %d bytes", limit_);
    return Ok();
  }

  Status Close() {
    if (fd_ < 0) return Ok();
    int rc = ::close(fd_);
    // Cleared even when close failed, so that the destructor does not close the number again after
    // it may have been given to another file.
    fd_ = -1;
    if (rc != 0) return Fail(ErrnoText(errno));
    return Ok();
  }

  long status_ = 0;
  std::optional<Error> beginErr_;
  std::optional<BufferSink> errorBody_;

 private:
  std::string path_;
  uint64_t limit_;
  uint64_t written_ = 0;
  int fd_ = -1;
};

// Takes the transport from the caller so that a worker can use one for many lookups. The status is
// judged before the body error, so an HTTP failure is reported as such even when its body could
// not be read.
Result<LatestCommit> FetchCommitWith(http::Transport& t, Context ctx, const Client& c, const std::string& token,
                                     const Options& opts, std::string_view fullName, std::string_view ref) {
  auto parts = SplitRepoFullName(fullName);
  if (!parts) return Fail(parts.error());
  std::string refSeg = ref.empty() ? std::string("HEAD") : std::string(ref);
  auto url = c.EndpointURL({"repos", parts->first, parts->second, "commits", refSeg});
  if (!url) return Fail(url.error());
  if (auto st = CheckRequest(*url, token); !st) return Fail(st.error());

  BufferSink sink([](long status) -> std::optional<uint64_t> {
    if (IsAuthStatus(status)) return std::nullopt;
    return status == 200 ? kMaxJSONBody : kMaxErrorBody;
  });
  http::Outcome out = t.Get({*url, token, opts.timeout, opts.caFile}, sink, ctx);
  if (out.transportError) return Fail(Errorf("fetching commit: %w", *out.transportError));
  if (IsAuthStatus(out.status)) return Failf("authentication failed (HTTP %d)", out.status);
  if (out.status != 200) return Failf("GitHub API returned HTTP %d: %s", out.status, ErrorBodyText(out, sink));
  if (out.bodyError) return Fail(Errorf("reading commit response: %w", *out.bodyError));
  auto commit = DecodeCommit(sink.Body());
  if (!commit) {
    // Matched by text: this message from DecodeCommit passes through unprefixed, so rewording it
    // there changes the error returned here.
    if (commit.error().Text() == "commit metadata missing") return Fail(commit.error());
    return Fail(Errorf("decoding commit: %w", commit.error()));
  }
  return commit;
}

}  // namespace

Client::State::~State() { Wipe(token); }

Client::Client(std::string baseURL, std::string token, Options options) {
  http::GlobalInit();
  auto s = std::make_shared<State>();
  // ValidateToken and fetchRepos append their path to this string directly, so a trailing slash
  // would be doubled.
  s->baseURL = TrimTrailingSlashes(std::move(baseURL));
  s->token = std::move(token);
  s->options = options;
  state_ = std::move(s);
}

Client New(std::string baseURL, std::string token) { return Client(std::move(baseURL), std::move(token)); }

Result<std::pair<std::string, std::string>> SplitRepoFullName(std::string_view name) {
  std::vector<std::string> parts = Split(TrimSpace(name), "/");
  if (parts.size() == 2) {
    std::string owner(TrimSpace(parts[0])), repo(TrimSpace(parts[1]));
    if (!owner.empty() && !repo.empty()) return std::pair{owner, repo};
  }
  return Fail("repository name must be in owner/repo format");
}

Result<std::string> Client::EndpointURL(const std::vector<std::string>& segments) const {
  const std::string& base = state_->baseURL;
  if (!ParseURL(base)) return Fail(Errorf("invalid GitHub base URL: %w", Errorf("cannot parse %q", base)));
  // Locate the path as written, so scheme, host, port, query and fragment
  // are carried over untouched.
  size_t pathStart = 0;
  if (auto sep = base.find("://"); sep != std::string::npos) {
    size_t auth = sep + 3;
    pathStart = base.find_first_of("/?#", auth);
    if (pathStart == std::string::npos) pathStart = base.size();
  }
  size_t pathEnd = base.find_first_of("?#", pathStart);
  if (pathEnd == std::string::npos) pathEnd = base.size();
  std::string path = TrimTrailingSlashes(base.substr(pathStart, pathEnd - pathStart));
  for (const std::string& seg : segments) {
    if (seg.empty()) return Fail("empty GitHub API path segment");
    path += "/";
    path += PathEscape(seg);
  }
  return base.substr(0, pathStart) + path + base.substr(pathEnd);
}

Result<std::string> Client::ValidateToken(Context ctx) const {
  const std::string url = state_->baseURL + "/user";
  if (auto st = CheckRequest(url, state_->token); !st) return Fail(st.error());
  BufferSink sink([](long status) -> std::optional<uint64_t> {
    if (status != 200) return std::nullopt;
    return kMaxJSONBody;
  });
  http::Transport t;
  http::Outcome out = t.Get({url, state_->token, state_->options.timeout, state_->options.caFile}, sink, ctx);
  if (out.transportError) return Fail(Errorf("contacting GitHub API: %w", *out.transportError));
  if (out.status != 200) return Failf("token validation failed (HTTP %d)", out.status);
  if (out.bodyError) return Fail(Errorf("reading user response: %w", *out.bodyError));
  auto login = DecodeUser(sink.Body());
  if (!login) return Fail(Errorf("decoding user: %w", login.error()));
  return login;
}

Result<std::vector<GitHubRepo>> Client::FetchRepos(Context ctx) const { return fetchRepos(ctx, nullptr); }

Result<std::vector<GitHubRepo>> Client::FetchReposWithProgress(Context ctx, ProgressFunc progress) const {
  // An empty function becomes null, since calling it would throw. The pointer to this parameter
  // stays valid because fetchRepos joins its workers before returning.
  return fetchRepos(ctx, progress ? &progress : nullptr);
}

Result<LatestCommit> Client::FetchLatestCommit(Context ctx, std::string_view fullName, std::string_view ref) const {
  http::Transport t;
  return FetchCommitWith(t, ctx, *this, state_->token, state_->options, fullName, ref);
}

Result<std::vector<GitHubRepo>> Client::fetchRepos(Context ctx, const ProgressFunc* progress) const {
  std::vector<ParsedRepo> collected;
  {
    http::Transport t;
    for (int page = 1; page <= kMaxPages; ++page) {
      // per_page here and kPerPage must stay equal: a page shorter than kPerPage is taken as the
      // last, so raising the constant alone would end the listing after one page.
      const std::string url =
          Sprintf("%s/user/repos?per_page=100&page=%d&sort=pushed&direction=desc", state_->baseURL, page);
      if (auto st = CheckRequest(url, state_->token); !st) return Fail(st.error());
      BufferSink sink([](long) { return std::optional<uint64_t>(kMaxJSONBody); });
      http::Outcome out = t.Get({url, state_->token, state_->options.timeout, state_->options.caFile}, sink, ctx);
      if (out.transportError) return Fail(Errorf("fetching repos page %d: %w", page, *out.transportError));
      if (out.bodyError) return Fail(Errorf("reading response body: %w", *out.bodyError));
      if (IsAuthStatus(out.status))
        return Failf("authentication failed (HTTP %d) — check your access token", out.status);
      if (out.status != 200) return Failf("GitHub API returned HTTP %d: %s", out.status, sink.Body());
      auto repos = DecodeRepos(sink.Body());
      if (!repos) return Fail(Errorf("decoding repos: %w", repos.error()));
      if (repos->empty()) break;
      const size_t got = repos->size();
      for (auto& r : *repos) collected.push_back(std::move(r));
      // Pages of 100, 100 and 30 end here on the third; with exactly 200 repositories the third
      // page is empty and ends the loop above.
      if (collected.size() >= kMaxRepos || got < size_t(kPerPage)) break;
    }
  }

  // Sorted while pushed is still at hand, as it is dropped with ParsedRepo below. Equal values
  // keep the order in which they were received.
  std::stable_sort(collected.begin(), collected.end(),
                   [](const ParsedRepo& a, const ParsedRepo& b) { return a.pushed > b.pushed; });
  std::vector<GitHubRepo> repos;
  repos.reserve(collected.size());
  for (auto& p : collected) repos.push_back(std::move(p.repo));

  const int total = int(repos.size());
  if (progress != nullptr) (*progress)(0, total);

  // A fixed pool of workers, each with its own connection, takes the
  // repositories in turn; each writes only its own repository's fields.
  std::atomic<size_t> next{0};
  std::atomic<int> done{0};
  auto worker = [&] {
    http::Transport t;
    for (;;) {
      // An index is handed out once, so no two workers touch the same repository; the first index
      // past the end stops a worker.
      size_t i = next.fetch_add(1);
      if (i >= repos.size()) break;
      GitHubRepo& r = repos[i];
      std::string ref = r.DefaultBranch.empty() ? std::string("HEAD") : r.DefaultBranch;
      auto c = FetchCommitWith(t, ctx, *this, state_->token, state_->options, r.FullName, ref);
      // A failed lookup leaves the commit fields as decoded and the call still succeeds, unlike a
      // failed page, which ends it with an error.
      if (c) {
        r.LatestCommitter = c->committer;
        r.LatestCommitAt = c->at;
      }
      // Failed lookups count too, so total is reached. The counts are distinct, but two threads
      // may deliver them out of order, such as 4 before 3.
      if (progress != nullptr) (*progress)(done.fetch_add(1) + 1, total);
    }
  };
  {
    // Leaving this block joins the threads, so repos is complete before it is returned. An empty
    // list starts none.
    std::vector<std::jthread> pool;
    const size_t workers = std::min<size_t>(kCommitWorkers, repos.size());
    for (size_t k = 0; k < workers; ++k) pool.emplace_back(worker);
  }
  return repos;
}

Status Client::DownloadRepoArchive(Context ctx, std::string_view fullName, std::string_view ref,
                                   const std::string& path) const {
  auto parts = SplitRepoFullName(fullName);
  if (!parts) return Fail(parts.error());
  std::vector<std::string> segs{"repos", parts->first, parts->second, "zipball"};
  // Without a ref the segment is left out, as EndpointURL refuses empty ones; GitHub then serves
  // the default branch.
  if (!ref.empty()) segs.emplace_back(ref);
  auto url = EndpointURL(segs);
  if (!url) return Fail(url.error());
  if (auto st = CheckRequest(*url, state_->token); !st) return Fail(st.error());

  ArchiveSink sink(path, state_->options.archiveLimit);
  http::Transport t;
  http::Outcome out = t.Get({*url, state_->token, state_->options.timeout, state_->options.caFile}, sink, ctx);
  if (out.transportError) return Fail(Errorf("downloading archive: %w", *out.transportError));
  if (IsAuthStatus(out.status))
    return Failf("authentication failed (HTTP %d) — check your access token", out.status);
  if (out.status != 200) {
    static const BufferSink none([](long) { return std::optional<uint64_t>(); });
    return Failf("GitHub API returned HTTP %d: %s", out.status,
                 ErrorBodyText(out, sink.errorBody_ ? *sink.errorBody_ : none));
  }
  if (sink.beginErr_) return Fail(*sink.beginErr_);
  // Closed before success is decided, since close can report a late write error. A body error wins
  // when both exist, being the earlier cause.
  auto closed = sink.Close();
  if (out.bodyError) return Fail(Errorf("writing archive: %w", *out.bodyError));
  if (!closed) return Fail(Errorf("writing archive: %w", closed.error()));
  return Ok();
}

}  // namespace tq::githubclient
