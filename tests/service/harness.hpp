// The facade over a real data folder: APPDATA and HOME point into a fresh
// temporary folder, the application object starts the back end, and the
// tests drive everything through Service::Call, as the transports do.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "core/codec.hpp"
#include "core/json.hpp"
#include "service/fake_context.hpp"
#include "service/service.hpp"
#include "support/deadline.hpp"

namespace tq::servicetest {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tq-service-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Polls a condition until it holds or the deadline passes.
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = tq::testsupport::kDeadline) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return cond();
}

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    appData_ = dir_ / "appdata";
    home_ = dir_ / "home";
    std::filesystem::create_directories(home_);
    ::setenv("APPDATA", appData_.c_str(), 1);
    ::setenv("HOME", home_.c_str(), 1);
    ctx_ = std::make_shared<FakeContext>();
    svc_ = std::make_shared<tq::service::Service>();
    app_ = std::make_unique<tq::app::App>(svc_);
    if (startNow_) {
      auto st = app_->Startup(ctx_);
      ASSERT_TRUE(st) << st.error().Text();
    }
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
  }

  // Braced arguments always form the argument array ({x} is [x], never x).
  tq::Result<tq::Json> Call(std::string_view method, tq::Json args = tq::Json::array()) {
    return svc_->Call(method, args);
  }
  tq::Result<tq::Json> Call(std::string_view method, std::initializer_list<tq::Json> args) {
    return svc_->Call(method, Array(args));
  }
  tq::Json Must(std::string_view method, std::initializer_list<tq::Json> args) { return Must(method, Array(args)); }
  std::string MustFail(std::string_view method, std::initializer_list<tq::Json> args) {
    return MustFail(method, Array(args));
  }
  static tq::Json Array(std::initializer_list<tq::Json> args) {
    tq::Json a = tq::Json::array();
    for (const auto& v : args) a.push_back(v);
    return a;
  }
  // Calls and expects success.
  tq::Json Must(std::string_view method, tq::Json args = tq::Json::array()) {
    auto r = svc_->Call(method, args);
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Text());
    return r ? *r : tq::Json();
  }
  // Calls and expects failure; returns the error's text.
  std::string MustFail(std::string_view method, tq::Json args = tq::Json::array()) {
    auto r = svc_->Call(method, args);
    EXPECT_FALSE(r) << method << " succeeded with " << (r ? r->dump() : "");
    return r ? "" : r.error().Text();
  }

  tq::Json SSHProfile(const std::string& name, const std::string& host = "example.org") {
    return tq::Json{{"displayName", name}, {"protocol", "ssh"}, {"host", host}, {"port", 22}, {"username", "me"}};
  }

  ScratchDir dir_;
  std::string appData_, home_;
  bool startNow_ = true;
  std::shared_ptr<FakeContext> ctx_;
  std::shared_ptr<tq::service::Service> svc_;
  std::unique_ptr<tq::app::App> app_;
};

// The facade with sessions: local shells run /bin/sh; helpers read what the
// page was sent.
class SessionFacade : public Facade {
 protected:
  void SetUp() override {
    ::setenv("SHELL", "/bin/sh", 1);
    Facade::SetUp();
  }
  // Everything the page got as "session:data" for a session, decoded.
  std::string Output(const std::string& id) {
    std::string out;
    for (const auto& e : ctx_->EventsNamed("session:data")) {
      if (e.payload.value("sessionID", "") != id) continue;
      auto bytes = tq::Base64Decode(e.payload.value("data", ""));
      if (bytes) out.append(bytes->begin(), bytes->end());
    }
    return out;
  }
  // The session's events of that name.
  std::vector<tq::Json> Payloads(const std::string& id, std::string_view name) {
    std::vector<tq::Json> out;
    for (const auto& e : ctx_->EventsNamed(name))
      if (e.payload.value("sessionID", "") == id) out.push_back(e.payload);
    return out;
  }
  // Waits until the session has reported the state `times` times.
  bool StateReached(const std::string& id, const std::string& state, size_t times = 1) {
    return WaitFor([&] {
      size_t n = 0;
      for (const auto& p : Payloads(id, "session:state")) n += p.value("state", "") == state;
      return n >= times;
    });
  }
  std::string Type(const std::string& id, const std::string& text) {
    return Must("WriteSession", {id, tq::Base64Encode(text)}).dump();
  }
};

}  // namespace tq::servicetest
