/*
 * Turns the JSON bodies of GitHub API answers into the client's typed values. Each decoder parses
 * the body under a nesting limit, then picks out fields through small typed readers that throw on
 * a wrong type. The decoder catches what those readers throw and returns its text as a failed
 * Result. Absent and null fields are treated alike and become an empty string, false, 0 or no
 * time. Calls share nothing but one constant empty object.
 */
#include "githubclient/decode.hpp"

#include <optional>
#include <stdexcept>
#include <utility>

#include "core/format.hpp"
#include "core/json.hpp"

namespace tq::githubclient {
namespace {

struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The result points into obj, so it is valid only while obj lives. Null counts as absent, which
// leaves the typed readers below one case to handle instead of two.
const Json* Member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Str(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) throw DecodeError(Sprintf("field %s: expected a string", key));
  return v->get<std::string>();
}

bool Bool(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) throw DecodeError(Sprintf("field %s: expected a boolean", key));
  return v->get<bool>();
}

int64_t Int(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return 0;
  if (!v->is_number_integer()) throw DecodeError(Sprintf("field %s: expected an integer", key));
  // Large positive numbers are held as unsigned. Without this check 9223372036854775808, one above
  // INT64_MAX, would come out of the conversion as a negative number.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
    throw DecodeError(Sprintf("field %s: integer out of range", key));
  return v->get<int64_t>();
}

std::optional<Time> TimeField(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) throw DecodeError(Sprintf("field %s: expected a time text", key));
  auto t = Time::Parse(v->get<std::string>());
  if (!t) throw DecodeError(Sprintf("field %s: %s", key, t.error().Text()));
  return *t;
}

// An object, or null standing for an empty one.
const Json& Object(const Json& v, const char* what) {
  // One lasting object, because the function returns a reference: SubObject passes in a temporary
  // null, and the reference that comes back must outlive it.
  static const Json empty = Json::object();
  if (v.is_null()) return empty;
  if (!v.is_object()) throw DecodeError(Sprintf("%s: expected an object", what));
  return v;
}

const Json& SubObject(const Json& obj, const char* key) {
  const Json* v = Member(obj, key);
  if (v == nullptr) return Object(Json(), key);
  return Object(*v, key);
}

// Nesting deeper than any API answer needs is refused while parsing, so a
// hostile body of brackets cannot make us build millions of nested nodes.
constexpr int kMaxJSONDepth = 64;

Result<Json> ParseBounded(const std::string& body) {
  if (auto deep = CheckJSONDepth(body, kMaxJSONDepth); !deep) return Fail(deep.error());
  return ParseJSON(body);
}

}  // namespace

Result<std::vector<ParsedRepo>> DecodeRepos(const std::string& body) {
  auto parsed = ParseBounded(body);
  if (!parsed) return Fail(parsed.error());
  try {
    const Json& j = *parsed;
    if (!j.is_array()) throw DecodeError("expected a JSON array of repositories");
    std::vector<ParsedRepo> out;
    out.reserve(j.size());
    for (const Json& el : j) {
      const Json& o = Object(el, "repository");
      ParsedRepo p;
      models::GitHubRepo& r = p.repo;
      r.FullName = Str(o, "full_name");
      r.Name = Str(o, "name");
      r.Description = Str(o, "description");
      r.HTMLURL = Str(o, "html_url");
      r.DefaultBranch = Str(o, "default_branch");
      r.Private = Bool(o, "private");
      r.Fork = Bool(o, "fork");
      r.Archived = Bool(o, "archived");
      r.Language = Str(o, "language");
      r.Stars = Int(o, "stargazers_count");
      // A repository without a push time gets the default Time, and PushedAt is formatted from
      // that same value, so the two forms agree.
      p.pushed = TimeField(o, "pushed_at").value_or(Time());
      r.PushedAt = p.pushed.RFC3339();
      r.UpdatedAt = TimeField(o, "updated_at").value_or(Time()).RFC3339();
      r.Owner = Str(SubObject(o, "owner"), "login");
      out.push_back(std::move(p));
    }
    return out;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<LatestCommit> DecodeCommit(const std::string& body) {
  auto parsed = ParseBounded(body);
  if (!parsed) return Fail(parsed.error());
  struct Person {
    std::string name;
    std::optional<Time> date;
  };
  Person committer, author;
  try {
    const Json& top = Object(*parsed, "commit response");
    const Json& commit = SubObject(top, "commit");
    // Both people are read before one is chosen, so a field of the wrong type in the author fails
    // the decode even when the committer would be used.
    for (auto [key, person] : {std::pair{"committer", &committer}, std::pair{"author", &author}}) {
      const Json& o = SubObject(commit, key);
      person->name = Str(o, "name");
      person->date = TimeField(o, "date");
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  const Person& chosen = committer.name.empty() ? author : committer;
  if (chosen.name.empty() || !chosen.date) return Fail("commit metadata missing");
  return LatestCommit{chosen.name, chosen.date->RFC3339()};
}

// A body of null, or a user without a login, succeeds with an empty string, so success alone does
// not prove that a login was present.
Result<std::string> DecodeUser(const std::string& body) {
  auto parsed = ParseBounded(body);
  if (!parsed) return Fail(parsed.error());
  try {
    return Str(Object(*parsed, "user"), "login");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace tq::githubclient
