#!/usr/bin/env bash
# The page's terminal against xterm.js alone, and key echo against a bridge
# call: builds the program (Release, build/) and runs bench/page/page.mjs
# against it under --serve in Debian's Chromium.
# Usage: bench/page/run.sh [MIB] [ROUNDS] [KEYS]     (defaults 64 3 200)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
if [ -z "$(ls -A frontend/src/js/lib 2>/dev/null)" ]; then bash scripts/setup-frontend; fi
if [ -z "${TQ_PROGRAM:-}" ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build --target tessivane-quorl -j"${JOBS:-4}" >/dev/null
fi
exec timeout 900 node bench/page/page.mjs "$@"
