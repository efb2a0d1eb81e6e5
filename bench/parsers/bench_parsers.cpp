// The ELF tree of a large shared library against readelf, and the PE tree of
// a mingw-built DLL against objdump -p, in the same run. Ours parses in
// process and renders the tree as the page's JSON; the references are
// spawned with their output sent to /dev/null (their time includes process
// start). BENCH_ELF and BENCH_PE pick other files.
//
// `bench_parsers once elf|pe FILE` parses once and prints the JSON text,
// for bench/parsers/run.sh to time against the tools process for process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "keelmaw/parsers/parsers.hpp"

extern char** environ;

namespace {

using tq::keelmaw::parsers::Document;

std::string Pick(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

const std::string kELF = Pick("BENCH_ELF", "/usr/lib/x86_64-linux-gnu/libLLVM-16.so.1");
const std::string kPE = Pick("BENCH_PE", "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll");

void Spawn(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int st = 0;
    waitpid(pid, &st, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

template <class F>
void Ours(benchmark::State& state, const std::string& path, F parse, bool json) {
  auto doc = Document::Open(path);
  if (!doc) {
    state.SkipWithError(("cannot open " + path).c_str());
    return;
  }
  int64_t nodes = 0;
  for (auto _ : state) {
    auto r = parse(**doc);
    if (!r.Root) {
      state.SkipWithError("no tree");
      break;
    }
    if (json) {
      std::string text = tq::DumpJSON(r.Root->ToMap());
      benchmark::DoNotOptimize(text.data());
    }
    nodes = int64_t(r.Root->Children.size());
  }
  state.counters["top_nodes"] = double(nodes);
}

void BM_ELF_Ours_Tree(benchmark::State& s) { Ours(s, kELF, tq::keelmaw::parsers::ParseELF, false); }
void BM_ELF_Ours_TreeJSON(benchmark::State& s) { Ours(s, kELF, tq::keelmaw::parsers::ParseELF, true); }
void BM_ELF_Readelf(benchmark::State& s) { Spawn(s, {"readelf", "-W", "-h", "-l", "-S", "-s", "-d", kELF}); }
void BM_PE_Ours_Tree(benchmark::State& s) { Ours(s, kPE, tq::keelmaw::parsers::ParsePE, false); }
void BM_PE_Ours_TreeJSON(benchmark::State& s) { Ours(s, kPE, tq::keelmaw::parsers::ParsePE, true); }
void BM_PE_Objdump(benchmark::State& s) { Spawn(s, {"objdump", "-p", kPE}); }

BENCHMARK(BM_ELF_Ours_Tree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ELF_Ours_TreeJSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ELF_Readelf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PE_Ours_Tree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PE_Ours_TreeJSON)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PE_Objdump)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "once") {
    auto doc = Document::Open(argv[3]);
    if (!doc) return 1;
    bool elf = std::string(argv[2]) == "elf";
    auto r = elf ? tq::keelmaw::parsers::ParseELF(**doc) : tq::keelmaw::parsers::ParsePE(**doc);
    if (!r.Root) return 1;
    std::string text = tq::DumpJSON(r.Root->ToMap());
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
