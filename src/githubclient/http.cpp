/*
 * Fetches a URL with libcurl, follows redirects itself and streams the final response into a Sink.
 * Transport::Get runs one transfer per hop through a multi handle, so that a stop token can wake
 * the wait. The header callback decides whether a hop is a redirect or the final response, and the
 * body callback feeds the sink. Both stop a transfer by returning a short count, so Get reads the
 * reason from the Hop they share before it looks at curl's result code. One deadline spans all the
 * hops.
 */
#include "githubclient/http.hpp"

#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/strings.hpp"
#include "core/url.hpp"

namespace tq::githubclient::http {
namespace {

constexpr int kMaxRedirects = 10;
constexpr const char* kUserAgent = "TessivaneQuorl/1.0";
constexpr const char* kAccept = "Accept: application/vnd.github+json";

// Fits curl's messages into a longer sentence: "Couldn't connect to server" becomes "couldn't
// connect to server", without trailing newlines or spaces.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Owns the curl URL handle and frees it in the destructor, so pass it by reference. Get copies
// curl's string before freeing it and gives an empty string for a part that is not there.
struct UrlHandle {
  CURLU* u = curl_url();
  ~UrlHandle() { curl_url_cleanup(u); }
  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// libcurl reports an IPv6 host in brackets, while the loopback check gets the bare form: "[::1]"
// becomes "::1".
std::string StripBrackets(std::string h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

Result<Origin> OriginOf(const UrlHandle& h) {
  Origin o;
  o.scheme = ToLower(h.Get(CURLUPART_SCHEME));
  o.host = ToLower(h.Get(CURLUPART_HOST));
  // The default port is filled in, so an https URL without a port and the same one with :443
  // compare as one origin.
  o.port = h.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (o.scheme != "http" && o.scheme != "https") return Failf("unsupported protocol scheme %q", o.scheme);
  if (o.host.empty()) return Fail("URL has no host");
  return o;
}

// Setting a URL on a handle that already holds one resolves it against that one, so a Location of
// "/b" stays on the current host. An empty handle needs an absolute URL. On success the handle
// holds the new URL, ready for the next hop.
Result<std::string> Resolve(UrlHandle& h, const std::string& url) {
  CURLUcode rc = curl_url_set(h.u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Failf("invalid URL %q: %s", url, LowerFirst(curl_url_strerror(rc)));
  return h.Get(CURLUPART_URL);
}

bool IsRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Per-response state that the curl callbacks fill in.
struct Hop {
  CURL* easy = nullptr;
  Sink* sink = nullptr;
  std::string location;
  bool begun = false;
  bool redirect = false;
  bool quietStop = false;
  long status = 0;
  std::optional<Error> sinkErr;

  // Hands the final status and the declared length, if known, to the sink. Returns false when the
  // transfer must stop: sinkErr is then set for a refusal, quietStop when the body is not wanted.
  bool BeginFinal() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = code;
    curl_off_t len = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    std::optional<uint64_t> declared;
    if (len >= 0) declared = uint64_t(len);
    // Set before the sink is called, so that neither callback begins the same response again.
    begun = true;
    auto r = sink->Begin(code, declared);
    if (!r) {
      sinkErr = r.error();
      return false;
    }
    if (!*r) {
      quietStop = true;
      return false;
    }
    return true;
  }
};

// curl calls this once per header line; a return value other than total aborts the transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t total = size * n;
  std::string_view line(data, total);
  if (hop.begun) return total;  // trailers
  // A status line opens a new header block, for example after an interim 1xx response, so a
  // Location from the previous block must not carry over.
  if (HasPrefix(line, "HTTP/")) {
    hop.location.clear();
    return total;
  }
  if (line.size() > 9 && EqualFold(line.substr(0, 9), "location:")) {
    hop.location = std::string(TrimSpace(line.substr(9)));
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim response is not the answer; the final header block is still to come.
    if (code >= 100 && code < 200) return total;
    // A redirect status without a Location cannot be followed and goes to the sink as the final
    // response.
    if (IsRedirect(code) && !hop.location.empty()) {
      hop.redirect = true;
      hop.status = code;
      return 0;  // the body of a redirect is of no interest
    }
    return hop.BeginFinal() ? total : 0;
  }
  return total;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  Hop& hop = *static_cast<Hop*>(user);
  const size_t total = size * n;
  if (!hop.begun && !hop.BeginFinal()) return 0;
  if (hop.sinkErr || hop.quietStop) return 0;
  // For an empty piece 0 is the full count, so this is no abort.
  if (total == 0) return 0;
  auto st = hop.sink->Write(std::string_view(data, total));
  if (!st) {
    hop.sinkErr = st.error();
    return 0;
  }
  return total;
}

// The first non-empty variable wins, lower case before upper case. It has to be added here because
// setting CURLOPT_NOPROXY replaces what curl would read from the environment.
std::string NoProxyList() {
  // Loopback never goes through a proxy; the user's own list still applies.
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

// curl keeps only a pointer to the list, so the owner must outlive the transfer.
struct SList {
  curl_slist* head = nullptr;
  ~SList() { curl_slist_free_all(head); }
  void Add(const std::string& s) { head = curl_slist_append(head, s.c_str()); }
};

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status CheckRequestURL(const std::string& url) {
  GlobalInit();
  UrlHandle h;
  auto r = Resolve(h, url);
  if (!r) return Fail(r.error());
  auto o = OriginOf(h);
  if (!o) return Fail(o.error());
  if (o->scheme == "http" && !IsLoopbackHost(StripBrackets(o->host)))
    return Fail("API base URL must use HTTPS unless it points to loopback");
  return Ok();
}

Transport::Transport() {
  GlobalInit();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
}

// The easy handle goes first, then the multi handle that ran its transfers.
Transport::~Transport() {
  if (easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(easy_));
  if (multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

Outcome Transport::Get(const Request& req, Sink& sink, std::stop_token ctx) {
  Outcome out;
  CURLM* multi = static_cast<CURLM*>(multi_);
  CURL* easy = static_cast<CURL*>(easy_);
  if (multi == nullptr || easy == nullptr) {
    out.transportError = Error("failed to initialise the HTTP client");
    return out;
  }
  // Files the error by how far the request got, so gotResponse must be copied from the hop before
  // this is called for a started transfer.
  auto fail = [&](Error e) {
    if (out.gotResponse)
      out.bodyError = std::move(e);
    else
      out.transportError = std::move(e);
    return out;
  };

  // Taken once, before the loop: with a timeout of 30 s and a first hop of 12 s, the second hop
  // gets 18 s.
  const auto deadline = std::chrono::steady_clock::now() + req.timeout;
  const std::string noProxy = NoProxyList();

  UrlHandle current;
  auto first = Resolve(current, req.url);
  if (!first) return fail(first.error());
  auto firstOrigin = OriginOf(current);
  if (!firstOrigin) return fail(firstOrigin.error());
  std::string url = *first;

  for (int redirects = 0;; ++redirects) {
    auto origin = OriginOf(current);
    if (!origin) return fail(origin.error());
    auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than 1 ms left counts as 0. It must not reach curl, where
    // a timeout of 0 means no limit.
    if (remaining.count() <= 0) return fail(Errorf("request timed out after %s", FormatDuration(req.timeout)));

    SList headers;
    headers.Add(kAccept);
    // The token belongs to the origin of the first request: a hop to another
    // scheme, host or port never sees it.
    if (*origin == *firstOrigin) headers.Add("Authorization: Bearer " + req.token);

    char errbuf[CURL_ERROR_SIZE] = {0};
    Hop hop;
    hop.easy = easy;
    hop.sink = &sink;

    // Drops the previous hop's options, with their pointers to its headers, state and error
    // buffer, but keeps live connections for reuse.
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Without this limit a redirect could reach any scheme libcurl knows.
    if (curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK)
      return fail(Error("failed to limit the HTTP request to http and https"));
    // Keeps curl from using signals for timeouts, which does not work with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, long(remaining.count()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.head);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, noProxy.c_str());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    if (!req.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, req.caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);

    std::atomic<bool> cancelled{false};
    CURLcode rc = CURLE_OK;
    bool done = false;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return fail(Error("failed to start the HTTP request"));
    {
      // If a stop was already requested, the callback runs right here and the loop is never
      // entered. Its destructor waits for a callback running on another thread, so cancelled and
      // multi are not touched from there after this block.
      std::stop_callback onStop(ctx, [&] {
        cancelled = true;
        curl_multi_wakeup(multi);
      });
      while (!cancelled) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        int queued = 0;
        // The outcome of the transfer arrives as a message, not as the return value of
        // curl_multi_perform. It is copied at once because the message does not survive removing
        // the handle.
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
            rc = msg->data.result;
            done = true;
          }
        }
        if (done || running == 0) break;
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      }
    }
    curl_multi_remove_handle(multi, easy);
    out.gotResponse = hop.begun;
    out.status = hop.status;

    // Deliberate stops are checked before rc, since curl reports them as write errors.
    // Cancellation comes before the redirect, so that a cancelled request starts no further hop.
    if (hop.sinkErr) {
      out.gotResponse = true;
      out.sinkError = true;
      out.bodyError = std::move(*hop.sinkErr);
      return out;
    }
    if (hop.quietStop) return out;
    if (cancelled) return fail(Error("request cancelled"));
    if (hop.redirect) {
      // The count starts at 0: the tenth redirect gives 9 + 1 = 10 and is followed, the eleventh
      // gives 11 and fails.
      if (redirects + 1 > kMaxRedirects) return fail(Errorf("stopped after %d redirects", kMaxRedirects));
      auto next = Resolve(current, hop.location);
      if (!next) return fail(Errorf("following redirect: %w", next.error()));
      url = *next;
      continue;
    }
    if (!done) return fail(Error("the HTTP request did not complete"));
    if (rc == CURLE_OK) {
      // A transfer that ended well without either callback beginning the response still owes the
      // sink its Begin. The return value does not matter here, as there is nothing left to stop.
      if (!hop.begun) {
        hop.BeginFinal();
        out.gotResponse = true;
        out.status = hop.status;
        if (hop.sinkErr) {
          out.sinkError = true;
          out.bodyError = std::move(*hop.sinkErr);
        }
      }
      return out;
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) return fail(Errorf("request timed out after %s", FormatDuration(req.timeout)));
    // The buffer holds the more specific text when curl filled it; otherwise the general text for
    // the code is used.
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return fail(Error(LowerFirst(text)));
  }
}

}  // namespace tq::githubclient::http
