// Entry point of Tessivane Quorl: the window, or with --serve the same back
// end behind a loopback HTTP server for a browser.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.hpp"
#include "core/log.hpp"
#include "desktop/bridge.hpp"
#include "desktop/serve.hpp"
#include "app/app.hpp"
#include "secrets/keychain.hpp"
#include "service/service.hpp"
#include "sessions/event_pacer.hpp"
#include "desktop/window.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tessivane-quorl [--serve [--port N]] [--version]\n"
    "  (no option)  open the window\n"
    "  --serve      serve the page on 127.0.0.1 for a browser, for a machine without a display;\n"
    "               the address to open, with its one-time token, is printed on standard output\n"
    "  --port N     the port for --serve (default: one the system picks)\n";

// The bound service and the application object, as the page transports see them.
class AppBackend final : public tq::desktop::Backend {
 public:
  AppBackend(std::shared_ptr<tq::service::Service> service, std::shared_ptr<tq::app::App> app)
      : service_(std::move(service)), app_(std::move(app)) {}

  tq::Result<tq::Json> Call(std::string_view method, const tq::Json& args) override {
    if (tq::service::Service::IsLifecycleOperation(method)) return tq::Failf("unknown method %q", method);
    return service_->Call(method, args);
  }
  std::vector<std::string> Methods() const override {
    std::vector<std::string> names;
    for (auto& name : tq::service::Service::OperationNames())
      if (!tq::service::Service::IsLifecycleOperation(name)) names.push_back(name);
    return names;
  }
  std::vector<std::string> OrderedMethods() const override {
    return tq::service::Service::SessionOrderedOperationNames();
  }
  std::vector<std::string> PacedEvents() const override {
    return {tq::sessions::kPacedEvents.begin(), tq::sessions::kPacedEvents.end()};
  }
  tq::Status Startup(std::shared_ptr<tq::uicontext::Context> ctx) override { return app_->Startup(std::move(ctx)); }
  void DomReady() override { app_->DomReady(); }
  void Shutdown() override { app_->Shutdown(); }
  void EmitOpenAbout() override { app_->EmitOpenAbout(); }
  void RequestQuit() override { app_->RequestQuit(); }

 private:
  std::shared_ptr<tq::service::Service> service_;
  std::shared_ptr<tq::app::App> app_;
};

int gSignalPipe[2] = {-1, -1};

// SIGINT and SIGTERM end a run cleanly (Shutdown runs): the handler only
// writes to a pipe that a thread of ours reads.
void onSignal(int) {
  const char b = 's';
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &b, 1);
}

int serve(std::shared_ptr<tq::desktop::Backend> backend, uint16_t port) {
  tq::desktop::ServeOptions options;
  options.port = port;
  auto transport = tq::desktop::ServeTransport::Start(backend, options);
  if (!transport) {
    tq::LogLine(tq::Sprintf("failed to start Tessivane Quorl: %v", transport.error()));
    return 1;
  }
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    tq::LogLine("failed to start Tessivane Quorl: cannot create the signal pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  std::printf("Tessivane Quorl is serving the page at %s\n", (*transport)->URL().c_str());
  std::fflush(stdout);
  auto* t = transport->get();
  std::thread waiter([t] {
    char b = 0;
    while (::read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
    }
    if (b == 's') t->Stop();
  });
  int status = t->Run();
  const char done = 'd';
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &done, 1);
  waiter.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  bool serveMode = false;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--version") {
      std::printf("tessivane-quorl %s\n", tq::service::AppVersion().c_str());
      return 0;
    } else if (a == "--serve") {
      serveMode = true;
    } else if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || port < 0 || port > 65535) {
        std::fputs(kUsage, stderr);
        return 2;
      }
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  // The service is made empty and bound before the shell starts; start-up fills it in place.
  auto service = std::make_shared<tq::service::Service>();
  auto app = std::make_shared<tq::app::App>(service);
  auto backend = std::make_shared<AppBackend>(service, app);

  // Without a session bus, GTK and the web view would each try to start one
  // through the X display, which can hold the window for many seconds.
  if (!serveMode) tq::secrets::TurnOffBusAutolaunch();

  // The data folder is ours before anything (the web view's folder, the
  // server) touches it; a second program on it ends here. The lock is kept
  // to the end of the process, past the back end's shutdown, while the web
  // view may still write its own files there.
  auto folderLock = app->ClaimDataFolder();
  if (!folderLock) {
    tq::LogLine(folderLock.error().Text());
    if (!serveMode) tq::desktop::ShowStartFailure(folderLock.error().Text());
    return 1;
  }
  if (serveMode) return serve(backend, static_cast<uint16_t>(port));
  auto status = tq::desktop::RunWindow(backend);
  if (!status) {
    tq::LogLine(tq::Sprintf("failed to start Tessivane Quorl: %v", status.error()));
    return 1;
  }
  return *status;
}
