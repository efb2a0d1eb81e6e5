#!/usr/bin/env bash
# Builds and runs the local-session throughput benchmark: 256 MiB from `cat`
# through our pty reader to the output event, against script(1) running the
# same cat, then the same with the session recorded.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build build-bench --target bench_sessions -j"${JOBS:-4}"
exec build-bench/bench/sessions/bench_sessions "$@"
