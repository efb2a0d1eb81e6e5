// Every bound operation, called the wrong way: too few, too many or mistyped
// arguments, and hostile values of the right type. Each call must come back
// (an error for the wrong shapes), and the service must still work after.
#include <algorithm>
#include <climits>
#include <set>

#include "service/dispatch.hpp"
#include "service/harness.hpp"

namespace tq::servicetest {
namespace {

using Table = Facade;

tq::Json Neutral(char code) {
  switch (code) {
    case 's': return "";
    case 'i': return 0;
    case 'b': return false;
    case 'a': return tq::Json::array();
    default: return tq::Json::object();
  }
}

std::vector<tq::Json> WrongFor(char code) {
  switch (code) {
    case 's': return {1, true, tq::Json::object(), tq::Json::array({"x"}), 2.5};
    case 'i': return {"1", true, 1.5, tq::Json::object(), tq::Json::array(), 1e300};
    case 'b': return {"true", 1, tq::Json::object(), tq::Json::array()};
    case 'a': return {"x", 1, tq::Json::object(), tq::Json::array({1, 2})};
    default: return {"x", 1, true, tq::Json::array()};
  }
}

// `canary` is a path of the test's own: a string that reached a shell would
// create it (a fixed name in /tmp could be left over, or made, by another run).
std::vector<tq::Json> Hostile(char code, bool cheap, const std::string& canary) {
  if (code == 's') {
    std::vector<tq::Json> v = {"../../../../etc/passwd", std::string("a\0b", 3), "\xff\xfe\xc3", "/dev/zero",
                               "'; DROP TABLE profiles; --"};
    if (!cheap) {
      v.push_back(std::string(200000, 'A'));
      v.push_back("%s%n%x%q$(touch " + canary + ")`id`");
      v.push_back("\x1b]0;title\x07\r\n");
    }
    return v;
  }
  if (code == 'i') return {INT64_MAX, INT64_MIN, -1, tq::Json(uint64_t(UINT64_MAX))};
  if (code == 'o') {
    return {tq::Json{{"id", "../x"}, {"port", -5}, {"tags", {nullptr, 1}}},
            tq::Json{{"displayName", std::string(10000, 'x')}, {"protocol", "gopher"}, {"ssh", "not a block"}},
            tq::Json{{"createdAt", "not a time"}}};
  }
  if (code == 'a') return {tq::Json::array({"", "../x", std::string("\0", 1)})};
  return {true};
}

TEST_F(Table, EveryOperationRefusesBadShapesAndSurvivesHostileValues) {
  const std::string canary = dir_ / "pwned";
  std::set<std::string> names;
  for (const auto* op : tq::service::AllOperations()) {
    SCOPED_TRACE(std::string(op->name));
    EXPECT_TRUE(names.insert(std::string(op->name)).second) << "duplicate row";
    ASSERT_EQ(op->params.size(), op->arity);
    const std::string name(op->name);

    // Not an array.
    EXPECT_FALSE(Call(name, tq::Json{{"0", 1}}));
    EXPECT_FALSE(Call(name, "args"));
    // Too many and too few.
    tq::Json more = tq::Json::array();
    for (size_t i = 0; i <= op->arity; ++i) more.push_back(nullptr);
    auto r = Call(name, more);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("expected " + std::to_string(op->arity) + " argument(s), got"), std::string::npos)
        << r.error().Text();
    if (op->arity > 0) {
      tq::Json fewer = tq::Json::array();
      for (size_t i = 0; i + 1 < op->arity; ++i) fewer.push_back(nullptr);
      EXPECT_FALSE(Call(name, fewer));
    }
    if (name == "SetContext" || name == "SetEventSink") {
      EXPECT_FALSE(Call(name, {tq::Json::object()}));
      continue;
    }

    // Each argument mistyped in turn, the others neutral.
    for (size_t i = 0; i < op->arity; ++i) {
      for (const auto& wrong : WrongFor(op->params[i])) {
        tq::Json args = tq::Json::array();
        for (size_t k = 0; k < op->arity; ++k) args.push_back(k == i ? wrong : Neutral(op->params[k]));
        auto w = Call(name, args);
        ASSERT_FALSE(w) << "argument " << i + 1 << " = " << wrong.dump();
        EXPECT_NE(w.error().Text().find("argument " + std::to_string(i + 1)), std::string::npos) << w.error().Text();
      }
    }

    // Hostile values of the right type: any answer, as long as it comes back.
    const bool cheap = name.find("SecretStore") != std::string::npos;  // Argon2 per call
    for (size_t i = 0; i < op->arity; ++i) {
      for (const auto& bad : Hostile(op->params[i], cheap, canary)) {
        tq::Json args = tq::Json::array();
        for (size_t k = 0; k < op->arity; ++k) args.push_back(k == i ? bad : Neutral(op->params[k]));
        (void)Call(name, args);
      }
    }
  }
  EXPECT_FALSE(Call("NoSuchOperation", tq::Json::array()));
  EXPECT_EQ(Call("NoSuchOperation", tq::Json::array()).error().Text(), "unknown method \"NoSuchOperation\"");

  // Still working: a full round trip.
  EXPECT_TRUE(Call("GetAppInfo"));
  tq::Json p = Must("CreateProfile", {SSHProfile("after")});
  EXPECT_EQ(Must("GetProfile", {p["id"]})["displayName"], "after");
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(Table, LifecycleOperationsAreMarked) {
  for (const char* name : {"SetContext", "SetEventSink", "RegisterSecretResponseListener", "Shutdown"}) {
    EXPECT_TRUE(tq::service::Service::IsLifecycleOperation(name)) << name;
  }
  for (const char* name : {"RespondSecret", "ListProfiles", "CheckForUpdates", "Nope"}) {
    EXPECT_FALSE(tq::service::Service::IsLifecycleOperation(name)) << name;
  }
  auto names = tq::service::Service::OperationNames();
  EXPECT_GT(names.size(), 50u);
}

// The page bridge keys these by their first argument: it must be the session's ID.
TEST_F(Table, SessionOrderedOperationsTakeTheSessionFirst) {
  auto ordered = tq::service::Service::SessionOrderedOperationNames();
  for (const char* name : {"WriteSession", "ResizeSession", "WriteSessionText", "WriteSessionHex", "WriteSessionEscaped",
                           "SendBreak", "IRCHandleInput", "IRCJoin", "IRCPart", "IRCListRooms", "RestartLocalSession"})
    EXPECT_NE(std::find(ordered.begin(), ordered.end(), name), ordered.end()) << name;
  for (const char* name : {"DisconnectSession", "ConnectSession", "PingSession", "ListProfiles"})
    EXPECT_EQ(std::find(ordered.begin(), ordered.end(), name), ordered.end()) << name;
  for (const auto& name : ordered) {
    const tq::service::Operation* op = tq::service::FindOperation(name);
    ASSERT_NE(op, nullptr) << name;
    EXPECT_FALSE(op->lifecycle) << name;
    ASSERT_GE(op->arity, 1u) << name;
    EXPECT_EQ(op->params.substr(0, 1), "s") << name;
  }
}

TEST_F(Table, IntegerArgumentsAcceptIntegralNumbersOnly) {
  EXPECT_TRUE(Call("ListAuditEntries", {5.0}));
  EXPECT_FALSE(Call("ListAuditEntries", {5.5}));
  EXPECT_FALSE(Call("ListAuditEntries", {tq::Json(uint64_t(UINT64_MAX))}));
  EXPECT_TRUE(Call("ListAuditEntries", {nullptr}));  // null is the zero value
}

}  // namespace
}  // namespace tq::servicetest
