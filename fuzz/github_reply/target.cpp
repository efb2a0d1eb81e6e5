// Arbitrary bytes as a GitHub API answer body. The first byte picks the
// answer: a page of the repository listing (decoded, ordered as the listing
// is, and turned into the page's records), a commit, or the token's user.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "githubclient/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq::githubclient;
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto repos = DecodeRepos(body);
      if (!repos) break;
      std::stable_sort(repos->begin(), repos->end(),
                       [](const ParsedRepo& a, const ParsedRepo& b) { return a.pushed > b.pushed; });
      for (const auto& r : *repos) (void)tq::DumpJSON(tq::Json(r.repo));
      break;
    }
    case 1: {
      auto c = DecodeCommit(body);
      if (c) (void)tq::DumpJSON(tq::Json{{"committer", c->committer}, {"at", c->at}});
      break;
    }
    default:
      (void)DecodeUser(body);
      break;
  }
  return 0;
}
