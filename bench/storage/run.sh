#!/usr/bin/env bash
# Builds and runs the store benchmark: 10,000 profiles, ours against the same
# statements run directly through the SQLite C API, with the ratios at the end.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build build-bench --target bench_storage -j"${JOBS:-6}"
# Ours and the raw API alternate run by run, so drift on a shared machine hits both alike.
exec build-bench/bench/storage/bench_storage --benchmark_repetitions="${REPS:-5}" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true "$@"
