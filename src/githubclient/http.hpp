#pragma once
// The HTTP layer under the GitHub client: GET over libcurl with a deadline
// that covers redirects and the whole body, cancellation through a stop
// token, and our own redirect following so the access token only ever goes
// to the origin it was meant for.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tq::githubclient::http {

// Receives the final response (never a redirect). Begin is called once, when
// that response's headers are complete; Write for each piece of its body.
class Sink {
 public:
  virtual ~Sink() = default;
  // An error aborts the transfer. Returning false ends it quietly: the body
  // is not wanted.
  virtual Result<bool> Begin(long status, std::optional<uint64_t> declaredLength) = 0;
  virtual Status Write(std::string_view chunk) = 0;
};

struct Request {
  std::string url;
  std::string token;  // sent as a bearer token to the first URL's origin only
  std::chrono::milliseconds timeout{30000};
  std::string caFile;  // extra trust anchors; empty: the system's
};

struct Outcome {
  bool gotResponse = false;  // Begin was called
  long status = 0;
  // Set when the request failed before the final response's headers.
  std::optional<Error> transportError;
  // Set when reading the body failed (network, deadline, cancellation) or
  // the sink refused it; sinkError tells which.
  std::optional<Error> bodyError;
  bool sinkError = false;
};

// Parses and checks a request URL: http or https only, and plain http only
// towards a loopback host. The error is the cause for "building request".
Status CheckRequestURL(const std::string& url);

// One connection cache; use one per thread. Not thread-safe itself.
class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  Outcome Get(const Request& req, Sink& sink, std::stop_token ctx);

 private:
  void* multi_ = nullptr;
  void* easy_ = nullptr;
};

void GlobalInit();

}  // namespace tq::githubclient::http
