// 65,536 bytes of real x86-64 code (the start of a system binary's .text)
// through Disassemble, against binutils' objdump on the same bytes in the same
// run. Prints both and the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "keelmaw/disasm/disasm.hpp"

// Cuts a fixed block of machine code out of a binary and times in-process disassembly of it, with
// and without JSON, beside an objdump process reading the same bytes. LoadCode has to succeed
// first: it fills gCode for the in-process benchmarks and writes the file that objdump is given.
// The reporter stores the times while still printing the usual table, and main turns them into
// ratios after the run.
extern char** environ;

namespace {
namespace fs = std::filesystem;
using tq::keelmaw::disasm::Disassemble;

constexpr size_t kBytes = 65536;
std::vector<uint8_t> gCode;
std::string gCodeFile;

// Returns the child's exit code, or -1 when it could not be started or did not exit normally.
// quiet drops standard output only, so a tool's error messages stay visible.
int Run(const std::vector<std::string>& argv, bool quiet) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool LoadCode(const std::string& binary, const fs::path& dir) {
  fs::path text = dir / "text.bin";
  if (Run({"objcopy", "-O", "binary", "--only-section=.text", binary, text.string()}, true) != 0) return false;
  std::ifstream in(text, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(in)), {});
  if (all.size() < kBytes) return false;
  gCode.assign(all.begin(), all.begin() + kBytes);
  gCodeFile = (dir / "code.bin").string();
  // The temporary stream is closed at the end of this statement, so the file is written out before
  // objdump opens it.
  std::ofstream(gCodeFile, std::ios::binary).write(reinterpret_cast<const char*>(gCode.data()), kBytes);
  return true;
}

void BM_Disassemble(benchmark::State& state) {
  size_t rows = 0;
  for (auto _ : state) {
    auto r = Disassemble(gCode, 0, "x86_64", int64_t{1} << 40);
    rows = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

// What the page receives: the rows as JSON text.
void BM_DisassembleToJSON(benchmark::State& state) {
  for (auto _ : state) {
    auto text = tq::keelmaw::disasm::RowsToJson(Disassemble(gCode, 0, "x86_64", int64_t{1} << 40)).dump();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void BM_Objdump(benchmark::State& state) {
  for (auto _ : state) {
    // A raw file has no headers to describe it, so the format and machine are named here, and -D
    // disassembles the whole content.
    if (Run({"objdump", "-D", "-b", "binary", "-m", "i386:x86-64", gCodeFile}, true) != 0) {
      state.SkipWithError("objdump failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_Disassemble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisassembleToJSON)->Unit(benchmark::kMillisecond);
// The work happens in a child process, so this process's CPU time would say little; wall time is
// used to choose the iteration count.
BENCHMARK(BM_Objdump)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's real time so the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ms;
  // Inside this class Run is the reporter's result type, not the function above. With repetitions,
  // runs of one name overwrite each other, while the median is kept under a name of its own.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration || r.aggregate_name == "median")
        ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string binary = "/usr/bin/bash";
  if (const char* b = std::getenv("BENCH_BINARY")) binary = b;
  // The process id keeps two runs at the same time from sharing files.
  fs::path dir = fs::temp_directory_path() / ("bench_disasm." + std::to_string(getpid()));
  fs::create_directories(dir);
  if (!LoadCode(binary, dir)) {
    std::fprintf(stderr, "could not take %zu bytes of .text from %s\n", kBytes, binary.c_str());
    fs::remove_all(dir);
    return 1;
  }
  std::printf("input: first %zu bytes of .text of %s\n", kBytes, binary.c_str());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto find = [&](const std::string& prefix) -> double {
    for (const auto& [name, t] : reporter.ms)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0;
  };
  // The slash keeps BM_DisassembleToJSON from matching. A name without a suffix has no slash, so
  // the next line tries the bare prefix; the map is sorted, which puts plain BM_Disassemble ahead
  // of the longer name.
  double ours = find("BM_Disassemble/"), json = find("BM_DisassembleToJSON"), theirs = find("BM_Objdump");
  if (ours == 0) ours = find("BM_Disassemble");
  // find gives 0 for a benchmark that a command line filter left out, and this check avoids
  // dividing by it. For example, 90 ms against 3 ms prints 30.0x.
  if (ours > 0 && theirs > 0) {
    std::printf("\nDisassemble %.3f ms, with JSON %.3f ms, objdump %.3f ms\n", ours, json, theirs);
    std::printf("objdump / Disassemble = %.1fx; objdump / (Disassemble + JSON) = %.1fx\n", theirs / ours,
                json > 0 ? theirs / json : 0.0);
  }
  fs::remove_all(dir);
  benchmark::Shutdown();
  return 0;
}
