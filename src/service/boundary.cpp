// Operations at the edge of the back end: native dialogs, local file checks,
// application information, the default shell and the connection test.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"
#include "core/format.hpp"
#include "core/url.hpp"
#include "localshell/localshell.hpp"
#include "net/address.hpp"
#include "service/dispatch.hpp"
#include "service/private_key.hpp"
#include "tcpconn/conn.hpp"

namespace tq::service {

namespace {

// Passed to tcpconn::Dial as the limit for one connection test.
constexpr auto kConnectTestLimit = std::chrono::seconds(10);

// The text is joined at compile time from adjacent string literals. Clang is tested first because
// it defines __GNUC__ too and would otherwise be reported as gcc.
std::string ToolchainText() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace

// Decides by content from one read of at most 512 bytes: either the block starts with the 14-byte
// binary marker, or a text label appears anywhere in it. A label further into the file isn't seen.
// A file that can't be opened or read gives false, not an error.
bool SniffPrivateKey(const std::string& path) {
  // Non-blocking open: a FIFO or device named by the page must not hang the call.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[512];
  ssize_t n;
  // A signal can interrupt read before it transfers a byte, so EINTR is tried again; other
  // failures leave the loop.
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Covers an empty file and failed reads, such as a directory (EISDIR) or a pipe with no data yet
  // (EAGAIN, from the non-blocking open).
  if (n <= 0) return false;
  std::string_view head(buf, static_cast<size_t>(n));
  if (head.size() >= 14 && head.substr(0, 14) == "openssh-key-v1") return true;
  // Key types are spelled out because the search needs the whole label: "BEGIN PRIVATE KEY" isn't
  // found inside "BEGIN RSA PRIVATE KEY".
  static constexpr std::string_view kLabels[] = {"BEGIN OPENSSH PRIVATE KEY", "BEGIN RSA PRIVATE KEY",
                                                 "BEGIN DSA PRIVATE KEY",     "BEGIN EC PRIVATE KEY",
                                                 "BEGIN ED25519 PRIVATE KEY", "BEGIN PRIVATE KEY"};
  for (auto label : kLabels) {
    if (head.find(label) != std::string_view::npos) return true;
  }
  return false;
}

// The dialog's path goes back unchanged, even when empty; the encrypted export and import in this
// namespace take an empty path as a cancelled dialog.
tq::Result<std::string> Service::SelectFile(const std::string& title, const std::string& pattern) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::OpenDialogOptions opts;
  opts.title = title;
  if (!pattern.empty()) opts.filters.push_back({"Files", pattern});
  auto path = ctx->OpenFileDialog(opts);
  if (!path) return tq::Failf("file dialog failed: %w", path.error());
  return *path;
}

tq::Result<std::string> Service::SaveFile(const std::string& title, const std::string& defaultFilename) {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::SaveDialogOptions opts;
  opts.title = title;
  opts.defaultFilename = defaultFilename;
  auto path = ctx->SaveFileDialog(opts);
  if (!path) return tq::Failf("save dialog failed: %w", path.error());
  return *path;
}

tq::Result<std::string> Service::BrowseForShell() {
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  uicontext::OpenDialogOptions opts;
  opts.title = "Select Shell Binary";
  auto path = ctx->OpenFileDialog(opts);
  if (!path) return tq::Failf("file dialog failed: %w", path.error());
  return *path;
}

tq::Result<bool> Service::FileExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  // stat follows symbolic links, so a link whose target is gone counts as missing and gives false.
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, since later library calls may overwrite errno.
    int err = errno;
    if (err == ENOENT) return false;
    return tq::Failf("stat %s: %s", path, tq::ErrnoText(err));
  }
  // A directory answers false, while other kinds, such as a pipe or a device, count as existing.
  return !S_ISDIR(st.st_mode);
}

bool Service::FileIsPrivateKey(const std::string& path) {
  if (path.empty()) return false;
  return SniffPrivateKey(path);
}

tq::Json Service::GetAppInfo() {
  return tq::Json{{"os", PlatformOS()},
                  {"arch", PlatformArch()},
                  {"platform", PlatformOS() + "/" + PlatformArch()},
                  {"version", AppVersion()},
                  {"toolchain", ToolchainText()}};
}

std::string DefaultLocalShell() { return localshell::DefaultShell(); }

std::string Service::GetDefaultShell() { return DefaultLocalShell(); }

tq::Result<tq::Json> Service::TestConnection(const std::string& host, int64_t port) {
  if (host.empty()) return tq::Fail("host is required");
  if (port < 1 || port > 65535) return tq::Fail("port must be between 1 and 65535");
  const std::string address = net::JoinHostPort(host, port);
  const auto start = std::chrono::steady_clock::now();
  // A host with an embedded NUL is refused before dialling, as C string functions would stop at
  // the NUL and read "db\0x" as "db". The refusal takes the same path as a failed dial.
  tq::Result<std::shared_ptr<tcpconn::Conn>> conn =
      host.find('\0') != std::string::npos ? tq::Result<std::shared_ptr<tcpconn::Conn>>(tq::Fail("invalid host"))
                                           : tcpconn::Dial(host, port, kConnectTestLimit);
  // Taken before the result is checked, so failures report their duration too, and before Close,
  // so closing isn't counted. The cast truncates: 12.9 ms gives 12, and a dial under 1 ms gives 0.
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!conn) return tq::Failf("connection to %s failed after %dms: %w", address, ms, conn.error());
  (void)(*conn)->Close();
  return tq::Json{{"success", true}, {"host", host}, {"port", port}, {"latencyMs", ms}, {"remoteAddr", address}};
}

tq::Status Service::BrowserOpenURL(const std::string& url) {
  // A link in a terminal is the peer's text: only a web address leaves the program.
  auto u = tq::ParseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty() ||
      url.find_first_of(" \t\r\n") != std::string::npos)
    return tq::Failf("refusing to open %q: only http and https addresses are opened", url);
  auto ctx = context();
  if (!ctx) return tq::Fail(kErrNoContext);
  return ctx->BrowserOpenURL(url);
}

namespace {

const Operation kBoundary[] = {
    TQ_SERVICE_OP(SelectFile),      TQ_SERVICE_OP(SaveFile),       TQ_SERVICE_OP(FileExists),
    TQ_SERVICE_OP(FileIsPrivateKey), TQ_SERVICE_OP(GetAppInfo),    TQ_SERVICE_OP(GetDefaultShell),
    TQ_SERVICE_OP(BrowseForShell),  TQ_SERVICE_OP(TestConnection), TQ_SERVICE_OP(BrowserOpenURL),
};

}  // namespace

// FindOperation hands out pointers to these rows, so the table must have static storage.
std::span<const Operation> BoundaryOperations() { return kBoundary; }

}  // namespace tq::service
