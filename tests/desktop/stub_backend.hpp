#pragma once
// A small stand-in for the service and the application object: a handful of
// operations under their real names and shapes, kept in memory. It lets both
// transports and the page be exercised without the whole back end.
#include <condition_variable>
#include <memory>
#include <mutex>

#include "desktop/backend.hpp"

namespace tq::desktop {

class StubBackend final : public Backend {
 public:
  StubBackend();
  Result<Json> Call(std::string_view method, const Json& args) override;
  std::vector<std::string> Methods() const override;
  Status Startup(std::shared_ptr<uicontext::Context> ctx) override;
  void DomReady() override;
  void Shutdown() override;
  void EmitOpenAbout() override;
  void RequestQuit() override;

  bool ShutdownRan() const;

 private:
  std::shared_ptr<uicontext::Context> context();
  mutable std::mutex mu_;
  std::condition_variable ready_;
  bool started_ = false;
  bool shutdown_ = false;
  std::shared_ptr<uicontext::Context> ctx_;
  Json profiles_ = Json::array();
};

}  // namespace tq::desktop
