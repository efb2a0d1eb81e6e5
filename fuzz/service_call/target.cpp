// The page's calls and the update feed's answers, from arbitrary bytes.
// Input: first byte picks the road; the rest is the text.
//   0: a JSON {"method": ..., "args": [...]} sent to Service::Call on a ready
//      service filled with no stores (every operation must answer, never crash);
//   1: an update manifest body;  2: a GitHub release body;
//   3: a workbench call on a working copy made from the input: two bytes of
//      length n, n bytes of file (held in a memfd, so nothing touches the
//      disk), then the JSON call, whose method must be a Keelmaw one.
#include <sys/mman.h>
#include <unistd.h>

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
  static const char* kOut[] = {"TestConnection",  "CheckForUpdates", "GenerateSSHKey",  "DeleteSSHKey",
                               "ImportSSHConfig", "FileExists",      "FileIsPrivateKey", "ListSSHKeys",
                               "ListSSHKeyPairs", "GetSSHPublicKey", "Shutdown",        "KeelmawSaveWorkingToPath",
                               "KeelmawLoadFile"};
  for (const char* o : kOut) {
    if (m == o) return false;
  }
  return true;
}

tq::service::Service& Svc() {
  static auto* svc = [] {
    ::setenv("HOME", "/nonexistent-fuzz-home", 1);
    auto* s = new std::shared_ptr<tq::service::Service>(std::make_shared<tq::service::Service>());
    (*s)->Fill({});
    (*s)->MarkReady();
    return s;
  }();
  return **svc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 3: {
      if (text.size() < 2) return 0;
      size_t n = size_t(uint8_t(text[0])) | size_t(uint8_t(text[1])) << 8;
      text.remove_prefix(2);
      if (n > text.size()) n = text.size();
      std::string_view file = text.substr(0, n), call = text.substr(n);
      if (!tq::CheckJSONDepth(call)) return 0;
      auto j = tq::ParseJSON(call);
      if (!j || !j->is_object()) return 0;
      std::string method = tq::JsonString(*j, "method");
      if (!method.starts_with("Keelmaw") || !Reachable(method)) return 0;
      int fd = ::memfd_create("fuzz-working-copy", MFD_CLOEXEC);
      if (fd < 0) return 0;
      if (::write(fd, file.data(), file.size()) == ssize_t(file.size())) {
        std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (Svc().Call("KeelmawLoadFile", tq::Json::array({path, false}))) {
          tq::Json args = j->contains("args") ? (*j)["args"] : tq::Json::array();
          auto r = Svc().Call(method, args);
          if (r) (void)tq::DumpJSON(*r);
        }
      }
      ::close(fd);
      break;
    }
    case 0: {
      if (!tq::CheckJSONDepth(text)) return 0;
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
