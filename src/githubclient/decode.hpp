#pragma once
// The readers of the API's JSON answers (internal to the GitHub client):
// bodies of at most kMaxJSONBody bytes, nested at most 64 levels deep, read
// strictly by field type. Pure functions, safe on any thread.
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "githubclient/client.hpp"
#include "models/models.hpp"

namespace tq::githubclient {

struct ParsedRepo {
  models::GitHubRepo repo;
  Time pushed;
};

// One page of the repository listing.
Result<std::vector<ParsedRepo>> DecodeRepos(const std::string& body);
// A commit's committer (else its author) with the date; "commit metadata
// missing" when neither has both.
Result<LatestCommit> DecodeCommit(const std::string& body);
// The login of the token's user.
Result<std::string> DecodeUser(const std::string& body);

}  // namespace tq::githubclient
