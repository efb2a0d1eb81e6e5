#!/bin/sh
# Builds and runs the document benchmark, then prints ours against the
# references measured in the same run.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTQ_BENCH=ON >/dev/null
cmake --build "$build" -j6 --target bench_keelmaw_document >/dev/null
out=$(mktemp)
"$build/bench/keelmaw-document/bench_keelmaw_document" --benchmark_out="$out" --benchmark_out_format=json "$@"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
b = {x["name"]: x for x in json.load(open(sys.argv[1]))["benchmarks"]}
def bps(n): return b[n]["bytes_per_second"]
fe, cat = bps("BM_ForEachChunk/min_time:3.000/real_time"), bps("BM_CatReference/min_time:3.000/real_time")
print(f"ForEachChunk {fe/2**30:.2f} GiB/s, cat {cat/2**30:.2f} GiB/s, ratio {fe/cat:.2f} (target >= 0.7)")
held, reo = bps("BM_Pread64KReference/reopen:0/min_time:3.000/real_time"), bps("BM_Pread64KReference/reopen:1/min_time:3.000/real_time")
print(f"  bare 64 KiB preads: held descriptor {held/2**30:.2f} GiB/s, open+pread+close each {reo/2**30:.2f} GiB/s; ForEachChunk / the latter {fe/reo:.2f}")
r0, r1, p = b["BM_Range4K/edited:0"]["real_time"], b["BM_Range4K/edited:1"]["real_time"], b["BM_Pread4KReference"]["real_time"]
print(f"Range 4 KiB {r0:.1f} us (with 262k scattered edits {r1:.1f} us), open+pread+close {p:.1f} us, ratio {r0/p:.2f}")
for k in ("BM_Fill100MiB/random_file:0/iterations:3", "BM_Fill100MiB/random_file:1/iterations:3"):
    x = b[k]
    print(f"{k}: bookkeeping {x['bookkeeping_B_per_edited_B']:.3f} B/edited B, RSS growth {x['rss_growth_B_per_edited_B']:.3f} B/edited B")
PY
rm -f "$out"
