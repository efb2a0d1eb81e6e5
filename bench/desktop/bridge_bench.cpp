// Round trip of an empty call through the page bridge, page to back end and
// back, in the window (--window) or under the browser transport (--serve, the
// page driven by run.sh in Chromium). The page makes 1,000 calls one after
// another and reports the median through a last call.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "desktop/serve.hpp"
#include "desktop/window.hpp"

namespace {

constexpr const char* kLoop = R"JS(
(async () => {
  const sb = window.TessivaneQuorl.serviceBridge;
  while (!window.TessivaneQuorl.hasServiceBridge()) await new Promise((r) => setTimeout(r, 10));
  for (let i = 0; i < 50; i++) await sb.Empty();
  // The page's clock is coarse (WebKit rounds to a millisecond): time batches
  // of 10 calls, one after another, and take the median of the 100 batches.
  const t = [];
  for (let b = 0; b < 100; b++) {
    const s = performance.now();
    for (let i = 0; i < 10; i++) await sb.Empty();
    t.push((performance.now() - s) / 10);
  }
  t.sort((a, b) => a - b);
  await sb.Report(t[50] * 1000);
})();
)JS";

class EmptyBackend final : public tq::desktop::Backend {
 public:
  tq::Result<tq::Json> Call(std::string_view method, const tq::Json& args) override {
    if (method == "Report") {
      std::printf("median round trip: %.1f us\n", args.at(0).get<double>());
      std::fflush(stdout);
      if (ctx_) ctx_->Quit();
    }
    return tq::Json();
  }
  std::vector<std::string> Methods() const override { return {"Empty", "ListProfiles", "Report"}; }
  tq::Status Startup(std::shared_ptr<tq::uicontext::Context> ctx) override {
    ctx_ = std::move(ctx);
    return tq::Ok();
  }
  void DomReady() override {}
  void Shutdown() override {}
  void EmitOpenAbout() override {}
  void RequestQuit() override {}

 private:
  std::shared_ptr<tq::uicontext::Context> ctx_;
};

}  // namespace

int main(int argc, char** argv) {
  auto backend = std::make_shared<EmptyBackend>();
  if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) {
    auto t = tq::desktop::ServeTransport::Start(backend);
    if (!t) return 1;
    std::printf("%s\n", (*t)->URL().c_str());
    std::fflush(stdout);
    return (*t)->Run();
  }
  tq::desktop::WindowOptions options;
  options.afterLoadScript = kLoop;
  options.webDataDir = "/tmp/tq-bench-webview";
  auto r = tq::desktop::RunWindow(backend, options);
  return r ? *r : 1;
}
