// The update check the page asks for: the release feed named at build time,
// else the latest GitHub release of the program's repository.
#include "core/strings.hpp"
#include "service/dispatch.hpp"
#include "updater/updater.hpp"

namespace tq::service {

tq::Result<tq::Json> Service::CheckForUpdates() {
  UpdateSettings s;
  {
    std::shared_lock lock(mu_);
    s = updates_;
  }
  tq::Result<updater::UpdateInfo> info;
  if (!s.manifestURL.empty()) {
    std::string url = tq::ReplaceAll(s.manifestURL, "{platform}", PlatformOS());
    url = tq::ReplaceAll(url, "{os}", PlatformOS());
    url = tq::ReplaceAll(url, "{arch}", PlatformArch());
    info = updater::URLChecker(url, s.currentVersion).Check();
  } else {
    info = updater::Checker("tessivane-quorl", "tessivane-quorl", s.currentVersion, s.githubAPIBase).Check();
  }
  if (!info) return tq::Fail(info.error());
  return tq::Json(*info);
}

namespace {

const Operation kUpdates[] = {TQ_SERVICE_OP(CheckForUpdates)};

}  // namespace

std::span<const Operation> UpdateOperations() { return kUpdates; }

}  // namespace tq::service
