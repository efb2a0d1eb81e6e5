// The page's calls and the update feed's answers, from arbitrary bytes.
// Input: first byte picks the road; the rest is the text.
//   0: a JSON {"method": ..., "args": [...]} sent to Service::Call on a ready
//      service with nothing filled in (every operation must answer, never crash);
//   1: an update manifest body;  2: a GitHub release body.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "service/service.hpp"
#include "updater/updater.hpp"

namespace {

// Operations that reach the network or the file system for real are left out.
bool Reachable(const std::string& m) {
  static const char* kOut[] = {"TestConnection", "CheckForUpdates", "GenerateSSHKey", "DeleteSSHKey",
                               "ImportSSHConfig", "FileExists",     "FileIsPrivateKey", "ListSSHKeys",
                               "ListSSHKeyPairs", "GetSSHPublicKey", "Shutdown"};
  for (const char* o : kOut) {
    if (m == o) return false;
  }
  return true;
}

tq::service::Service& Svc() {
  static auto* svc = [] {
    ::setenv("HOME", "/nonexistent-fuzz-home", 1);
    auto* s = new std::shared_ptr<tq::service::Service>(std::make_shared<tq::service::Service>());
    (*s)->MarkReady();
    return s;
  }();
  return **svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto j = tq::ParseJSON(text);
      if (!j || !j->is_object()) return 0;
      std::string method = tq::JsonString(*j, "method");
      if (!Reachable(method)) return 0;
      tq::Json args = j->contains("args") ? (*j)["args"] : tq::Json::array();
      auto r = Svc().Call(method, args);
      if (r) (void)tq::DumpJSON(*r);
      break;
    }
    case 1: {
      auto info = tq::updater::parseManifest(text, "3.0.0");
      if (info) (void)tq::DumpJSON(tq::Json(*info));
      break;
    }
    default: {
      auto rel = tq::updater::decodeRelease(text);
      if (rel) (void)tq::updater::isNewer(tq::updater::normaliseVersion(rel->TagName), "3.0.0-1");
      break;
    }
  }
  return 0;
}
