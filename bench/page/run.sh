#!/usr/bin/env bash
# The page's terminal against xterm.js alone, and key echo against a bridge
# call: builds the program (Release, build-bench/) and runs bench/page/page.mjs
# against it under --serve in Debian's Chromium.
# Usage: bench/page/run.sh [MIB] [ROUNDS] [KEYS]     (defaults 64 5 200)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
if [ -z "$(ls -A frontend/src/js/lib 2>/dev/null)" ]; then bash scripts/setup-frontend; fi
# The benchmarks' own Release build, so the test build in build/ keeps its settings.
if [ -z "${TQ_PROGRAM:-}" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
  cmake --build build-bench --target tessivane-quorl -j"${JOBS:-4}" >/dev/null
  export TQ_PROGRAM="$top/build-bench/tessivane-quorl"
fi
exec timeout 900 node bench/page/page.mjs "$@"
