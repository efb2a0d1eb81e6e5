#!/usr/bin/env bash
# Desktop shell benchmarks, under a private Xvfb:
#  1. start-up: process start to the page's first service call in the real
#     window, against a bare WebKitGTK window that loads an empty page from a
#     custom scheme and posts one message (medians of $RUNS runs, interleaved);
#  2. the round trip of an empty bridge call over 1,000 calls one after
#     another (median of 100 batches of 10: the page's clock is too coarse for
#     one call), in the window and under --serve (Chromium, playwright-core).
# Usage: bench/desktop/run.sh   (BUILD=build-bench RUNS=10)
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
build=${BUILD:-build-bench}
runs=${RUNS:-10}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTQ_BENCH=ON >/dev/null
cmake --build "$build" --parallel 4 --target tessivane-quorl bench_desktop_bare bench_desktop_bridge >/dev/null

work=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
until [ -s "$work/display" ]; do sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-bus"

now_ms() { date +%s%3N; }
# Runs a program until its trace shows $2; prints the milliseconds from spawn.
time_to() {
  local what=$1 pattern=$2; shift 2
  local trace="$work/trace" start pid line
  rm -f "$trace"; rm -rf "$work/appdata"
  start=$(now_ms)
  APPDATA="$work/appdata" TQ_DESKTOP_TRACE="$trace" "$@" >/dev/null 2>&1 &
  pid=$!
  until line=$(grep -m1 "$pattern" "$trace" 2>/dev/null); do sleep 0.005; done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  awk -v s="$start" '{printf "%d\n", $1 - s}' <<<"$line"
}

ours=(); bare=(); page=()
for i in $(seq "$runs"); do
  ours+=("$(time_to ours ' call ' "$build/tessivane-quorl")")
  bare+=("$(time_to bare ' message' "$build/bench/desktop/bench_desktop_bare")")
  page+=("$(time_to page ' message' "$build/bench/desktop/bench_desktop_bare" "$top/frontend")")
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
mo=$(median "${ours[@]}"); mb=$(median "${bare[@]}")
echo "start-up to first call: ours ${mo} ms, bare WebKitGTK ${mb} ms, ratio $(awk -v a="$mo" -v b="$mb" 'BEGIN{printf "%.2f", a/b}')"
echo "  ours: ${ours[*]}"
echo "  bare: ${bare[*]}"
mp=$(median "${page[@]}")
echo "bare WebKitGTK window loading our page from disk to DOMContentLoaded: ${mp} ms (ours against it: $(awk -v a="$mo" -v b="$mp" 'BEGIN{printf "%.2f", a/b}'))"

echo -n "window round trip, "
"$build/bench/desktop/bench_desktop_bridge" --window 2>/dev/null | grep median

"$build/bench/desktop/bench_desktop_bridge" --serve >"$work/serve.out" 2>/dev/null &
serve=$!
until grep -q http "$work/serve.out"; do sleep 0.05; done
URL=$(head -1 "$work/serve.out") node --input-type=module -e '
import { chromium } from "playwright-core";
const b = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true });
const p = await b.newPage();
await p.goto(process.env.URL);
const us = await p.evaluate(async () => {
  const sb = window.TessivaneQuorl.serviceBridge;
  while (!window.TessivaneQuorl.hasServiceBridge()) await new Promise((r) => setTimeout(r, 10));
  for (let i = 0; i < 50; i++) await sb.Empty();
  const t = [];
  for (let b = 0; b < 100; b++) {
    const s = performance.now();
    for (let i = 0; i < 10; i++) await sb.Empty();
    t.push((performance.now() - s) / 10);
  }
  t.sort((a, b) => a - b);
  const m = t[50] * 1000;
  await sb.Report(m);
  return m;
});
console.log("--serve round trip, median round trip: " + us.toFixed(1) + " us");
await b.close();
'
wait "$serve" || true
