/*
 * Answers named calls with JSON out of memory and reports back through events on a UI context.
 * Startup stores the context and opens the gate on which Call waits; Shutdown merely records that
 * it ran. One mutex guards the context, both flags and the profile list. It is not recursive, so
 * code that holds it must not call context(), and it is free again before the context is used.
 */
#include "desktop/stub_backend.hpp"

#include <sys/utsname.h>

#include <thread>

#include "core/codec.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/time.hpp"

namespace tq::desktop {

StubBackend::StubBackend() = default;

std::vector<std::string> StubBackend::Methods() const {
  return {"GetAppInfo", "ListProfiles", "CreateProfile", "ConnectLocal", "SelectFile", "SaveFile", "Echo"};
}

// Hands out a copy of the pointer, so the context stays alive for the caller after the lock is
// gone. The result is null until Startup has stored one, hence the checks at the callers.
std::shared_ptr<uicontext::Context> StubBackend::context() {
  std::lock_guard lock(mu_);
  return ctx_;
}

Status StubBackend::Startup(std::shared_ptr<uicontext::Context> ctx) {
  std::lock_guard lock(mu_);
  ctx_ = std::move(ctx);
  started_ = true;
  // Several calls may be waiting at once, so one wake-up would not be enough.
  ready_.notify_all();
  return Ok();
}

void StubBackend::DomReady() {
  if (auto ctx = context()) ctx->Emit("backend:ready", Json{{"message", "Backend is ready"}});
}

void StubBackend::Shutdown() {
  std::lock_guard lock(mu_);
  shutdown_ = true;
}

bool StubBackend::ShutdownRan() const {
  std::lock_guard lock(mu_);
  return shutdown_;
}

void StubBackend::EmitOpenAbout() {
  if (auto ctx = context()) ctx->Emit("app:open-about", nullptr);
}

void StubBackend::RequestQuit() {
  if (auto ctx = context()) ctx->Quit();
}

Result<Json> StubBackend::Call(std::string_view method, const Json& args) {
  {
    // Calls that come before start-up wait for it, as the service's do.
    std::unique_lock lock(mu_);
    // started_ is never reset, so later calls pass straight through, even after Shutdown. The wait
    // has no time limit: without Startup the caller blocks for good.
    ready_.wait(lock, [&] { return started_; });
  }
  // A missing argument reads as null, so the type checks below treat absent and null alike.
  auto arg = [&](size_t i) -> Json { return i < args.size() ? args[i] : Json(); };
  // The whole argument list comes back, not just its first element.
  if (method == "Echo") return args;
  if (method == "GetAppInfo") {
    utsname u{};
    uname(&u);
    Json info = Json::object();
    info["os"] = "linux";
    // x86_64 is reported as amd64; other machine names, such as aarch64, pass through unchanged.
    info["arch"] = std::string(u.machine) == "x86_64" ? "amd64" : std::string(u.machine);
    info["platform"] = "linux/" + info["arch"].get<std::string>();
    info["version"] = "v0.1.0";
    info["toolchain"] = "g++ " __VERSION__;
    return info;
  }
  if (method == "ListProfiles") {
    std::lock_guard lock(mu_);
    return profiles_;
  }
  if (method == "CreateProfile") {
    Json p = arg(0);
    if (!p.is_object()) return Fail("failed to create profile: not a profile");
    if (!p.contains("displayName") || !p["displayName"].is_string() || p["displayName"].get<std::string>().empty())
      return Fail("failed to create profile: validation failed: displayName: is required");
    // A non-empty string id from the caller is kept without a search for duplicates. Anything else
    // is replaced by a new one.
    if (!p.contains("id") || !p["id"].is_string() || p["id"].get<std::string>().empty()) p["id"] = NewUUID();
    std::lock_guard lock(mu_);
    profiles_.push_back(p);
    return p;
  }
  if (method == "ConnectLocal") {
    auto ctx = context();
    std::string id = NewUUID();
    Json info = Json::object();
    info["id"] = id;
    info["profileId"] = "";
    info["profileName"] = "Local Shell";
    info["protocol"] = "local";
    info["state"] = "connecting";
    // The thread captures the context and id by value and not this, so it may outlive the stub.
    // Its events may arrive before or after the caller has the returned info.
    std::thread([ctx, id] {
      if (!ctx) return;
      ctx->Emit("session:state", Json{{"sessionID", id}, {"state", "connected"}});
      ctx->Emit("session:data", Json{{"sessionID", id}, {"data", Base64Encode(std::string_view("hello from the back end\r\n"))}});
    }).detach();
    return info;
  }
  if (method == "SelectFile") {
    auto ctx = context();
    if (!ctx) return Fail("application context not set");
    uicontext::OpenDialogOptions o;
    o.title = arg(0).is_string() ? arg(0).get<std::string>() : "";
    // An absent or empty pattern adds no filter at all.
    if (arg(1).is_string() && !arg(1).get<std::string>().empty()) o.filters.push_back({"Files", arg(1).get<std::string>()});
    auto r = ctx->OpenFileDialog(o);
    if (!r) return Fail(Errorf("file dialog failed: %w", r.error()));
    return Json(*r);
  }
  if (method == "SaveFile") {
    auto ctx = context();
    if (!ctx) return Fail("application context not set");
    uicontext::SaveDialogOptions o;
    o.title = arg(0).is_string() ? arg(0).get<std::string>() : "";
    o.defaultFilename = arg(1).is_string() ? arg(1).get<std::string>() : "";
    o.defaultDirectory = arg(2).is_string() ? arg(2).get<std::string>() : "";
    auto r = ctx->SaveFileDialog(o);
    if (!r) return Fail(Errorf("save dialog failed: %w", r.error()));
    return Json(*r);
  }
  return Fail(Errorf("service method not available: %s", method));
}

}  // namespace tq::desktop
