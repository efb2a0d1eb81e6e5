// Document read throughput and edit memory, each beside a reference measured
// in the same run:
//   ForEachChunk over a 1 GiB cached file   vs  cat FILE > /dev/null
//   Range of 4 KiB at random offsets        vs  open + pread + close
//   memory after a 100 MiB Fill             (bytes of bookkeeping per edited byte)
// The file lives in $BENCH_DIR (default /tmp) and is made once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "keelmaw/document/document.hpp"

using tq::keelmaw::document::Document;

namespace {

constexpr int64_t kFileSize = int64_t(1) << 30;

std::string BenchDir() {
  const char* d = std::getenv("BENCH_DIR");
  return d && *d ? d : "/tmp";
}

// A 1 GiB file of pseudo-random bytes, read once so it sits in the page cache.
const std::string& BigFile() {
  static const std::string path = [] {
    std::string p = BenchDir() + "/tq-keelmaw-bench-1g.bin";
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_size != kFileSize) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      std::mt19937_64 rng(42);
      std::vector<uint64_t> buf(1 << 17);
      for (int64_t done = 0; done < kFileSize; done += int64_t(buf.size() * 8)) {
        for (auto& w : buf) w = rng();
        if (::write(fd, buf.data(), buf.size() * 8) < 0) std::abort();
      }
      ::close(fd);
    }
    std::string warm = "cat '" + p + "' > /dev/null";
    if (std::system(warm.c_str()) != 0) std::abort();
    return p;
  }();
  return path;
}

void BM_ForEachChunk(benchmark::State& state) {
  auto doc = Document::Open(BigFile()).value();
  for (auto _ : state) {
    uint64_t acc = 0;
    auto st = doc->ForEachChunk(0, -1, [&](int64_t, std::span<const uint8_t> b) {
      acc += b[0] + b[b.size() - 1];
      return tq::Ok();
    });
    if (!st) state.SkipWithError(st.error().Text().c_str());
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_ForEachChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_CatReference(benchmark::State& state) {
  std::string cmd = "cat '" + BigFile() + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_CatReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The same 64 KiB walk done by hand with one open, pread and close per
// chunk (arg 1), or with one descriptor held for the whole walk (arg 0):
// what the open-per-read rule costs, apart from the document itself.
void BM_Pread64KReference(benchmark::State& state) {
  const std::string& path = BigFile();
  std::vector<uint8_t> buf(65536);
  const bool reopen = state.range(0) != 0;
  for (auto _ : state) {
    int fd = reopen ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (int64_t off = 0; off < kFileSize; off += 65536) {
      if (reopen) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), off));
      if (reopen) ::close(fd);
    }
    if (!reopen) ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kFileSize);
}
BENCHMARK(BM_Pread64KReference)->Arg(0)->Arg(1)->ArgName("reopen")->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Range4K(benchmark::State& state) {
  auto doc = Document::Open(BigFile()).value();
  if (state.range(0)) {
    // An overlay of scattered edits the reads must visit.
    for (int64_t off = 0; off < kFileSize; off += 4093) (void)doc->Set(off, 0xEE);
  }
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    int64_t off = int64_t(rng() % uint64_t(kFileSize - 4096));
    auto r = doc->Range(off, 4096);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Range4K)->Arg(0)->Arg(1)->ArgName("edited")->Unit(benchmark::kMicrosecond);

void BM_Pread4KReference(benchmark::State& state) {
  const std::string& path = BigFile();
  std::mt19937_64 rng(1);
  std::vector<uint8_t> buf(4096);
  for (auto _ : state) {
    int64_t off = int64_t(rng() % uint64_t(kFileSize - 4096));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), off));
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 4096);
}
BENCHMARK(BM_Pread4KReference)->Unit(benchmark::kMicrosecond);

long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Arg 0: one value over bytes that all differ (a page stays one value);
// arg 1: over random bytes, so the old bytes must be kept for undo.
void BM_Fill100MiB(benchmark::State& state) {
  const int64_t len = int64_t(100) << 20;
  std::string path = BigFile();
  std::string zeros = BenchDir() + "/tq-keelmaw-bench-sparse.bin";
  if (state.range(0) == 0) {
    int fd = ::open(zeros.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::ftruncate(fd, len * 2) != 0) std::abort();
    ::close(fd);
    path = zeros;
  }
  double per_byte = 0, rss_per_byte = 0;
  for (auto _ : state) {
    auto doc = Document::Open(path).value();
    long before = RssKiB();
    if (!doc->Fill(0, len, 0x41)) state.SkipWithError("fill failed");
    long after = RssKiB();
    per_byte = double(doc->MemoryUsage()) / double(len);
    rss_per_byte = double(std::max(0L, after - before)) * 1024.0 / double(len);
    benchmark::DoNotOptimize(doc->HistoryLen());
  }
  state.counters["bookkeeping_B_per_edited_B"] = per_byte;
  state.counters["rss_growth_B_per_edited_B"] = rss_per_byte;
  state.SetBytesProcessed(int64_t(state.iterations()) * len);
  if (state.range(0) == 0) ::unlink(zeros.c_str());
}
BENCHMARK(BM_Fill100MiB)->Arg(0)->Arg(1)->ArgName("random_file")->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
