#!/usr/bin/env bash
# Vault benchmarks: unlock time against bare libargon2, and peak memory of an
# unlock plus an export at once against two bare derivations at once.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
b="$top/build-bench"
cmake -S "$top" -B "$b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$b" -j6 --target bench_secrets_unlock bench_secrets_peak >/dev/null
"$b/bench/secrets/bench_secrets_unlock" --benchmark_report_aggregates_only=true \
  --benchmark_enable_random_interleaving=true --benchmark_color=false
peak() { /usr/bin/time -v "$b/bench/secrets/bench_secrets_peak" "$1" 2>&1 >/dev/null | awk '/Maximum resident/ {print $6}'; }
ours=() bare=()
for _ in 1 2 3; do ours+=("$(peak ours)"); bare+=("$(peak bare)"); done
med() { printf '%s\n' "$@" | sort -n | sed -n 2p; }
o=$(med "${ours[@]}") r=$(med "${bare[@]}")
echo "peak RSS, unlock + export at once: ${o} KiB; two bare derivations at once: ${r} KiB; ratio $(awk -v a="$o" -v b="$r" 'BEGIN{printf "%.3f", a/b}')"
