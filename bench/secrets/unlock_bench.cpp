// Vault unlock against the bare libargon2 call with the same parameters, in
// one run; the ratio of the medians is our overhead over the derivation.
#include <argon2.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "core/random.hpp"
#include "secrets/vault.hpp"

namespace {

// Google Benchmark calls a registered function with its state alone, so main passes the vault's
// path through here and must set it before the benchmarks run.
std::string g_dir;

void BM_BareArgon2id(benchmark::State& state) {
  // Made once, outside the timed loop, so the figure holds the derivation alone.
  auto salt = tq::RandomBytes(32);
  const std::string pw = "correct horse battery staple";
  uint8_t out[32];
  for (auto _ : state) {
    int rc = argon2id_hash_raw(tq::secrets::kArgonPasses, tq::secrets::kArgonMemoryKiB, tq::secrets::kArgonLanes,
                               pw.data(), pw.size(), salt.data(), salt.size(), out, sizeof out);
    if (rc != ARGON2_OK) state.SkipWithError(argon2_error_message(rc));
    benchmark::DoNotOptimize(out);
  }
}

void BM_VaultUnlock(benchmark::State& state) {
  tq::secrets::SecretStore store(g_dir);
  for (auto _ : state) {
    if (!store.Unlock("correct horse battery staple")) state.SkipWithError("unlock failed");
  }
}

// Repetitions make the library compute the median that RatioReporter collects. Wall time is
// measured, so work done on other threads counts too.
BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.01)->UseRealTime();
BENCHMARK(BM_VaultUnlock)->Unit(benchmark::kMillisecond)->Repetitions(15)->MinTime(0.01)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  std::map<std::string, double> medians;
  // Aggregates arrive as runs of their own, marked by aggregate_name. The key is the bare function
  // name, without the suffixes for repetitions and minimum time, so main can look it up as
  // registered.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "median") medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tq-bench-vault-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_dir = tmpl;
  {
    // A realistic vault: a few dozen entries.
    tq::secrets::SecretStore store(g_dir);
    if (!store.Initialise("correct horse battery staple")) return 1;
    for (int i = 0; i < 40; ++i)
      if (!store.SetSecret("profile:" + std::to_string(i) + ":password", "a stored password value")) return 1;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  // A benchmark left out by a filter has no median: operator[] then yields 0 and no ratio is
  // printed. Medians of 50 and 52 ms print 1.040.
  double bare = reporter.medians["BM_BareArgon2id"], ours = reporter.medians["BM_VaultUnlock"];
  if (bare > 0 && ours > 0) std::printf("\nunlock / bare argon2id (medians): %.3f\n", ours / bare);
  return 0;
}
