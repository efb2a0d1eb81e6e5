// Throughput of a 256 MiB stream from a TCP source through the VNC relay to a
// WebSocket client, against the same stream over a plain loopback socket in
// the same run. Prints the ratio relay / plain at the end.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <map>
#include <regex>
#include <thread>
#include <vector>

#include "vncclient/client.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// 256u << 20 is 268435456 bytes; at 64 KiB per full send that is 4096 chunks.
constexpr size_t kStream = 256u << 20;
constexpr size_t kChunk = 64u << 10;

// Accepts one connection and writes kStream bytes to it.
class Source {
 public:
  Source() {
    // The port in the address stays 0, so the kernel picks a free one, and getsockname reads it
    // back for Port().
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started after listen, so a client may connect as soon as the constructor returns: the
    // connection waits in the backlog until accept4 takes it.
    thread_ = std::thread([this] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      std::vector<char> buf(kChunk, 'v');
      size_t sent = 0;
      while (c >= 0 && sent < kStream) {
        // The last send is cut to what remains, and a partial send simply advances sent.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t n = ::send(c, buf.data(), std::min(kChunk, kStream - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      if (c >= 0) ::close(c);
    });
  }
  ~Source() {
    // Joined before the listening socket is closed, because the thread uses fd_ in accept4.
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void BM_PlainTCP(benchmark::State& state) {
  for (auto _ : state) {
    // Declared before the client socket and therefore destroyed after it: on an early exit the
    // socket closes first, which ends a send that is still blocked and lets the join finish.
    Source src;
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(src.Port())));
    std::vector<char> buf(kChunk);
    size_t got = 0;
    beast::error_code ec;
    while (got < kStream) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got += n;
    }
    if (got != kStream) state.SkipWithError("short plain stream");
  }
  // The library derives bytes_per_second from this total, and RatioReporter reads that counter.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStream));
}

void BM_Relay(benchmark::State& state) {
  for (auto _ : state) {
    Source src;
    tq::vncclient::Config cfg;
    cfg.VNCHost = "127.0.0.1";
    cfg.VNCPort = src.Port();
    auto client = tq::vncclient::Client::NewClient(cfg);
    auto url = client->Connect(cfg);
    if (!url) {
      state.SkipWithError(url.error().Text().c_str());
      break;
    }
    std::smatch m;
    std::regex_match(*url, m, std::regex(R"(^ws://127\.0\.0\.1:(\d+)(/.*)$)"));
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws(ioc);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(std::stoi(m[1]))));
    ws.handshake("127.0.0.1", m[2].str());
    beast::flat_buffer buf;
    size_t got = 0;
    beast::error_code ec;
    while (got < kStream) {
      // Reads one whole WebSocket message, whatever its size, so got counts payload without frame
      // headers.
      size_t n = ws.read(buf, ec);
      if (ec) break;
      got += n;
      // Empties the buffer after each message; otherwise it would grow towards the full 256 MiB.
      buf.consume(buf.size());
    }
    if (got != kStream) state.SkipWithError("short relayed stream");
    client->Close();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStream));
}

// Real time is needed because much of the work happens on other threads, whose CPU time the
// benchmark thread does not show. Both settings also become part of the reported name.
BENCHMARK(BM_PlainTCP)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Relay)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      // Keyed by the full benchmark name, suffixes included; a later run of the same name replaces
      // the earlier rate.
      if (it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // These keys must match the registrations exactly: a changed MinTime or a dropped UseRealTime
    // alters the name, the lookup yields 0, and no ratio is printed.
    double plain = rate_["BM_PlainTCP/min_time:2.000/real_time"], relay = rate_["BM_Relay/min_time:2.000/real_time"];
    if (plain > 0 && relay > 0)
      std::printf("relay %.0f MB/s, plain TCP %.0f MB/s, ratio %.2f (target >= 0.50)\n", relay / 1e6, plain / 1e6,
                  relay / plain);
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
